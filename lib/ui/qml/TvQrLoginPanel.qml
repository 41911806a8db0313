import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// The TV login page's QR panel: logo, "扫码登录", the hint, the code in a white rounded square with
// the expired or scanned overlay on it, and the validity line.
Column {
    id: panel
    objectName: "tvQrLoginPanel"
    property string qrContent
    property bool expired: false
    property bool scanned: false
    property int validityMinutes: 5
    signal refresh()
    spacing: Scale.u(12)

    AssetImage { anchors.horizontalCenter: parent.horizontalCenter; name: "images/tv/tv_home_logo.png"; designWidth: 120 }
    AppText {
        anchors.horizontalCenter: parent.horizontalCenter
        text: "扫码登录"
        size: 22
        weight: Font.Bold
        color: "white"
    }
    AppText {
        anchors.horizontalCenter: parent.horizontalCenter
        text: "可使用app扫一扫登录"
        size: 14
        color: Qt.rgba(1, 1, 1, 0.55)
    }
    Rectangle {
        objectName: "tvQrSquare"
        anchors.horizontalCenter: parent.horizontalCenter
        width: Scale.u(200)
        height: width
        radius: Scale.u(12)
        color: "white"
        clip: true
        QrImage { anchors.fill: parent; text: panel.qrContent; designWidth: 200; designMargin: 10 }
        TvQrExpiredOverlay { visible: panel.expired; onRefresh: panel.refresh() }
        TvQrScannedOverlay { visible: panel.scanned }
    }
    AppText {
        objectName: "tvQrValidity"
        anchors.horizontalCenter: parent.horizontalCenter
        text: "二维码" + panel.validityMinutes + "分钟内有效"
        size: 14
        color: Qt.rgba(1, 1, 1, 0.55)
    }
}
