import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// One row of a phone node list: flag, bold name, the signal picture and the latency text of its
// latency class, and the selected mark. Pale yellow when selected.
Rectangle {
    id: tile
    property bool selected: false
    property string name
    property string flag: "HK"
    property string latencyText
    property int latencyClass: 0
    property string signalImage
    property color latencyColor: "#02CE8D"
    signal tap()

    width: Scale.u(690)
    height: Scale.u(112)
    radius: Scale.u(20)
    color: selected ? "#FFF7D6" : "#FFFFFF"

    Row {
        x: Scale.u(24)
        anchors.verticalCenter: parent.verticalCenter
        spacing: Scale.u(16)
        // Decoded off the UI thread: a reused tile's new flag does not hold up the frame.
        FlagImage { anchors.verticalCenter: parent.verticalCenter; code: tile.flag; designWidth: 56; asynchronous: true }
        AppText {
            objectName: "tileName"
            anchors.verticalCenter: parent.verticalCenter
            width: Scale.u(330)
            elide: Text.ElideRight
            text: tile.name
            size: 28
            weight: Font.Bold
            color: "#1A1A1A"
        }
    }
    Row {
        anchors.right: parent.right
        anchors.rightMargin: Scale.u(24)
        anchors.verticalCenter: parent.verticalCenter
        spacing: Scale.u(12)
        Item {
            anchors.verticalCenter: parent.verticalCenter
            width: Scale.u(32); height: Scale.u(28)
            AssetImage { id: signal; anchors.centerIn: parent; name: tile.signalImage; designWidth: 32 }
            // Drawn when the pictures are not held: as many bars as the class is good.
            Row {
                anchors.bottom: parent.bottom
                visible: !signal.held
                spacing: Scale.u(3)
                Repeater {
                    model: 4
                    Rectangle {
                        anchors.bottom: parent.bottom
                        width: Scale.u(5)
                        height: Scale.u(7) * (index + 1)
                        color: index < 4 - tile.latencyClass ? tile.latencyColor : "#DDDDDD"
                    }
                }
            }
        }
        AppText {
            objectName: "tileLatency"
            anchors.verticalCenter: parent.verticalCenter
            width: Scale.u(110)
            text: tile.latencyText
            size: 24
            color: tile.latencyColor
        }
        Item {
            anchors.verticalCenter: parent.verticalCenter
            width: Scale.u(36); height: Scale.u(36)
            AssetImage {
                id: mark
                anchors.centerIn: parent
                name: tile.selected ? "images/proxy/proxy_yixuan.png" : "images/proxy/proxy_weixuan.png"
                designWidth: 36
            }
            Rectangle {
                anchors.fill: parent
                visible: !mark.held
                radius: width / 2
                color: tile.selected ? "#FDD63A" : "transparent"
                border.width: Scale.u(3)
                border.color: tile.selected ? "#FDD63A" : "#CCCCCC"
            }
        }
    }
    MouseArea { anchors.fill: parent; onClicked: tile.tap() }
}
