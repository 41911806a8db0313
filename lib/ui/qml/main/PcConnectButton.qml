import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// The connect circle, 160 x 160 and one tap target: the outer ring, the state ring (turning
// while connecting, whole when connected), the inner disc and the content.
// status: 0 wait, 1 connecting, 2 connected.
Item {
    id: circle
    objectName: "connectButton"
    property int status: 0
    // The ring's angle in degrees: each turn starts where the last one stopped.
    property real angle: 0
    readonly property string label: status === 1 ? "连接中..." : status === 2 ? "断开连接" : "一键加速"
    signal tap()

    width: Scale.u(160)
    height: Scale.u(160)

    AssetImage {
        anchors.centerIn: parent
        name: "pc_home_circle_gray_wai.png"
        designWidth: 152
    }
    AssetImage {
        objectName: "stateRing"
        anchors.centerIn: parent
        visible: held && circle.status !== 0
        name: circle.status === 1 ? "pc_home_circle_ban_green.png" : "pc_home_circle_quan_green.png"
        designWidth: 152
        rotation: circle.status === 1 ? circle.angle : 0
    }
    AssetImage {
        anchors.centerIn: parent
        name: circle.status === 0 ? "pc_home_circle_gray_nei.png" : "pc_home_circle_green_nei.png"
        designWidth: 130
    }
    Column {
        anchors.centerIn: parent
        spacing: Scale.u(6)
        AssetImage {
            anchors.horizontalCenter: parent.horizontalCenter
            name: circle.status === 2 ? "pc_home_circle_duigou.png" : "pc_home_circle_huojian.png"
            designWidth: 48
        }
        AppText {
            objectName: "connectLabel"
            anchors.horizontalCenter: parent.horizontalCenter
            text: circle.label
            color: "white"
            size: 15
            weight: Font.Bold
        }
    }

    // One turn a second, clockwise, while connecting; stopping keeps the angle.
    NumberAnimation {
        id: spin
        target: circle
        property: "angle"
        duration: 1000
        loops: Animation.Infinite
    }
    onStatusChanged: updateSpin()
    Component.onCompleted: updateSpin()
    function updateSpin() {
        if (status === 1 && !spin.running) {
            spin.from = angle % 360
            spin.to = angle % 360 + 360
            spin.start()
        } else if (status !== 1 && spin.running) {
            spin.stop()
        }
    }

    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: circle.tap()
    }
}
