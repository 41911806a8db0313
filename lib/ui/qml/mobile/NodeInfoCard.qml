import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// The node card of the phone home page: the node's flag and name (or "默认"), "切换节点", and
// three columns: latency, upload and download speed, each a bold value with a smaller unit.
Rectangle {
    id: card
    objectName: "nodeInfoCard"
    property var model: null
    signal switchNode()

    width: Scale.u(690)
    height: Scale.u(300)
    radius: Scale.u(24)
    color: "#FFFFFF"

    component ValueColumn: Column {
        id: col
        property string icon
        property string label
        property string value
        property string unit
        width: (card.width - Scale.u(60)) / 3
        spacing: Scale.u(10)
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: Scale.u(8)
            AssetImage { anchors.verticalCenter: parent.verticalCenter; name: col.icon; designWidth: 32 }
            AppText { objectName: "label"; text: col.label; size: 24; color: "#666666" }
        }
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: Scale.u(4)
            AppText { id: v; objectName: "value"; text: col.value; size: 40; weight: Font.Bold; color: "#1A1A1A" }
            AppText {
                objectName: "unit"
                anchors.baseline: v.baseline
                text: col.unit
                size: 24
                weight: Font.Bold
                color: "#1A1A1A"
            }
        }
    }

    Item {
        id: header
        x: Scale.u(30)
        y: Scale.u(30)
        width: parent.width - Scale.u(60)
        height: Scale.u(64)
        Row {
            anchors.verticalCenter: parent.verticalCenter
            spacing: Scale.u(16)
            FlagImage {
                objectName: "nodeFlag"
                anchors.verticalCenter: parent.verticalCenter
                visible: card.model !== null && card.model.hasNode
                code: card.model ? card.model.flagCode : ""
                designWidth: 72
            }
            AppText {
                objectName: "nodeName"
                anchors.verticalCenter: parent.verticalCenter
                text: card.model ? card.model.nodeName : "默认"
                size: 30
                weight: Font.Bold
                color: "#1A1A1A"
            }
        }
        Rectangle {
            objectName: "switchNode"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            width: switchLabel.implicitWidth + Scale.u(40)
            height: Scale.u(56)
            radius: height / 2
            color: "#FDD63A"
            AppText { id: switchLabel; anchors.centerIn: parent; text: "切换节点"; size: 24; color: "#000000" }
            MouseArea { anchors.fill: parent; onClicked: card.switchNode() }
        }
    }

    Row {
        x: Scale.u(30)
        anchors.top: header.bottom
        anchors.topMargin: Scale.u(50)
        ValueColumn {
            objectName: "latencyColumn"
            icon: "images/home/net_icon.png"
            label: "网络延迟"
            value: card.model ? card.model.latencyValue : "0"
            unit: card.model ? card.model.latencyUnit : "ms"
        }
        ValueColumn {
            objectName: "uploadColumn"
            icon: "images/home/net_upload.png"
            label: "上行速率"
            value: card.model ? card.model.uploadValue : "0"
            unit: card.model ? card.model.uploadUnit : "b/s"
        }
        ValueColumn {
            objectName: "downloadColumn"
            icon: "images/home/net_download.png"
            label: "下行速率"
            value: card.model ? card.model.downloadValue : "0"
            unit: card.model ? card.model.downloadUnit : "b/s"
        }
    }
}
