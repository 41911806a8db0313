import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// The labelled refresh button: a tap turns the icon once (1 s, linear) and runs the action only
// then; taps while it turns are ignored.
Rectangle {
    id: button
    property string icon: "images/tv/tv_proxy_refresh_icon.png"
    property real iconSize: 20
    property string label: "刷新"
    property real textSize: 20
    property color textColor: Qt.rgba(1, 1, 1, 0.55)
    property real designWidth: 116
    property real designHeight: 44
    readonly property bool spinning: spin.running
    signal tap()

    function press() {
        if (spin.running) return
        spin.start()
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
            NumberAnimation on rotation {
                id: spin
                running: false
                from: 0
                to: 360
                duration: 1000
                easing.type: Easing.Linear
                onFinished: {
                    image.rotation = 0
                    button.tap()
                }
            }
        }
        AppText {
            anchors.verticalCenter: parent.verticalCenter
            text: button.label
            size: button.textSize
            color: button.textColor
        }
    }

    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: button.press()
    }
}
