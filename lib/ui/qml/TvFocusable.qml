import Vantorel.Ui.Native
import QtQuick
import Qt5Compat.GraphicalEffects
import Vantorel.Ui

// A control the remote reaches: highlighted while it (or something inside it) has the focus, its
// action on a key-down of the select key (never on repeats or key-ups), the direction keys moving
// the focus to the nearest wrapper that way, and, with autofocus, the focus taken 1 s after it is
// shown. Taps are the child's own business.
FocusScope {
    id: wrapper
    readonly property bool tvFocusable: true
    property real cornerRadius: 0
    property real innerSpacing: 6
    property bool autofocus: false
    readonly property bool highlighted: activeFocus
    default property alias content: holder.data
    signal selected(var event)

    implicitWidth: holder.childrenRect.width + 2 * Scale.u(innerSpacing)
    implicitHeight: holder.childrenRect.height + 2 * Scale.u(innerSpacing)
    activeFocusOnTab: true

    RectangularGlow {
        anchors.fill: frame
        visible: wrapper.highlighted
        glowRadius: Scale.u(3)
        spread: 0
        color: "#B3FEDE4E"
        cornerRadius: frame.radius + glowRadius
    }
    Rectangle {
        id: frame
        objectName: "tvFocusHighlight"
        anchors.fill: parent
        visible: wrapper.highlighted
        radius: Math.min(Scale.u(wrapper.cornerRadius), Math.min(width, height) / 2)
        color: "transparent"
        border.color: "#E6FFFFFF"
        border.width: Math.max(1, Scale.u(1) / 2)
    }
    Item {
        id: holder
        objectName: "tvFocusContent"
        anchors.fill: parent
        anchors.margins: Scale.u(wrapper.innerSpacing)
    }

    Timer {
        interval: 1000
        running: wrapper.autofocus
        onTriggered: if (wrapper.visible) wrapper.forceActiveFocus()
    }

    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Select && !event.isAutoRepeat) wrapper.selected(event)
        const d = { [Qt.Key_Left]: [-1, 0], [Qt.Key_Right]: [1, 0], [Qt.Key_Up]: [0, -1], [Qt.Key_Down]: [0, 1] }[event.key]
        if (d !== undefined) {
            const next = nearestWrapper(d[0], d[1])
            if (next) {
                next.forceActiveFocus()
                event.accepted = true
                return
            }
        }
        event.accepted = false
    }

    // The nearest visible wrapper whose centre lies in the direction (dx, dy): distance along the
    // direction plus twice the offset across it.
    function nearestWrapper(dx, dy) {
        const win = wrapper.Window.contentItem
        if (!win) return null
        const here = wrapper.mapToItem(win, wrapper.width / 2, wrapper.height / 2)
        let best = null, bestScore = Infinity
        const visit = (item) => {
            if (!item.visible || !item.enabled) return
            if (item !== wrapper && item.tvFocusable === true) {
                const c = item.mapToItem(win, item.width / 2, item.height / 2)
                const along = (c.x - here.x) * dx + (c.y - here.y) * dy
                const across = Math.abs((c.x - here.x) * dy) + Math.abs((c.y - here.y) * dx)
                if (along > 0) {
                    const score = along + 2 * across
                    if (score < bestScore) { best = item; bestScore = score }
                }
            }
            for (let i = 0; i < item.children.length; ++i) visit(item.children[i])
        }
        visit(win)
        return best
    }
}
