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
            // Drawn when the pictures are not held: as many bars as the class is good. One picture
            // painted when the class or colour changes, not four items: every item of a tile is
            // redrawn on each frame of a scroll.
            Canvas {
                anchors.fill: parent
                visible: !signal.held
                property int level: 4 - tile.latencyClass
                property color tint: tile.latencyColor
                onLevelChanged: requestPaint()
                onTintChanged: requestPaint()
                onPaint: {
                    const c = getContext("2d")
                    c.reset()
                    const bar = Scale.u(5), gap = Scale.u(3), unit = Scale.u(7)
                    for (let i = 0; i < 4; ++i) {
                        c.fillStyle = i < level ? tint : "#DDDDDD"
                        c.fillRect(i * (bar + gap), height - unit * (i + 1), bar, unit * (i + 1))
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
