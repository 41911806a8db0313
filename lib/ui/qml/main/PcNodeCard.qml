import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// One node of the proxy tab's grid: flag, name, speed icon with the latency, and the selected mark.
// The pictures are decoded at the size they are drawn in device pixels, so a frame of a scrolling
// grid copies them instead of scaling them down again (the software renderer scales per frame).
Rectangle {
    id: card
    property string name
    property string flagCode
    property int latency: 0
    property string latencyColor: "#02CE8D"
    property string speedIcon: "pc_speed.png"
    property bool selected: false
    signal tap()

    radius: Scale.u(12)
    color: selected ? Qt.rgba(1, 1, 1, 0.12) : Qt.rgba(1, 1, 1, 0.06)
    border.color: selected ? "#FDD63A" : Qt.rgba(1, 1, 1, 0.08)
    border.width: 1

    Row {
        anchors.left: parent.left
        anchors.leftMargin: Scale.u(24)
        anchors.verticalCenter: parent.verticalCenter
        spacing: Scale.u(12)

        FlagImage {
            anchors.verticalCenter: parent.verticalCenter
            code: card.flagCode
            designWidth: 32
            sourceSize.width: Math.max(1, Math.round(width * Screen.devicePixelRatio))
            sourceSize.height: Math.max(1, Math.round(height * Screen.devicePixelRatio))
        }
        Column {
            anchors.verticalCenter: parent.verticalCenter
            spacing: Scale.u(6)
            AppText {
                width: card.width - Scale.u(24 + 32 + 12 + 24 + 20 + 12)
                elide: Text.ElideRight
                text: card.name
                size: 15
                color: "#FFFFFF"
            }
            Row {
                spacing: Scale.u(4)
                AssetImage {
                    anchors.verticalCenter: parent.verticalCenter
                    name: card.speedIcon
                    designWidth: 14
                    sourceSize.width: Math.max(1, Math.round(width * Screen.devicePixelRatio))
                }
                AppText {
                    anchors.verticalCenter: parent.verticalCenter
                    text: Math.max(0, card.latency) + "ms"
                    size: 12
                    color: card.latencyColor
                }
            }
        }
    }
    AssetImage {
        anchors.right: parent.right
        anchors.rightMargin: Scale.u(24)
        anchors.verticalCenter: parent.verticalCenter
        name: card.selected ? "pc_proxy_selected.png" : "pc_proxy_unselected.png"
        designWidth: 20
        sourceSize.width: Math.max(1, Math.round(width * Screen.devicePixelRatio))
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: card.tap()
    }
}
