import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// The phone's icon-only refresh button: a tap turns the icon once (800 ms, linear) and runs the
// action only then; taps while it turns are ignored.
Item {
    id: button
    property string icon
    property string fallback
    readonly property bool spinning: spin.running
    signal tap()

    function press() {
        if (spin.running) return
        spin.start()
    }

    width: Scale.u(64); height: Scale.u(64)
    Item {
        id: face
        anchors.fill: parent
        AssetImage { id: img; anchors.centerIn: parent; name: button.icon; designWidth: 44 }
        AppText { anchors.centerIn: parent; visible: !img.held; text: button.fallback; size: 36; color: "#1A1A1A" }
        NumberAnimation on rotation {
            id: spin
            running: false
            from: 0; to: 360; duration: 800
            easing.type: Easing.Linear
            onFinished: { face.rotation = 0; button.tap() }
        }
    }
    MouseArea { anchors.fill: parent; onClicked: button.press() }
}
