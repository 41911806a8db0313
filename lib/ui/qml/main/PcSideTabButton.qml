import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// A tab button of the side bar: a box (20 % white when selected) holding the icon (22 wide) and
// the label; a tap anywhere on it calls tap. A missing icon takes no space.
Rectangle {
    id: button
    property bool selected: false
    property string icon
    property string selectedIcon
    property string label
    signal tap()

    width: Scale.u(90)
    height: Scale.u(40)
    radius: Scale.u(8)
    color: selected ? Qt.rgba(1, 1, 1, 0.2) : "transparent"

    Row {
        anchors.verticalCenter: parent.verticalCenter
        x: Scale.u(16)

        AssetImage {
            anchors.verticalCenter: parent.verticalCenter
            name: button.selected ? button.selectedIcon : button.icon
            designWidth: 22
        }
        // The gap stays when the icon is missing: the label then starts 26 from the left edge.
        Item { width: Scale.u(10); height: 1 }
        AppText {
            anchors.verticalCenter: parent.verticalCenter
            text: button.label
            color: button.selected ? "white" : Qt.rgba(1, 1, 1, 0.65)
            size: 15
            weight: button.selected ? Font.Medium : Font.Normal
        }
    }

    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: button.tap()
    }
}
