import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// The phone's icon-only latency-test button: a tap grows the whole button to 1.3 (500 ms,
// ease-out cubic) and back (500 ms, ease-in cubic), then runs the action; taps while it pulses are
// ignored.
Item {
    id: button
    property string icon
    property string fallback
    readonly property bool pulsing: pulse.running
    signal tap()

    function press() {
        if (pulse.running) return
        pulse.start()
    }

    width: Scale.u(64); height: Scale.u(64)
    AssetImage { id: img; anchors.centerIn: parent; name: button.icon; designWidth: 44 }
    AppText { anchors.centerIn: parent; visible: !img.held; text: button.fallback; size: 36; color: "#1A1A1A" }
    SequentialAnimation {
        id: pulse
        NumberAnimation {
            target: button; property: "scale"; from: 1.0; to: 1.3; duration: 500
            easing.type: Easing.Bezier; easing.bezierCurve: [0, 0, 0.58, 1, 1, 1]
        }
        NumberAnimation {
            target: button; property: "scale"; from: 1.3; to: 1.0; duration: 500
            easing.type: Easing.Bezier; easing.bezierCurve: [0.42, 0, 1, 1, 1, 1]
        }
        ScriptAction { script: button.tap() }
    }
    MouseArea { anchors.fill: parent; onClicked: button.press() }
}
