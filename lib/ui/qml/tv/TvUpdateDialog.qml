import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// The TV update dialog ("update_dialog", drawn from updateDialogs; a tap on its mask does
// nothing): a white 702 x 430 card, the bold title, the version, "下次一定" (unless forced) and
// "立即升级" (green, the one focusable control, which takes the focus shortly after the dialog
// opens), or the progress bar once the download runs.
Item {
    id: dialogs
    objectName: "tvUpdateDialog"
    anchors.fill: parent
    property var model: typeof updateDialogs !== "undefined" ? updateDialogs : null
    readonly property bool shown: model !== null && model.updateShown
    visible: shown

    Loader {
        anchors.fill: parent
        active: dialogs.shown
        sourceComponent: FocusScope {
            id: card
            readonly property bool tvModal: true
            Rectangle {
                anchors.fill: parent
                color: Qt.rgba(0, 0, 0, 0.5)
                MouseArea { anchors.fill: parent }
            }
            Rectangle {
                anchors.centerIn: parent
                width: Scale.u(702)
                height: Scale.u(430)
                radius: Scale.u(30)
                color: "white"
                MouseArea { anchors.fill: parent }
                Column {
                    anchors.horizontalCenter: parent.horizontalCenter
                    y: Scale.u(70)
                    spacing: Scale.u(24)
                    AppText {
                        objectName: "tvUpdateTitle"
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: dialogs.model.downloading ? "正在更新" : "发现新版本"
                        size: 36
                        weight: Font.Bold
                        color: "black"
                    }
                    AppText {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: "版本号：" + dialogs.model.version
                        size: 26
                        color: "black"
                    }
                }
                Item {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    anchors.leftMargin: Scale.u(60)
                    anchors.rightMargin: Scale.u(60)
                    anchors.bottomMargin: Scale.u(60)
                    height: Scale.u(88)
                    Rectangle {
                        objectName: "tvUpdateLater"
                        visible: !dialogs.model.downloading && !dialogs.model.force
                        anchors.left: parent.left
                        anchors.verticalCenter: parent.verticalCenter
                        width: Scale.u(260); height: Scale.u(76); radius: height / 2
                        color: "transparent"; border.color: "#999999"; border.width: Math.max(1, Scale.u(1))
                        AppText { anchors.centerIn: parent; text: "下次一定"; size: 26; color: "black" }
                        MouseArea { anchors.fill: parent; onClicked: dialogs.model.later() }
                    }
                    TvFocusable {
                        objectName: "tvUpdateNow"
                        visible: !dialogs.model.downloading
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        cornerRadius: 100
                        autofocus: true
                        onSelected: dialogs.model.upgrade()
                        Rectangle {
                            width: Scale.u(260); height: Scale.u(76); radius: height / 2
                            color: "#30D158"
                            AppText { anchors.centerIn: parent; text: "立即升级"; size: 26; color: "white" }
                            MouseArea { anchors.fill: parent; onClicked: dialogs.model.upgrade() }
                        }
                    }
                    Rectangle {
                        objectName: "tvUpdateProgress"
                        visible: dialogs.model.downloading
                        anchors.verticalCenter: parent.verticalCenter
                        width: parent.width; height: Scale.u(16); radius: height / 2
                        color: "#E3E5EA"
                        Rectangle {
                            width: parent.width * Math.max(0, Math.min(1, dialogs.model.progress))
                            height: parent.height; radius: parent.radius
                            color: "#34C759"
                        }
                    }
                }
            }
        }
    }
}
