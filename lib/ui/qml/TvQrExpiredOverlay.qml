import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// The expired QR code on TV: 70 % black over the code, the refresh picture, "二维码已失效" and
// "刷新重试" in a focus wrapper (reached with the direction keys: it takes no focus by itself).
Rectangle {
    id: overlay
    objectName: "tvQrExpired"
    signal refresh()
    anchors.fill: parent
    radius: parent && parent.radius !== undefined ? parent.radius : 0
    color: Qt.rgba(0, 0, 0, 0.7)
    MouseArea { anchors.fill: parent }

    Column {
        anchors.centerIn: parent
        spacing: Scale.u(10)
        AssetImage { anchors.horizontalCenter: parent.horizontalCenter; name: "images/tv/tv_qr_refresh.png"; designWidth: 40 }
        AppText { anchors.horizontalCenter: parent.horizontalCenter; text: "二维码已失效"; color: "white"; size: 16 }
        TvFocusable {
            objectName: "tvQrRetry"
            anchors.horizontalCenter: parent.horizontalCenter
            cornerRadius: 100
            onSelected: overlay.refresh()
            PcYellowButton {
                width: Scale.u(120)
                height: Scale.u(36)
                text: "刷新重试"
                textSize: 14
                onClicked: overlay.refresh()
            }
        }
    }
}
