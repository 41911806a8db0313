import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// The app's own minimise and close buttons of a frameless window (none when the system draws the
// title bar). hovered: -1 none, 0 minimise, 1 close; the hovered one shows its hover picture.
Row {
    id: buttons
    objectName: "windowButtons"
    property int hovered: -1
    visible: UiHost.frameless
    spacing: Scale.u(6)

    Repeater {
        model: [
            { name: "pc_window_min.png", hover: "pc_window_min_hover.png" },
            { name: "pc_window_close.png", hover: "pc_window_close_hover.png" }
        ]
        delegate: AssetImage {
            objectName: index === 0 ? "minimizeButton" : "closeButton"
            name: buttons.hovered === index ? modelData.hover : modelData.name
            designWidth: 28
            MouseArea {
                anchors.fill: parent
                hoverEnabled: true
                onEntered: buttons.hovered = index
                onExited: if (buttons.hovered === index) buttons.hovered = -1
                onClicked: index === 0 ? UiHost.minimizeWindow() : UiHost.closeWindow()
            }
        }
    }
}
