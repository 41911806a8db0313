import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui
import Vantorel.Ui.Mobile

// The plan card of the phone home page: "套餐信息" with "立即购买" / "立即续费", the plan name,
// the traffic used of the total with its bar (at least 0.02), and the expiry date. Its model reads
// the plan at once and every hour while the card exists.
Rectangle {
    id: card
    objectName: "planInfoCard"
    property var model: MobileScreens.createPlanCard(card)

    width: Scale.u(690)
    height: column.implicitHeight + Scale.u(60)
    radius: Scale.u(24)
    color: "#FFFFFF"

    Column {
        id: column
        x: Scale.u(30)
        y: Scale.u(30)
        width: parent.width - Scale.u(60)
        spacing: Scale.u(24)

        Item {
            width: parent.width
            height: Scale.u(56)
            AppText {
                anchors.verticalCenter: parent.verticalCenter
                text: "套餐信息"
                size: 30
                weight: Font.Bold
                color: "#1A1A1A"
            }
            Rectangle {
                objectName: "planButton"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                width: buyLabel.implicitWidth + Scale.u(40)
                height: Scale.u(56)
                radius: height / 2
                color: "#FDD63A"
                AppText {
                    id: buyLabel
                    objectName: "buyText"
                    anchors.centerIn: parent
                    text: card.model ? card.model.buttonText : "立即续费"
                    size: 24
                    color: "#000000"
                }
                MouseArea { anchors.fill: parent; onClicked: if (card.model) card.model.openPlansPage() }
            }
        }
        Rectangle {
            width: parent.width
            height: Scale.u(88)
            radius: Scale.u(16)
            color: "#F2F3F5"
            Row {
                x: Scale.u(24)
                anchors.verticalCenter: parent.verticalCenter
                spacing: Scale.u(12)
                AssetImage { anchors.verticalCenter: parent.verticalCenter; name: "images/home/home_taocan.png"; designWidth: 40 }
                Text { text: "当前套餐"; font.pixelSize: Scale.u(26); color: "#999999" }
            }
            Text {
                objectName: "planName"
                anchors.right: parent.right
                anchors.rightMargin: Scale.u(24)
                anchors.verticalCenter: parent.verticalCenter
                text: card.model ? card.model.planName : ""
                font.pixelSize: Scale.u(26)
                color: "#1A1A1A"
            }
        }
        Item {
            width: parent.width
            height: Scale.u(40)
            Text { anchors.verticalCenter: parent.verticalCenter; text: "流量使用"; font.pixelSize: Scale.u(26); color: "#999999" }
            Text {
                objectName: "trafficText"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: card.model ? card.model.trafficText : "0.0GB / 0.0GB"
                font.pixelSize: Scale.u(26)
                font.bold: true
                color: "#1A1A1A"
            }
        }
        Rectangle {
            objectName: "planBar"
            property real value: card.model ? card.model.barValue : 0.02
            width: parent.width
            height: Scale.u(16)
            radius: height / 2
            color: "#EEEEEE"
            Rectangle {
                width: parent.width * parent.value
                height: parent.height
                radius: height / 2
                color: "#FDD63A"
            }
        }
        Item {
            width: parent.width
            height: Scale.u(40)
            Text { anchors.verticalCenter: parent.verticalCenter; text: "到期时间"; font.pixelSize: Scale.u(26); color: "#999999" }
            Text {
                objectName: "expiryText"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: card.model ? card.model.expiryText : ""
                font.pixelSize: Scale.u(26)
                color: "#1A1A1A"
            }
        }
    }
}
