import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// The PC windows' background: "pc_bg.png" stretched over 1000 x 682, the content inside. Without
// the picture a plain dark blue stands in.
Rectangle {
    default property alias content: holder.data

    width: Scale.u(1000)
    height: Scale.u(682)
    color: "#0f1a3a"

    Image {
        anchors.fill: parent
        visible: UiHost.hasAsset("pc_bg.png")
        source: visible ? "image://assets/pc_bg.png" : ""
        sourceSize.width: Math.max(1, Math.ceil(width))
        fillMode: Image.Stretch
        cache: false
    }
    Item {
        id: holder
        anchors.fill: parent
    }
}
