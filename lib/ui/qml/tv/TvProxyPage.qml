import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui
import Vantorel.Ui.Main

// The TV node list: the region bar with the latency-test and refresh buttons, a three-column grid
// of node tiles (379:104) and, from 500 scrolled down, the back-to-top button. The lists are the
// home controller's; the page follows it.
Item {
    id: tab
    objectName: "tvProxyPage"

    property var model: HomeScreens.createProxyTab(tab)
    property bool backToTop: false

    // ---- region bar
    Item {
        id: bar
        x: Scale.u(60)
        width: parent.width - Scale.u(120)
        height: Scale.u(64)
        Row {
            anchors.verticalCenter: parent.verticalCenter
            spacing: Scale.u(16)
            Repeater {
                model: ["全部", "东亚", "北美", "欧洲", "其他"]
                delegate: TvFocusable {
                    id: region
                    objectName: "tvRegion" + index
                    cornerRadius: 100
                    innerSpacing: 0
                    readonly property bool chosen: tab.model !== null && tab.model.regionTab === index
                    onSelected: if (tab.model) tab.model.tapRegion(index)
                    Rectangle {
                        width: Scale.u(100); height: Scale.u(44)
                        radius: height / 2
                        color: "#323A4B"
                        gradient: region.chosen ? yellow : null
                        Gradient {
                            id: yellow
                            orientation: Gradient.Horizontal
                            GradientStop { position: 0; color: "#FFE063" }
                            GradientStop { position: 1; color: "#FDD63A" }
                        }
                        AppText {
                            anchors.centerIn: parent
                            text: modelData
                            size: 20
                            color: region.chosen ? "black" : Qt.rgba(1, 1, 1, 0.55)
                        }
                        MouseArea { anchors.fill: parent; onClicked: if (tab.model) tab.model.tapRegion(index) }
                    }
                }
            }
        }
        Row {
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            spacing: Scale.u(16)
            TvFocusable {
                objectName: "tvLatencyTest"
                cornerRadius: 100
                innerSpacing: 0
                onSelected: latency.press()
                PcLatencyTestButton {
                    id: latency
                    onTap: if (tab.model) tab.model.tvLatencyTest()
                }
            }
            TvFocusable {
                objectName: "tvRefresh"
                cornerRadius: 100
                innerSpacing: 0
                onSelected: refresh.press()
                PcRefreshButton {
                    id: refresh
                    onTap: if (tab.model) tab.model.tvRefresh()
                }
            }
        }
    }

    // ---- node grid
    GridView {
        id: grid
        objectName: "tvNodeGrid"
        x: Scale.u(60) - gap / 2
        y: bar.height + Scale.u(16)
        width: parent.width - Scale.u(120) - Scale.u(150) + gap
        height: parent.height - y
        readonly property real gap: Scale.u(24)
        clip: true
        model: tab.model ? tab.model.nodes : null
        cellWidth: width / 3
        cellHeight: (cellWidth - gap) * 104 / 379 + gap
        // A row below the view is made ahead, so the remote can move into it.
        cacheBuffer: Math.ceil(cellHeight * 2)
        boundsBehavior: Flickable.StopAtBounds
        onContentYChanged: {
            const flag = TvScreens.backToTop(contentY - originY)
            if (flag !== tab.backToTop) tab.backToTop = flag
        }
        NumberAnimation {
            id: toTop
            target: grid
            property: "contentY"
            duration: 500
            easing.type: Easing.Linear
            // The button goes with the scroll: the focus it held moves to the first tile.
            property bool fromButton: false
            onFinished: {
                if (fromButton) TvScreens.focusFirstIn(grid)
                fromButton = false
            }
        }
        function scrollToTop(fromButton) {
            toTop.stop()
            toTop.fromButton = fromButton === true
            toTop.from = contentY
            toTop.to = originY
            toTop.start()
        }

        delegate: Item {
            width: grid.cellWidth
            height: grid.cellHeight
            TvFocusable {
                objectName: "tvNode" + index
                x: grid.gap / 2
                y: grid.gap / 2
                width: parent.width - grid.gap
                height: parent.height - grid.gap
                cornerRadius: 12
                onSelected: if (tab.model) tab.model.tapNode(index)
                Rectangle {
                    width: parent.width
                    height: parent.height
                    radius: Scale.u(12)
                    color: "#232B3D"
                    FlagImage {
                        id: flag
                        x: Scale.u(16)
                        anchors.verticalCenter: parent.verticalCenter
                        code: model.flagCode
                        designWidth: 40
                    }
                    Column {
                        anchors.left: flag.right
                        anchors.leftMargin: Scale.u(12)
                        anchors.right: mark.left
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: Scale.u(6)
                        AppText {
                            width: parent.width
                            text: model.name
                            elide: Text.ElideRight
                            size: 18
                            color: "white"
                        }
                        Row {
                            spacing: Scale.u(6)
                            AssetImage {
                                anchors.verticalCenter: parent.verticalCenter
                                name: TvScreens.latencyImage(model.latency)
                                designWidth: 16
                            }
                            AppText {
                                objectName: "tvNodeLatency"
                                text: Math.max(0, model.latency) + "ms"
                                size: 15
                                color: TvScreens.latencyColor(model.latency)
                            }
                        }
                    }
                    Item {
                        id: mark
                        anchors.right: parent.right
                        anchors.rightMargin: Scale.u(16)
                        anchors.verticalCenter: parent.verticalCenter
                        width: Scale.u(24); height: width
                        AssetImage {
                            id: markImage
                            anchors.centerIn: parent
                            name: model.selected ? "images/tv/tv_proxy_selected.png" : "images/tv/tv_proxy_unselected.png"
                            designWidth: 24
                        }
                        Rectangle {
                            objectName: "tvNodeMark"
                            anchors.fill: parent
                            visible: !markImage.held
                            radius: width / 2
                            color: model.selected ? "#30D158" : "transparent"
                            border.color: model.selected ? "#30D158" : Qt.rgba(1, 1, 1, 0.4)
                            border.width: Math.max(1, Scale.u(2))
                        }
                    }
                    MouseArea { anchors.fill: parent; onClicked: if (tab.model) tab.model.tapNode(index) }
                }
            }
        }
    }

    // ---- back to top (the select key only: no tap)
    TvFocusable {
        id: backToTopButton
        objectName: "tvBackToTop"
        anchors.right: parent.right
        anchors.rightMargin: Scale.u(60)
        anchors.bottom: parent.bottom
        anchors.bottomMargin: Scale.u(40)
        visible: tab.backToTop
        cornerRadius: 66
        innerSpacing: 0
        onSelected: grid.scrollToTop(true)
        Rectangle {
            width: Scale.u(130); height: Scale.u(52)
            radius: height / 2
            gradient: Gradient {
                orientation: Gradient.Horizontal
                GradientStop { position: 0; color: "#30D158" }
                GradientStop { position: 1; color: "#13C2C2" }
            }
            Row {
                anchors.centerIn: parent
                spacing: Scale.u(4)
                AssetImage {
                    anchors.verticalCenter: parent.verticalCenter
                    name: "images/tv/tv_proxy_top_arrow.png"
                    designWidth: 16
                }
                AppText { anchors.verticalCenter: parent.verticalCenter; text: "返回顶部"; size: 18; color: "white" }
            }
        }
    }
}
