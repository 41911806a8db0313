import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// The e-mail code button: "发送验证码", then after start() a countdown "60s后可重发" .. "0s后可重发"
// (one a second), then "重新发送". Taps while it counts do nothing. pcStyle: white text without a
// background; otherwise a yellow pill. The timer is the button's own and ends with it.
Item {
    id: button
    property bool pcStyle: true
    property int seconds: 60
    // 0 normal, 1 sending (counting), 2 again
    property int status: 0
    signal tap()

    function start() {
        if (status === 1) return
        status = 1
        seconds = 60
        ticker.restart()
    }

    implicitWidth: Scale.u(110)
    implicitHeight: Scale.u(36)

    Rectangle {
        anchors.fill: parent
        visible: !button.pcStyle
        radius: height / 2
        color: "#FDD63A"
        opacity: button.status === 1 ? 0.3 : 1
    }
    AppText {
        objectName: "codeButtonText"
        anchors.centerIn: parent
        text: button.status === 1 ? button.seconds + "s后可重发"
            : button.status === 2 ? "重新发送" : "发送验证码"
        size: 14
        color: button.pcStyle ? (button.status === 1 ? Qt.rgba(1, 1, 1, 0.3) : "#FFFFFF") : "#000000"
        opacity: !button.pcStyle && button.status === 1 ? 0.3 : 1
    }
    Timer {
        id: ticker
        interval: 1000
        repeat: true
        onTriggered: {
            button.seconds -= 1
            if (button.seconds < 0) {
                stop()
                button.seconds = 60
                button.status = 2
            }
        }
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: button.status === 1 ? Qt.ArrowCursor : Qt.PointingHandCursor
        onClicked: if (button.status !== 1) button.tap()
    }
}
