import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// The labelled latency-test button: a tap grows the icon to 1.3 (200 ms, ease-out cubic) and back
// (200 ms, ease-in cubic), then runs the action; taps while it pulses are ignored.
Rectangle {
    id: button
    property string icon: "images/tv/tv_proxy_lighting_icon.png"
    property real iconSize: 20
    property string label: "测速"
    property real textSize: 20
    property color textColor: Qt.rgba(1, 1, 1, 0.55)
    property real designWidth: 116
    property real designHeight: 44
    readonly property bool pulsing: pulse.running
    signal tap()

    function press() {
        if (pulse.running) return
        pulse.start()
    }

    width: Scale.u(designWidth)
    height: Scale.u(designHeight)
    radius: height / 2
    color: "#2E3A50"

    Row {
        anchors.centerIn: parent
        spacing: Scale.u(5)
        AssetImage {
            id: image
            anchors.verticalCenter: parent.verticalCenter
            name: button.icon
            designWidth: button.iconSize
        }
        AppText {
            anchors.verticalCenter: parent.verticalCenter
            text: button.label
            size: button.textSize
            color: button.textColor
        }
    }

    SequentialAnimation {
        id: pulse
        NumberAnimation {
            target: image; property: "scale"; from: 1.0; to: 1.3; duration: 200
            easing.type: Easing.Bezier; easing.bezierCurve: [0, 0, 0.58, 1, 1, 1]
        }
        NumberAnimation {
            target: image; property: "scale"; from: 1.3; to: 1.0; duration: 200
            easing.type: Easing.Bezier; easing.bezierCurve: [0.42, 0, 1, 1, 1, 1]
        }
        ScriptAction { script: button.tap() }
    }

    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: button.press()
    }
}
