import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// The scanned QR code on TV: 70 % black over the code, the success picture and "扫码成功".
Rectangle {
    objectName: "tvQrScanned"
    anchors.fill: parent
    radius: parent && parent.radius !== undefined ? parent.radius : 0
    color: Qt.rgba(0, 0, 0, 0.7)
    MouseArea { anchors.fill: parent }
    Column {
        anchors.centerIn: parent
        spacing: Scale.u(10)
        AssetImage { anchors.horizontalCenter: parent.horizontalCenter; name: "images/tv/tv_scan_success.png"; designWidth: 40 }
        AppText { anchors.horizontalCenter: parent.horizontalCenter; text: "扫码成功"; color: "white"; size: 16 }
    }
}
