import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui
import Vantorel.Ui.Main

// The TV home tab: the connect box, the mode box, the node box (flag, name, "切换节点", the
// download speed) and the plan box. Its model loads the plan card and, with a plan, the
// subscription when it is made.
Item {
    id: tab
    objectName: "tvHomeTab"
    signal switchNode()

    property var model: HomeScreens.createTvHomeTab(tab)
    readonly property var plan: model ? model.planInfo : ({})

    // ---- connect box
    TvFocusable {
        objectName: "tvConnectBox"
        x: Scale.u(60)
        y: Scale.u(10)
        width: Scale.u(420)
        height: Scale.u(580)
        cornerRadius: 12
        innerSpacing: 0
        onSelected: if (tab.model) tab.model.onConnectTap()
        TvBox {
            width: Scale.u(420)
            height: Scale.u(580)
            TvConnectButton {
                anchors.centerIn: parent
                status: tab.model ? tab.model.connectStatus : 0
            }
            MouseArea { anchors.fill: parent; onClicked: if (tab.model) tab.model.onConnectTap() }
        }
    }

    Column {
        x: Scale.u(510)
        y: Scale.u(10)
        spacing: Scale.u(20)

        // ---- mode box
        TvBox {
            objectName: "tvModeBox"
            width: Scale.u(710)
            height: Scale.u(150)
            title: "切换模式"
            Row {
                x: Scale.u(22)
                spacing: Scale.u(20)
                Repeater {
                    model: ["智能模式", "全局模式"]
                    delegate: TvFocusable {
                        id: option
                        objectName: "tvMode" + index
                        cornerRadius: 8
                        readonly property bool chosen: tab.model !== null && tab.model.modeIndex === index
                        onSelected: if (tab.model) tab.model.chooseMode(index)
                        Rectangle {
                            width: Scale.u(200); height: Scale.u(56)
                            radius: Scale.u(8)
                            // A gradient is drawn only over a colour that is not fully transparent.
                            color: option.chosen ? "#30D158" : "transparent"
                            gradient: option.chosen ? modeGradient : null
                            Gradient {
                                id: modeGradient
                                orientation: Gradient.Horizontal
                                GradientStop { position: 0; color: "#30D158" }
                                GradientStop { position: 1; color: "#13C2C2" }
                            }
                            AppText {
                                anchors.centerIn: parent
                                text: modelData
                                size: 20
                                color: option.chosen ? "white" : Qt.rgba(1, 1, 1, 0.55)
                            }
                            MouseArea { anchors.fill: parent; onClicked: if (tab.model) tab.model.chooseMode(index) }
                        }
                    }
                }
            }
        }

        // ---- node box
        TvBox {
            objectName: "tvNodeBox"
            width: Scale.u(710)
            height: Scale.u(200)
            title: "当前节点"
            Row {
                x: Scale.u(28)
                y: Scale.u(6)
                spacing: Scale.u(12)
                FlagImage {
                    anchors.verticalCenter: parent.verticalCenter
                    code: tab.model ? tab.model.flagCode : "HK"
                    designWidth: 36
                }
                AppText {
                    objectName: "tvNodeName"
                    anchors.verticalCenter: parent.verticalCenter
                    text: tab.model ? tab.model.nodeName : "默认"
                    size: 22
                    color: "white"
                }
            }
            TvFocusable {
                objectName: "tvSwitchNode"
                anchors.right: parent.right
                anchors.rightMargin: Scale.u(22)
                y: -Scale.u(4)
                cornerRadius: 100
                onSelected: tab.switchNode()
                PcYellowButton {
                    width: Scale.u(150); height: Scale.u(50)
                    text: "切换节点"
                    textSize: 20
                    onClicked: tab.switchNode()
                }
            }
            Row {
                x: Scale.u(28)
                y: Scale.u(84)
                spacing: Scale.u(10)
                AssetImage {
                    anchors.verticalCenter: parent.verticalCenter
                    name: "images/tv/tv_download_speed.png"
                    designWidth: 24
                }
                AppText {
                    anchors.verticalCenter: parent.verticalCenter
                    text: "下行速度"
                    size: 18
                    color: Qt.rgba(1, 1, 1, 0.55)
                }
                AppText {
                    objectName: "tvDownloadSpeed"
                    anchors.verticalCenter: parent.verticalCenter
                    text: (tab.model ? tab.model.downloadSpeed + tab.model.downloadUnit : "") + "/s"
                    size: 20
                    color: "white"
                }
            }
        }

        // ---- plan box
        TvBox {
            objectName: "tvPlanBox"
            width: Scale.u(710)
            height: Scale.u(190)
            title: "套餐信息"
            Row {
                x: Scale.u(28)
                spacing: Scale.u(12)
                AssetImage {
                    anchors.verticalCenter: parent.verticalCenter
                    name: "images/tv/tv_user_taocan.png"
                    designWidth: 28
                }
                AppText {
                    objectName: "tvPackageName"
                    anchors.verticalCenter: parent.verticalCenter
                    text: tab.plan.packageName !== undefined ? tab.plan.packageName : ""
                    size: 20
                    color: "white"
                }
                Rectangle {
                    anchors.verticalCenter: parent.verticalCenter
                    width: Scale.u(2); height: Scale.u(20)
                    color: Qt.rgba(1, 1, 1, 0.3)
                }
                AppText {
                    anchors.verticalCenter: parent.verticalCenter
                    text: (tab.plan.expireDay !== undefined ? tab.plan.expireDay : "") + "到期"
                    size: 18
                    color: Qt.rgba(1, 1, 1, 0.55)
                }
            }
            Rectangle {
                x: Scale.u(28)
                y: Scale.u(52)
                width: Scale.u(654)
                height: Scale.u(10)
                radius: height / 2
                color: "#F0F0F0"
                Rectangle {
                    width: parent.width * Math.max(0, Math.min(1, Number(tab.plan.percent) || 0))
                    height: parent.height
                    radius: height / 2
                    color: "#02CE8D"
                }
            }
            AppText {
                objectName: "tvPlanUsage"
                x: Scale.u(28)
                y: Scale.u(80)
                text: (tab.plan.used !== undefined ? tab.plan.used : "") + "GB / " + (tab.plan.total !== undefined ? tab.plan.total : "") + "GB"
                size: 18
                color: Qt.rgba(1, 1, 1, 0.8)
            }
        }
    }
}
