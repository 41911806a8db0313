import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// A dark rounded panel of the TV home tab, with an optional title at its top left.
Rectangle {
    property string title
    default property alias content: body.data
    radius: Scale.u(16)
    color: Qt.rgba(0.12, 0.15, 0.22, 0.85)
    border.color: Qt.rgba(1, 1, 1, 0.06)
    border.width: 1
    AppText {
        id: heading
        x: Scale.u(28)
        y: Scale.u(20)
        visible: text !== ""
        text: parent.title
        size: 20
        weight: Font.Medium
        color: "white"
    }
    Item {
        id: body
        anchors.fill: parent
        anchors.topMargin: heading.visible ? Scale.u(56) : 0
    }
}
