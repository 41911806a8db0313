import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// The search pill: a tap opens it (200 units wide over 500 ms, the field shown and focused once
// it has grown); losing the focus for 300 ms closes it again, keeping the text.
Rectangle {
    id: bar
    property bool expanded: false
    property bool fieldShown: false
    property alias text: field.text
    signal keyword(string text)
    signal cleared()

    function expand() {
        if (expanded) return
        expanded = true
        showField.restart()
    }

    width: Scale.u(expanded ? 200 : 74)
    height: Scale.u(32)
    radius: height / 2
    color: "#2E3A50"
    Behavior on width { NumberAnimation { duration: 500 } }

    Timer {
        id: showField
        interval: 500
        onTriggered: {
            bar.fieldShown = true
            field.forceActiveFocus()
        }
    }
    Timer {
        id: collapse
        interval: 300
        onTriggered: {
            if (field.activeFocus || !bar.visible) return
            bar.expanded = false
            bar.fieldShown = false
        }
    }

    MouseArea {
        anchors.fill: parent
        cursorShape: bar.expanded ? Qt.ArrowCursor : Qt.PointingHandCursor
        onClicked: bar.expand()
    }

    Row {
        anchors.left: parent.left
        anchors.leftMargin: Scale.u(12)
        anchors.verticalCenter: parent.verticalCenter
        spacing: Scale.u(6)

        AssetImage {
            anchors.verticalCenter: parent.verticalCenter
            name: "pc_search.png"
            designWidth: 14
        }
        AppText {
            anchors.verticalCenter: parent.verticalCenter
            visible: !bar.expanded
            text: "搜索"
            size: 14
            color: Qt.rgba(1, 1, 1, 0.55)
        }
        TextInput {
            id: field
            objectName: "searchField"
            anchors.verticalCenter: parent.verticalCenter
            visible: bar.fieldShown
            width: bar.fieldShown ? Scale.u(200 - 12 - 14 - 6 - 6 - 14 - 12) : 0
            clip: true
            color: "#FFFFFF"
            font.family: "SourceHanSansCN"
            font.pixelSize: Math.max(1, Scale.u(14))
            onTextEdited: bar.keyword(text)
            onAccepted: forceActiveFocus()
            onActiveFocusChanged: if (!activeFocus) collapse.restart()

            AppText {
                objectName: "searchHint"
                anchors.verticalCenter: parent.verticalCenter
                // Right of the cursor, which stands at the field's left edge: over the hint's
                // first character it looked like a stray stroke.
                x: Scale.u(4)
                visible: field.text === "" && !field.inputMethodComposing
                text: "搜索"
                size: 14
                color: Qt.rgba(1, 1, 1, 0.35)
            }
        }
        AssetImage {
            objectName: "searchClear"
            anchors.verticalCenter: parent.verticalCenter
            visible: bar.fieldShown
            name: "pc_clear.png"
            designWidth: 14
            MouseArea {
                anchors.fill: parent
                anchors.margins: -Scale.u(6)
                onClicked: {
                    field.forceActiveFocus()
                    field.text = ""
                    bar.cleared()
                }
            }
        }
    }
}
