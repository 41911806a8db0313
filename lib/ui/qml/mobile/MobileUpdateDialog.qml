import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// The phone/tablet update dialog ("update_dialog", its mask does nothing): a white 702 x 430 card
// with the title ("发现新版本", "正在更新" while downloading), the version, and "下次一定" (not when
// forced) and "立即升级", or the progress bar once the download runs. Drawn from updateDialogs.
Item {
    id: dialog
    anchors.fill: parent
    property var model: typeof updateDialogs !== "undefined" ? updateDialogs : null
    readonly property bool shown: model !== null && model.updateShown
    visible: shown

    Rectangle {
        objectName: "mobileUpdateDialog"
        anchors.fill: parent
        color: Qt.rgba(0, 0, 0, 0.38)
        MouseArea { anchors.fill: parent }

        Rectangle {
            anchors.centerIn: parent
            width: Scale.u(702)
            height: Scale.u(430)
            radius: Scale.u(30)
            color: "#FFFFFF"

            Column {
                anchors.horizontalCenter: parent.horizontalCenter
                y: Scale.u(60)
                spacing: Scale.u(30)
                AppText {
                    objectName: "mobileUpdateTitle"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: dialog.model !== null && dialog.model.downloading ? "正在更新" : "发现新版本"
                    size: 40
                    weight: Font.Bold
                    color: "#000000"
                }
                AppText {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "版本号：" + (dialog.model !== null ? dialog.model.version : "")
                    size: 30
                    color: "#000000"
                }
            }

            Item {
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                anchors.margins: Scale.u(50)
                height: Scale.u(88)

                Rectangle {
                    objectName: "mobileUpdateLater"
                    visible: dialog.model !== null && !dialog.model.downloading && !dialog.model.force
                    anchors.left: parent.left
                    width: Scale.u(280); height: parent.height; radius: height / 2
                    color: "transparent"; border.color: "#999999"; border.width: Math.max(1, Scale.u(1))
                    AppText { anchors.centerIn: parent; text: "下次一定"; size: 30; color: "#000000" }
                    MouseArea { anchors.fill: parent; onClicked: dialog.model.later() }
                }
                Rectangle {
                    objectName: "mobileUpdateNow"
                    visible: dialog.model !== null && !dialog.model.downloading
                    anchors.right: parent.right
                    width: Scale.u(280); height: parent.height; radius: height / 2
                    color: "#FDD63A"
                    AppText { anchors.centerIn: parent; text: "立即升级"; size: 30; weight: Font.Bold; color: "#1A1A1A" }
                    MouseArea { anchors.fill: parent; onClicked: dialog.model.upgrade() }
                }
                Rectangle {
                    objectName: "mobileUpdateProgress"
                    visible: dialog.model !== null && dialog.model.downloading
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width; height: Scale.u(20); radius: height / 2
                    color: "#E3E5EA"
                    Rectangle {
                        width: parent.width * Math.max(0, Math.min(1, dialog.model !== null ? dialog.model.progress : 0))
                        height: parent.height; radius: parent.radius
                        color: "#34C759"
                    }
                }
            }
        }
    }
}
