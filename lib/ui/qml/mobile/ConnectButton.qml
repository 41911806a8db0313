import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// The connect circle of the phone home page: "一键加速" (wait), "连接中..." (connecting, green
// background), "断开连接" (connected). While on, the circle pulses between 1.0 and 1.1 (1 s each
// way); a stop leaves the pulse where it was.
Item {
    id: button
    objectName: "connectButton"
    property int status: 0
    property bool on: false
    signal tap()

    width: Scale.u(400)
    height: Scale.u(400)

    Item {
        id: circle
        anchors.centerIn: parent
        width: Scale.u(360)
        height: width
        scale: 1.0

        // Drawn when the pictures are not held.
        Rectangle {
            anchors.fill: parent
            radius: width / 2
            visible: !picture.held
            color: button.status === 1 ? "#7BE3B8" : "#FDD63A"
            border.width: Scale.u(18)
            border.color: button.status === 1 ? "#B5F0D6" : "#FFF0B3"
        }
        AssetImage {
            id: picture
            anchors.centerIn: parent
            name: button.status === 1 ? "images/home/home_connect_circle_green.png" : "images/home/home_connect_circle.png"
            designWidth: 360
        }
        AppText {
            objectName: "connectLabel"
            anchors.centerIn: parent
            text: button.status === 1 ? "连接中..." : button.status === 2 ? "断开连接" : "一键加速"
            size: 40
            weight: Font.Bold
            color: "#000000"
        }
        MouseArea {
            anchors.fill: parent
            onClicked: button.tap()
        }
    }

    SequentialAnimation {
        id: pulse
        loops: Animation.Infinite
        NumberAnimation { target: circle; property: "scale"; to: 1.1; duration: 1000; easing.type: Easing.Linear }
        NumberAnimation { target: circle; property: "scale"; to: 1.0; duration: 1000; easing.type: Easing.Linear }
    }
    onOnChanged: {
        if (on) pulse.restart()
        else pulse.stop()
    }
    readonly property bool pulsing: pulse.running
}
