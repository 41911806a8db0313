import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// The TV connect ring: gray while waiting, yellow and turning while connecting, green and still
// once connected, with the rocket and the label inside. The turn runs a full circle a second and
// stops where it is.
Item {
    id: button
    objectName: "tvConnectButton"
    property int status: 0  // 0 wait, 1 connecting, 2 connected
    property bool turning: false
    property int shownStatus: 0
    readonly property string label: status === 2 ? "断开连接" : status === 1 ? "连接中..." : "一键加速"
    readonly property color ringColor: status === 2 ? "#30D158" : status === 1 ? "#FDD63A" : "#5A6275"

    width: Scale.u(240)
    height: Scale.u(240)

    onStatusChanged: {
        turning = TvScreens.ringTurns(turning, shownStatus, status)
        shownStatus = status
    }
    onTurningChanged: {
        if (turning) {
            if (spin.paused) spin.resume(); else spin.start()
        } else if (spin.running) {
            spin.pause()
        }
    }

    Item {
        id: ring
        anchors.fill: parent
        AssetImage {
            id: ringImage
            anchors.centerIn: parent
            name: button.status === 2 ? "images/tv/tv_home_circle_green.png"
                : button.status === 1 ? "images/tv/tv_home_circle_yellow.png" : "images/tv/tv_home_circle_gray.png"
            designWidth: 240
        }
        Rectangle {
            objectName: "tvConnectRing"
            anchors.fill: parent
            visible: !ringImage.held
            radius: width / 2
            color: "transparent"
            border.color: button.ringColor
            border.width: Scale.u(10)
            // A notch on the ring shows it turning.
            Rectangle {
                anchors.horizontalCenter: parent.horizontalCenter
                y: -Scale.u(4)
                width: Scale.u(18); height: width
                radius: width / 2
                color: button.ringColor
            }
        }
        NumberAnimation on rotation {
            id: spin
            running: false
            from: 0
            to: 360
            duration: 1000
            loops: Animation.Infinite
        }
    }
    Column {
        anchors.centerIn: parent
        spacing: Scale.u(10)
        AssetImage {
            id: rocket
            anchors.horizontalCenter: parent.horizontalCenter
            name: "images/tv/tv_home_huojian.png"
            designWidth: 64
        }
        AppText {
            objectName: "tvConnectLabel"
            anchors.horizontalCenter: parent.horizontalCenter
            text: button.label
            size: 24
            weight: Font.Medium
            color: "white"
        }
    }
}
