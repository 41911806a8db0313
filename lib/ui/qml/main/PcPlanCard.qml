import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// The plan card under the home tab's main panel: the title and the buy/renew button, the plan
// name and its expiry date, the usage bar and the used and total traffic.
Rectangle {
    id: card
    objectName: "planCard"
    property var planInfo: ({})
    property string trafficText
    readonly property string packageName: planInfo.packageName !== undefined ? planInfo.packageName : "未购买套餐"
    readonly property real percent: Math.max(0, Math.min(1, Number(planInfo.percent) || 0))
    signal buy()

    width: Scale.u(850)
    height: Scale.u(150)
    radius: Scale.u(16)
    color: Qt.rgba(1, 1, 1, 0.06)
    border.color: Qt.rgba(1, 1, 1, 0.08)
    border.width: 1

    Column {
        anchors.fill: parent
        anchors.leftMargin: Scale.u(28)
        anchors.rightMargin: Scale.u(28)
        anchors.topMargin: Scale.u(18)
        spacing: Scale.u(14)

        Item {
            width: parent.width
            height: Scale.u(32)
            AppText {
                anchors.verticalCenter: parent.verticalCenter
                text: "套餐信息"
                color: "white"
                size: 16
                weight: Font.Medium
            }
            Rectangle {
                objectName: "buyButton"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                width: buyText.implicitWidth + Scale.u(32)
                height: Scale.u(32)
                radius: height / 2
                color: "#FDD63A"
                AppText {
                    id: buyText
                    objectName: "buyText"
                    anchors.centerIn: parent
                    text: card.packageName === "未购买套餐" ? "立即购买" : "立即续费"
                    color: "#0f1a3a"
                    size: 14
                    weight: Font.Medium
                }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: card.buy()
                }
            }
        }

        Row {
            spacing: Scale.u(8)
            AssetImage {
                anchors.verticalCenter: parent.verticalCenter
                name: "pc_home_vip_icon.png"
                designWidth: 20
            }
            AppText {
                objectName: "packageName"
                anchors.verticalCenter: parent.verticalCenter
                text: card.packageName
                color: "white"
                size: 14
            }
            AssetImage {
                anchors.verticalCenter: parent.verticalCenter
                name: "pc_home_vip_line_icon.png"
                designWidth: 20
            }
            AppText {
                objectName: "expireDay"
                anchors.verticalCenter: parent.verticalCenter
                text: (card.planInfo.expireDay !== undefined ? card.planInfo.expireDay : "") + " 到期"
                color: Qt.rgba(1, 1, 1, 0.7)
                size: 14
            }
        }

        Row {
            spacing: Scale.u(16)
            // The usage bar, filled to the used share.
            Rectangle {
                objectName: "usageBar"
                anchors.verticalCenter: parent.verticalCenter
                width: Scale.u(620)
                height: Scale.u(8)
                radius: height / 2
                color: Qt.rgba(1, 1, 1, 0.12)
                Rectangle {
                    width: parent.width * card.percent
                    height: parent.height
                    radius: parent.radius
                    color: "#02CE8D"
                }
            }
            AppText {
                objectName: "trafficText"
                anchors.verticalCenter: parent.verticalCenter
                text: card.trafficText
                color: Qt.rgba(1, 1, 1, 0.8)
                size: 13
            }
        }
    }
}
