import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// Stands in for a page that does not exist yet.
Rectangle {
    id: page
    property string title: "主窗口"
    signal back()
    property bool showBack: false

    color: "#0f1a3a"

    Column {
        anchors.centerIn: parent
        spacing: Scale.u(16)

        AppText {
            anchors.horizontalCenter: parent.horizontalCenter
            text: page.title
            color: "white"
            size: 24
            weight: Font.Medium
        }
        AppText {
            objectName: "notBuiltText"
            anchors.horizontalCenter: parent.horizontalCenter
            text: "not built yet"
            color: Qt.rgba(1, 1, 1, 0.6)
            size: 16
        }
        AppText {
            anchors.horizontalCenter: parent.horizontalCenter
            visible: page.showBack
            text: "返回登录"
            color: "#FDD63A"
            size: 14
            underline: true
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: page.back()
            }
        }
    }
}
