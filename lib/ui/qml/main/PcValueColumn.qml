import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// One value column of the home tab, 114 wide: an icon and a dimmed label, below them the value
// in large type followed by its unit.
Column {
    id: column
    property string icon
    property string label
    property string value
    property string unit
    property color valueColor: "white"

    width: Scale.u(114)
    spacing: Scale.u(8)

    Row {
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: Scale.u(6)
        AssetImage {
            anchors.verticalCenter: parent.verticalCenter
            name: column.icon
            designWidth: 16
        }
        AppText {
            anchors.verticalCenter: parent.verticalCenter
            text: column.label
            color: Qt.rgba(1, 1, 1, 0.55)
            size: 13
        }
    }
    Row {
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: Scale.u(4)
        AppText {
            objectName: "value"
            anchors.baseline: unitText.baseline
            text: column.value
            color: column.valueColor
            size: 28
            weight: Font.Bold
        }
        AppText {
            id: unitText
            objectName: "unit"
            y: Scale.u(14)
            text: column.unit
            color: Qt.rgba(1, 1, 1, 0.7)
            size: 13
        }
    }
}
