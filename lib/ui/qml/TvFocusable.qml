import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// A control the remote reaches: highlighted while it (or something inside it) has the focus, its
// action on a key-down of the select key (never on repeats or key-ups), the direction keys moving
// the focus to the wrapper that way (TvFocusScope), and, with autofocus, the focus taken 1 s
// after it is shown. Taps are the child's own business.
TvFocusScope {
    id: wrapper
    readonly property bool tvFocusable: true
    property real cornerRadius: 0
    property real innerSpacing: 6
    property bool autofocus: false
    readonly property bool highlighted: activeFocus
    onHighlightedChanged: if (highlighted) glow.active = true
    Component.onCompleted: if (highlighted) glow.active = true
    default property alias content: holder.data

    implicitWidth: holder.childrenRect.width + 2 * Scale.u(innerSpacing)
    implicitHeight: holder.childrenRect.height + 2 * Scale.u(innerSpacing)

    // The glow comes from a file of its own, made the first time the wrapper is highlighted: the
    // graphical effects module and the shader library under it then load after a page's first
    // frame (the root compiles the file then), not while the page is made.
    Loader {
        id: glow
        anchors.fill: frame
        visible: wrapper.highlighted
        active: false
        source: active ? Qt.resolvedUrl("TvFocusGlow.qml") : ""
    }
    Binding {
        target: glow.item
        property: "frameRadius"
        value: frame.radius
        when: glow.item !== null
    }
    Rectangle {
        id: frame
        objectName: "tvFocusHighlight"
        anchors.fill: parent
        z: 1  // over the child, which may fill the wrapper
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
}
