import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// One row of the settings card: icon, title, an optional value and the arrow; a tap anywhere on
// the row runs tap().
Rectangle {
    id: row
    property string icon
    property string title
    property string value
    signal tap()

    height: Scale.u(52)
    radius: Scale.u(10)
    color: "transparent"
    border.color: "#80AAAAAA"
    border.width: 1

    Row {
        anchors.left: parent.left
        anchors.leftMargin: Scale.u(16)
        anchors.verticalCenter: parent.verticalCenter
        spacing: Scale.u(12)
        Item {
            width: Scale.u(20)
            height: Scale.u(20)
            anchors.verticalCenter: parent.verticalCenter
            AssetImage { anchors.centerIn: parent; name: row.icon; designWidth: 20 }
        }
        AppText {
            anchors.verticalCenter: parent.verticalCenter
            text: row.title
            size: 15
            color: "#FFFFFF"
        }
    }
    Row {
        anchors.right: parent.right
        anchors.rightMargin: Scale.u(16)
        anchors.verticalCenter: parent.verticalCenter
        spacing: Scale.u(8)
        AppText {
            objectName: "rowValue"
            anchors.verticalCenter: parent.verticalCenter
            visible: row.value !== ""
            text: row.value
            size: 14
            color: Qt.rgba(1, 1, 1, 0.55)
        }
        AssetImage {
            anchors.verticalCenter: parent.verticalCenter
            name: "pc_setting_next.png"
            designWidth: 16
        }
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: row.tap()
    }
}
