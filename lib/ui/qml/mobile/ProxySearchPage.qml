import Vantorel.Ui.Native
import QtQuick
import QtQuick.Controls
import Vantorel.Ui
import Vantorel.Ui.Mobile

// The phone search page: back, the search box (focused at once) with its clear icon and "搜索",
// and the nodes of the all-regions list whose name holds the text (case-sensitive), each with its
// raw delay ("Timeout" when none). A tap on a row closes the page.
Rectangle {
    id: page
    objectName: "proxySearchPage"
    property var model: MobileScreens.createSearch(page)
    property bool clearing: false

    // The query field has the keyboard as soon as the page is on screen.
    StackView.onActivated: query.forceActiveFocus()
    Component.onCompleted: Qt.callLater(function() { query.forceActiveFocus() })

    color: "#F2F3F5"

    AssetImage {
        anchors.top: parent.top
        width: parent.width
        name: "images/tongyong_top_bg.png"
        designWidth: 750
    }

    Row {
        id: header
        x: Scale.u(30)
        height: Scale.u(120)
        spacing: Scale.u(20)
        Item {
            objectName: "searchBack"
            anchors.verticalCenter: parent.verticalCenter
            width: Scale.u(48); height: Scale.u(48)
            AssetImage { id: backImg; anchors.centerIn: parent; name: "images/proxy/back.png"; designWidth: 40 }
            AppText { anchors.centerIn: parent; visible: !backImg.held; text: "‹"; size: 56; color: "#1A1A1A" }
            MouseArea { anchors.fill: parent; onClicked: UiHost.popPage() }
        }
        Rectangle {
            anchors.verticalCenter: parent.verticalCenter
            width: Scale.u(622)
            height: Scale.u(76)
            radius: height / 2
            color: "#FFFFFF"
            border.width: Math.max(1, Scale.u(2))
            border.color: "#000000"
            AssetImage { id: lens; x: Scale.u(24); anchors.verticalCenter: parent.verticalCenter; name: "images/proxy/proxy_search_icon.png"; designWidth: 32 }
            TextField {
                id: query
                objectName: "searchField"
                anchors.left: lens.right
                anchors.leftMargin: Scale.u(12)
                anchors.right: clearIcon.left
                anchors.verticalCenter: parent.verticalCenter
                font.pixelSize: Scale.u(28)
                color: "#000000"
                background: null
                focus: true
                onTextChanged: if (page.model && !page.clearing) page.model.searchNodes(text)
            }
            Item {
                id: clearIcon
                objectName: "searchClear"
                anchors.right: go.left
                anchors.rightMargin: Scale.u(12)
                anchors.verticalCenter: parent.verticalCenter
                width: Scale.u(40); height: Scale.u(40)
                AssetImage { id: clearImg; anchors.centerIn: parent; name: "images/proxy/text_clear.png"; designWidth: 32 }
                AppText { anchors.centerIn: parent; visible: !clearImg.held; text: "×"; size: 36; color: "#999999" }
                // Empties the field without a new search: the results stay.
                MouseArea {
                    anchors.fill: parent
                    onClicked: {
                        page.clearing = true
                        query.text = ""
                        page.clearing = false
                    }
                }
            }
            Rectangle {
                id: go
                objectName: "searchGo"
                anchors.right: parent.right
                anchors.rightMargin: Scale.u(8)
                anchors.verticalCenter: parent.verticalCenter
                width: Scale.u(110); height: Scale.u(60)
                radius: height / 2
                color: "#FDD63A"
                AppText { anchors.centerIn: parent; text: "搜索"; size: 26; color: "#000000" }
                MouseArea { anchors.fill: parent; onClicked: if (page.model) page.model.searchNodes(query.text) }
            }
        }
    }

    ListView {
        id: list
        objectName: "resultList"
        anchors.top: header.bottom
        anchors.topMargin: Scale.u(16)
        anchors.bottom: parent.bottom
        width: parent.width
        visible: page.model !== null && !page.model.empty
        clip: true
        spacing: Scale.u(16)
        // Tiles that scroll out are reused for the rows that scroll in, not made anew.
        reuseItems: true
        model: page.model ? page.model.tiles : null
        delegate: NodeTile {
            x: Scale.u(30)
            name: model.name
            flag: model.flag
            latencyText: model.latencyText
            latencyClass: model.latencyClass
            signalImage: model.signal
            latencyColor: model.latencyColor
            selected: false
            onTap: UiHost.popPage()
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
