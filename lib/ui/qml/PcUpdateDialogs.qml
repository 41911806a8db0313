import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// The PC update dialog ("update_dialog": a tap on its mask does nothing) and the quit-to-update
// dialog ("macos_ota": a tap on its mask closes it), drawn from the context property
// updateDialogs.
Item {
    id: dialogs
    anchors.fill: parent
    property var model: typeof updateDialogs !== "undefined" ? updateDialogs : null
    // The TV layout draws its own update dialog (TvUpdateDialog).
    readonly property bool updateShown: model !== null && model.updateShown && UiHost.deviceType !== "tv"
    readonly property bool quitShown: model !== null && model.quitShown
    visible: updateShown || quitShown

    Rectangle {
        objectName: "updateDialog"
        anchors.fill: parent
        visible: dialogs.updateShown
        color: Qt.rgba(0, 0, 0, 0.38)
        MouseArea { anchors.fill: parent }

        Rectangle {
            anchors.centerIn: parent
            width: Scale.u(280)
            height: Scale.u(162)
            radius: Scale.u(12)
            color: "#1E2638"
            border.color: Qt.rgba(1, 1, 1, 0.15)
            border.width: 1

            Column {
                anchors.horizontalCenter: parent.horizontalCenter
                y: Scale.u(22)
                spacing: Scale.u(10)
                AppText {
                    objectName: "updateTitle"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: dialogs.model !== null && dialogs.model.downloading ? "正在更新" : "发现新版本"
                    size: 18
                    weight: Font.Medium
                    color: "#FFFFFF"
                }
                AppText {
                    objectName: "updateVersion"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "版本号：" + (dialogs.model !== null ? dialogs.model.version : "")
                    size: 14
                    color: "#FFFFFF"
                }
            }

            // The buttons, or the progress bar once the download runs.
            Item {
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                anchors.margins: Scale.u(20)
                height: Scale.u(36)

                Rectangle {
                    objectName: "updateLater"
                    visible: dialogs.model !== null && !dialogs.model.downloading && !dialogs.model.force
                    anchors.left: parent.left
                    width: Scale.u(110); height: parent.height; radius: height / 2
                    color: "transparent"; border.color: "#8A8F99"; border.width: Math.max(1, Scale.u(1))
                    AppText { anchors.centerIn: parent; text: "下次一定"; size: 14; color: "#FFFFFF" }
                    MouseArea { anchors.fill: parent; onClicked: dialogs.model.later() }
                }
                PcYellowButton {
                    objectName: "updateNow"
                    visible: dialogs.model !== null && !dialogs.model.downloading
                    anchors.right: parent.right
                    width: Scale.u(110); height: parent.height
                    text: "立即升级"
                    textSize: 14
                    onClicked: dialogs.model.upgrade()
                }
                Rectangle {
                    objectName: "updateProgress"
                    visible: dialogs.model !== null && dialogs.model.downloading
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width; height: Scale.u(8); radius: height / 2
                    color: "#E3E5EA"
                    Rectangle {
                        width: parent.width * Math.max(0, Math.min(1, dialogs.model !== null ? dialogs.model.progress : 0))
                        height: parent.height; radius: parent.radius
                        color: "#34C759"
                    }
                }
            }
        }
    }

    Rectangle {
        objectName: "quitToUpdateDialog"
        anchors.fill: parent
        visible: dialogs.quitShown
        color: Qt.rgba(0, 0, 0, 0.38)
        MouseArea { anchors.fill: parent; onClicked: dialogs.model.cancelQuit() }

        Rectangle {
            anchors.centerIn: parent
            width: Scale.u(396)
            height: Scale.u(176)
            radius: Scale.u(12)
            color: "#1E2638"
            border.color: Qt.rgba(1, 1, 1, 0.15)
            border.width: 1
            MouseArea { anchors.fill: parent }  // a tap on the card is not one on the mask

            Column {
                anchors.horizontalCenter: parent.horizontalCenter
                y: Scale.u(30)
                spacing: Scale.u(10)
                AppText {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "为了完成更新，需要先退出当前正在运行的应用"
                    size: 15
                    color: "#FFFFFF"
                }
                AppText {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "是否立即退出 Vantorel？"
                    size: 14
                    color: Qt.rgba(1, 1, 1, 0.7)
                }
            }
            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                anchors.bottom: parent.bottom
                anchors.bottomMargin: Scale.u(24)
                spacing: Scale.u(20)
                Rectangle {
                    objectName: "quitCancel"
                    width: Scale.u(120); height: Scale.u(38); radius: height / 2
                    color: "transparent"; border.color: "#8A8F99"; border.width: Math.max(1, Scale.u(1))
                    AppText { anchors.centerIn: parent; text: "取消"; size: 14; color: "#FFFFFF" }
                    MouseArea { anchors.fill: parent; onClicked: dialogs.model.cancelQuit() }
                }
                PcYellowButton {
                    objectName: "quitConfirm"
                    width: Scale.u(120); height: Scale.u(38)
                    text: "确认退出"
                    textSize: 14
                    onClicked: dialogs.model.confirmQuit()
                }
            }
        }
    }
}
