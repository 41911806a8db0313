import Vantorel.Ui.Native
import QtQuick
import QtQuick.Controls
import Vantorel.Ui
import Vantorel.Ui.Main

// The 代理 tab: region tabs, search, latency test and refresh above a three-column grid of node
// cards, or "暂无结果" when the displayed list is empty.
Item {
    id: tab
    objectName: "pcProxyTab"

    // The tab's model lives as long as the tab; none while the app's services are missing.
    property var model: HomeScreens.createProxyTab(tab)

    Item {
        id: header
        x: Scale.u(20)
        y: Scale.u(14)
        width: parent.width - Scale.u(40)
        height: Scale.u(32)
        visible: tab.model !== null

        Row {
            spacing: Scale.u(12)
            Repeater {
                model: ["全部", "东亚", "北美", "欧洲", "其他"]
                delegate: RegionTabButton {
                    objectName: "regionTab" + index
                    label: modelData
                    selected: tab.model !== null && tab.model.regionTab === index
                    onTap: tab.model.tapRegion(index)
                }
            }
        }
        Row {
            anchors.right: parent.right
            spacing: Scale.u(12)
            PcSearchBar {
                id: searchBar
                objectName: "searchBar"
                onKeyword: (text) => tab.model.searchKeyword(text)
                onCleared: tab.model.searchCleared()
            }
            PcLatencyTestButton {
                objectName: "latencyTestButton"
                icon: "pc_proxy_lighting_icon.png"
                iconSize: 16
                textSize: 14
                designWidth: 86
                designHeight: 32
                onTap: tab.model.latencyTest()
            }
            PcRefreshButton {
                objectName: "refreshButton"
                icon: "pc_proxy_refresh_icon.png"
                iconSize: 16
                textSize: 14
                designWidth: 86
                designHeight: 32
                onTap: tab.model.refresh()
            }
        }
    }

    GridView {
        id: grid
        objectName: "nodeGrid"
        x: Scale.u(20)
        y: header.y + header.height + Scale.u(24)
        width: parent.width - Scale.u(40) + Scale.u(16)
        height: parent.height - y - Scale.u(14)
        visible: tab.model !== null && !tab.model.empty
        clip: true
        model: tab.model ? tab.model.nodes : null
        cellWidth: width / 3
        cellHeight: (cellWidth - Scale.u(16)) / (68 / 19) + Scale.u(16)
        boundsBehavior: Flickable.StopAtBounds
        // Two rows beyond the view are made ahead, so their pictures are painted (off the UI
        // thread) before they scroll in.
        cacheBuffer: Math.ceil(cellHeight * 2)
        // A card that scrolls out is handed the next row instead of being made anew.
        reuseItems: true
        // A long list says so: the bar sits in the column gap right of the last cards.
        ScrollBar.vertical: ScrollBar {
            objectName: "nodeGridScrollBar"
            policy: grid.contentHeight > grid.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            width: Scale.u(8)
            padding: Scale.u(1)
            contentItem: Rectangle {
                implicitWidth: Scale.u(6)
                radius: width / 2
                color: Qt.rgba(1, 1, 1, parent.pressed ? 0.6 : 0.3)
            }
            // Thousands of rows would make the handle a speck.
            minimumSize: 0.08
            background: Rectangle {
                implicitWidth: Scale.u(6)
                radius: width / 2
                color: Qt.rgba(1, 1, 1, 0.06)
            }
        }
        delegate: PcNodeCard {
            width: grid.cellWidth - Scale.u(16)
            height: grid.cellHeight - Scale.u(16)
            name: model.name
            flagCode: model.flagCode
            latency: model.latency
            latencyColor: model.latencyColor
            speedIcon: model.speedIcon
            selected: model.selected
            onTap: tab.model.tapNode(index)
        }
    }

    Column {
        objectName: "noContent"
        anchors.centerIn: parent
        spacing: Scale.u(20)
        visible: tab.model !== null && tab.model.empty
        AssetImage {
            anchors.horizontalCenter: parent.horizontalCenter
            name: "pc_proxy_nocontent.png"
            designWidth: 160
        }
        AppText {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "暂无结果"
            size: 14
            color: Qt.rgba(1, 1, 1, 0.55)
        }
    }

    // A press anywhere else takes the keyboard focus from the open search field, so the bar
    // closes 300 ms later (nothing else here takes the focus); the press itself goes on to what
    // lies below.
    MouseArea {
        anchors.fill: parent
        z: 1
        enabled: searchBar.fieldShown
        onPressed: (mouse) => {
            if (!searchBar.contains(mapToItem(searchBar, mouse.x, mouse.y)))
                tab.forceActiveFocus()
            mouse.accepted = false
        }
    }
}
