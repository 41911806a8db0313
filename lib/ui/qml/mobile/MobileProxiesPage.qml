import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui
import Vantorel.Ui.Mobile

// The proxies tab of the phone/tablet main page: "代理" with the search, refresh and latency-test
// buttons, the region tabs and the current region list as node tiles (or "暂无结果").
Rectangle {
    id: page
    objectName: "mobileProxiesPage"
    property var model: MobileScreens.createProxies(page)

    color: "#F2F3F5"

    AssetImage {
        anchors.top: parent.top
        width: parent.width
        name: "images/tongyong_top_bg.png"
        designWidth: 750
    }

    Item {
        id: header
        width: parent.width
        height: Scale.u(120)
        AppText {
            x: Scale.u(30)
            anchors.verticalCenter: parent.verticalCenter
            text: "代理"
            size: 40
            weight: Font.Bold
            color: "#1A1A1A"
        }
        Row {
            anchors.right: parent.right
            anchors.rightMargin: Scale.u(30)
            anchors.verticalCenter: parent.verticalCenter
            spacing: Scale.u(20)
            Item {
                objectName: "searchButton"
                width: Scale.u(64); height: Scale.u(64)
                AssetImage { id: searchImg; anchors.centerIn: parent; name: "images/proxy/proxy_search.png"; designWidth: 44 }
                AppText { anchors.centerIn: parent; visible: !searchImg.held; text: "⌕"; size: 44; color: "#1A1A1A" }
                MouseArea { anchors.fill: parent; onClicked: UiHost.pushPage("ProxySearchPage") }
            }
            RefreshButton {
                objectName: "refreshButton"
                icon: "images/proxy/proxy_refresh.png"
                fallback: "↻"
                onTap: if (page.model) page.model.refresh()
            }
            LatencyTestButton {
                objectName: "latencyButton"
                icon: "images/proxy/proxy_light.png"
                fallback: "⚡"
                onTap: if (page.model) page.model.latencyTest()
            }
        }
    }

    Row {
        id: regions
        objectName: "regionTabs"
        anchors.top: header.bottom
        x: Scale.u(30)
        spacing: Scale.u(16)
        Repeater {
            model: ["全部", "东亚", "北美", "欧洲", "其他"]
            delegate: Rectangle {
                objectName: "region" + index
                readonly property bool selected: page.model !== null && page.model.regionTab === index
                width: Scale.u(118)
                height: Scale.u(60)
                radius: height / 2
                color: selected ? "#FDD63A" : "#FFFFFF"
                AppText {
                    anchors.centerIn: parent
                    text: modelData
                    size: 26
                    weight: parent.selected ? Font.Bold : Font.Normal
                    color: "#1A1A1A"
                }
                MouseArea { anchors.fill: parent; onClicked: if (page.model) page.model.tapRegion(index) }
            }
        }
    }

    ListView {
        id: list
        objectName: "nodeList"
        anchors.top: regions.bottom
        anchors.topMargin: Scale.u(24)
        anchors.bottom: parent.bottom
        width: parent.width
        visible: page.model !== null && !page.model.empty
        clip: true
        spacing: Scale.u(16)
        // Tiles that scroll out are reused for the rows that scroll in, not made anew.
        reuseItems: true
        model: page.model ? page.model.tiles : null
        boundsBehavior: Flickable.StopAtBounds
        delegate: NodeTile {
            x: Scale.u(30)
            name: model.name
            flag: model.flag
            latencyText: model.latencyText
            latencyClass: model.latencyClass
            signalImage: model.signal
            latencyColor: model.latencyColor
            selected: model.selected
            onTap: page.model.tapTile(index)
        }
    }

    Column {
        objectName: "emptyState"
        anchors.centerIn: list
        visible: page.model === null || page.model.empty
        spacing: Scale.u(16)
        AssetImage { anchors.horizontalCenter: parent.horizontalCenter; name: "images/proxy/proxy_no_content.png"; designWidth: 240 }
        AppText { anchors.horizontalCenter: parent.horizontalCenter; text: "暂无结果"; size: 28; color: "#999999" }
    }
}
