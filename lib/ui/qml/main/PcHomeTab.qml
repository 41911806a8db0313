import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui
import Vantorel.Ui.Main

// The home tab: the connect circle, the current node with its switch action and the mode
// selector, the latency and the two speeds, and the plan card below the main panel.
Item {
    id: tab
    objectName: "pcHomeTab"
    signal switchNode()

    // The tab's model lives as long as the tab; none while the app's services are missing.
    property var model: HomeScreens.createHomeTab(tab)

    Column {
        anchors.horizontalCenter: parent.horizontalCenter
        y: Scale.u(14)
        spacing: Scale.u(20)
        visible: tab.model !== null

        // The main panel.
        Rectangle {
            objectName: "mainPanel"
            width: Scale.u(850)
            height: Scale.u(418)
            radius: Scale.u(16)
            color: Qt.rgba(1, 1, 1, 0.06)
            border.color: Qt.rgba(1, 1, 1, 0.08)
            border.width: 1

            Column {
                anchors.horizontalCenter: parent.horizontalCenter
                y: Scale.u(36)
                spacing: Scale.u(30)

                PcConnectButton {
                    anchors.horizontalCenter: parent.horizontalCenter
                    status: tab.model ? tab.model.connectStatus : 0
                    onTap: if (tab.model) tab.model.onConnectTap()
                }

                Row {
                    anchors.horizontalCenter: parent.horizontalCenter
                    spacing: Scale.u(20)

                    // The node line.
                    Rectangle {
                        objectName: "nodeLine"
                        width: nodeRow.implicitWidth + Scale.u(32)
                        height: Scale.u(40)
                        radius: height / 2
                        color: Qt.rgba(1, 1, 1, 0.08)

                        Row {
                            id: nodeRow
                            anchors.centerIn: parent
                            spacing: Scale.u(8)

                            AppText {
                                anchors.verticalCenter: parent.verticalCenter
                                text: "当前节点："
                                color: Qt.rgba(1, 1, 1, 0.7)
                                size: 14
                            }
                            FlagImage {
                                objectName: "nodeFlag"
                                anchors.verticalCenter: parent.verticalCenter
                                code: tab.model ? tab.model.flagCode : "HK"
                                designWidth: 24
                            }
                            AppText {
                                objectName: "nodeName"
                                anchors.verticalCenter: parent.verticalCenter
                                text: tab.model ? tab.model.nodeName : "默认"
                                color: "white"
                                size: 14
                                weight: Font.Medium
                            }
                            Item {
                                objectName: "switchNode"
                                anchors.verticalCenter: parent.verticalCenter
                                width: switchRow.implicitWidth
                                height: switchRow.implicitHeight
                                Row {
                                    id: switchRow
                                    spacing: Scale.u(4)
                                    leftPadding: Scale.u(8)
                                    AssetImage {
                                        anchors.verticalCenter: parent.verticalCenter
                                        name: "pc_home_qiehuan.png"
                                        designWidth: 16
                                    }
                                    AppText {
                                        anchors.verticalCenter: parent.verticalCenter
                                        text: "切换"
                                        color: "#FDD63A"
                                        size: 14
                                    }
                                }
                                MouseArea {
                                    anchors.fill: parent
                                    cursorShape: Qt.PointingHandCursor
                                    onClicked: tab.switchNode()
                                }
                            }
                        }
                    }

                    // The mode selector in its 160 x 40 pill.
                    PcModeDropDown {
                        anchors.verticalCenter: parent.verticalCenter
                        items: tab.model ? tab.model.modeItems : ["智能模式", "全局模式"]
                        chosenIndex: tab.model ? tab.model.modeIndex : 0
                        onChosen: function(index) { if (tab.model) tab.model.chooseMode(index) }
                    }
                }

                // Latency, upload and download.
                Row {
                    anchors.horizontalCenter: parent.horizontalCenter
                    spacing: Scale.u(120)

                    PcValueColumn {
                        objectName: "latencyColumn"
                        icon: "pc_home_net.png"
                        label: "网络延迟"
                        value: tab.model ? String(tab.model.latency) : "0"
                        unit: "ms"
                        valueColor: tab.model ? tab.model.latencyColor : "#02CE8D"
                    }
                    PcValueColumn {
                        objectName: "uploadColumn"
                        icon: "pc_home_shangxing.png"
                        label: "上行速率"
                        value: tab.model ? tab.model.uploadSpeed : "0"
                        unit: tab.model ? tab.model.uploadUnit : "kb"
                    }
                    PcValueColumn {
                        objectName: "downloadColumn"
                        icon: "pc_home_xiaxing.png"
                        label: "下行速率"
                        value: tab.model ? tab.model.downloadSpeed : "0"
                        unit: tab.model ? tab.model.downloadUnit : "kb"
                    }
                }
            }
        }

        PcPlanCard {
            planInfo: tab.model ? tab.model.planInfo : ({})
            trafficText: tab.model ? tab.model.planTrafficText : ""
            onBuy: if (tab.model) tab.model.openPlansPage()
        }
    }

    AppText {
        anchors.centerIn: parent
        visible: tab.model === null
        text: "首页：not built yet"
        color: Qt.rgba(1, 1, 1, 0.6)
        size: 16
    }
}
