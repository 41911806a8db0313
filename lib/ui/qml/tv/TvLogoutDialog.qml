import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// The TV logout dialog: a dark rounded panel with the question and "取消" / "确认退出" (which takes
// the focus 1 s after it opens); a tap on the mask closes it. The focus stays inside it.
FocusScope {
    id: dialog
    objectName: "tvLogoutDialog"
    readonly property bool tvModal: true
    signal cancel()
    signal confirm()

    Rectangle {
        anchors.fill: parent
        color: Qt.rgba(0, 0, 0, 0.6)
        MouseArea { anchors.fill: parent; onClicked: dialog.cancel() }
    }
    Rectangle {
        anchors.centerIn: parent
        width: Scale.u(560)
        height: Scale.u(280)
        radius: Scale.u(24)
        color: "#1E2638"
        MouseArea { anchors.fill: parent }

        AppText {
            anchors.horizontalCenter: parent.horizontalCenter
            y: Scale.u(64)
            text: "是否确认退出登录？"
            size: 26
            weight: Font.DemiBold
            color: "white"
        }
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            y: Scale.u(160)
            spacing: Scale.u(40)
            TvFocusable {
                objectName: "tvLogoutCancel"
                cornerRadius: 66
                onSelected: dialog.cancel()
                Rectangle {
                    width: Scale.u(200); height: Scale.u(60)
                    radius: height / 2
                    color: "transparent"
                    border.color: "white"
                    border.width: Math.max(1, Scale.u(1))
                    AppText { anchors.centerIn: parent; text: "取消"; size: 22; color: "white" }
                    MouseArea { anchors.fill: parent; onClicked: dialog.cancel() }
                }
            }
            TvFocusable {
                objectName: "tvLogoutConfirm"
                cornerRadius: 66
                autofocus: true
                onSelected: dialog.confirm()
                Rectangle {
                    width: Scale.u(200); height: Scale.u(60)
                    radius: height / 2
                    gradient: Gradient {
                        orientation: Gradient.Horizontal
                        GradientStop { position: 0; color: "#30D158" }
                        GradientStop { position: 1; color: "#13C2C2" }
                    }
                    AppText { anchors.centerIn: parent; text: "确认退出"; size: 22; color: "black" }
                    MouseArea { anchors.fill: parent; onClicked: dialog.confirm() }
                }
            }
        }
    }
}
