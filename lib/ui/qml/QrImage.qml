import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// A QR code of text (error correction L, smallest version), black modules on a transparent
// ground, designWidth square with designMargin inside (design units).
Item {
    id: qr
    property string text
    property real designWidth: 160
    property real designMargin: 10

    width: Scale.u(designWidth)
    height: width

    QrCodeItem {
        anchors.fill: parent
        text: qr.text
        margin: Scale.u(qr.designMargin)
    }
}
