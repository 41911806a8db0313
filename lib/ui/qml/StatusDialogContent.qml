import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// The small status card: 0 working (the icon turns once every 2 s), 1 done, 2 failed, any other
// status no icon; the message below.
Rectangle {
    id: card
    property int status: 0
    property string message

    width: Math.max(Scale.u(120), text.implicitWidth + Scale.u(32))
    height: Scale.u(120)
    radius: Scale.u(12)
    // Translucent only at its edge: at 78 % the node cards' texts showed through the message.
    color: Qt.rgba(0.08, 0.10, 0.15, 0.96)
    border.color: Qt.rgba(1, 1, 1, 0.15)
    border.width: 1

    Column {
        anchors.centerIn: parent
        spacing: Scale.u(14)

        AssetImage {
            id: icon
            anchors.horizontalCenter: parent.horizontalCenter
            designWidth: 24
            name: card.status === 0 ? "pc_toast0.png"
                : card.status === 1 ? "pc_toast1.png"
                : card.status === 2 ? "pc_toast2.png" : ""
            rotation: 0

            RotationAnimator on rotation {
                from: 0
                to: 360
                duration: 2000
                loops: Animation.Infinite
                running: card.status === 0 && card.visible
                onRunningChanged: if (!running) icon.rotation = 0
            }
        }
        AppText {
            id: text
            anchors.horizontalCenter: parent.horizontalCenter
            text: card.message
            color: "white"
            size: 14
        }
    }
}
