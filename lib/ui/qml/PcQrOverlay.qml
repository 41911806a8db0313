import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// Over the QR code: a 70 % black layer with a picture, a line and an optional button.
Rectangle {
    id: overlay
    property string image
    property string text
    property string buttonText
    signal action()

    anchors.fill: parent
    color: Qt.rgba(0, 0, 0, 0.7)

    MouseArea { anchors.fill: parent }  // the code under it takes no taps

    Column {
        anchors.centerIn: parent
        spacing: Scale.u(10)
        AssetImage {
            anchors.horizontalCenter: parent.horizontalCenter
            name: overlay.image
            designWidth: 40
        }
        AppText {
            anchors.horizontalCenter: parent.horizontalCenter
            text: overlay.text
            color: "white"
            size: 16
            weight: Font.Medium
        }
        PcYellowButton {
            objectName: "overlayButton"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: overlay.buttonText !== ""
            width: Scale.u(110)
            height: Scale.u(34)
            text: overlay.buttonText
            textSize: 14
            onClicked: overlay.action()
        }
    }
}
