import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// One tab of the region bar: yellow when selected, a dark grey-blue pill while hovered, white
// otherwise. A tap calls tap(!selected).
Rectangle {
    id: button
    property bool selected: false
    property string label
    property real designWidth: 72
    property color selectedColor: "#FDD63A"
    property color normalColor: "#FFFFFF"
    property color selectedTextColor: "#1A1A1A"
    property color normalTextColor: "#1A1A1A"
    property bool hovered: false
    signal tap(bool wasNotSelected)

    width: Scale.u(designWidth)
    height: Scale.u(32)
    radius: height / 2
    color: selected ? selectedColor : hovered ? "#3A4A6B" : normalColor

    AppText {
        anchors.centerIn: parent
        text: button.label
        size: 14
        color: button.selected ? button.selectedTextColor
             : button.hovered ? "#FFFFFF" : button.normalTextColor
    }

    MouseArea {
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onEntered: button.hovered = true
        onExited: button.hovered = false
        onClicked: button.tap(!button.selected)
    }
}
