import Vantorel.Ui.Native
import QtQuick
import QtQuick.Controls
import Vantorel.Ui
import Vantorel.Ui.Main

// The TV layout's main page: the header (logo, the current tab's title, three tab buttons) over
// the paged view of the home tab, the node list and the settings page; the logout dialog over it.
TvPageKeys {
    id: page
    objectName: "tvMainPage"

    property int currentTab: 0
    property string title: "首页"
    property bool logoutShown: false

    // A tab button's press: the page slides in over 300 ms on the ease curve.
    function switchTab(i) {
        if (i < 0 || i > 2 || i === currentTab) return
        currentTab = i
        UiHost.print("监听到index的变化：" + i)
        title = i === 1 ? "代理" : i === 2 ? "工具" : "首页"
    }
    // "切换节点": the node list, with the remote's focus on its tab button.
    function switchNode() {
        switchTab(1)
        proxyTabButton.forceActiveFocus()
    }
    // A page on top of this one (the documents); back comes back to the wrapper that opened it.
    property Item openedFrom: null
    // The wrapper the logout dialog was opened from gets the focus back when it is cancelled.
    property Item dialogOpenedFrom: null
    function openPage(file) {
        openedFrom = Window.activeFocusItem
        page.StackView.view.push(Qt.resolvedUrl(file))
    }
    StackView.onActivated: if (openedFrom) openedFrom.forceActiveFocus()

    TvPageFrame {
        id: frame

        // ---- header
        Item {
            id: header
            x: Scale.u(60)
            width: parent.width - Scale.u(120)
            height: Scale.u(100)
            Row {
                anchors.verticalCenter: parent.verticalCenter
                spacing: Scale.u(16)
                AssetImage {
                    id: logo
                    anchors.verticalCenter: parent.verticalCenter
                    name: "images/tv/tv_home_logo.png"
                    designWidth: 120
                }
                AppText {
                    anchors.verticalCenter: parent.verticalCenter
                    visible: !logo.held
                    text: "Vantorel"
                    size: 26
                    weight: Font.Bold
                    color: "#FDD63A"
                }
                AssetImage {
                    id: line
                    anchors.verticalCenter: parent.verticalCenter
                    name: "images/tv/tv_home_logo_line.png"
                    designWidth: 2
                }
                Rectangle {
                    anchors.verticalCenter: parent.verticalCenter
                    visible: !line.held
                    width: Scale.u(2); height: Scale.u(24)
                    color: Qt.rgba(1, 1, 1, 0.3)
                }
                AppText {
                    objectName: "tvTitle"
                    anchors.verticalCenter: parent.verticalCenter
                    text: page.title
                    size: 24
                    weight: Font.Medium
                    color: "white"
                }
            }
            Row {
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                spacing: Scale.u(20)
                TvTabButton {
                    objectName: "tvTabHome"
                    label: "首页"
                    yellowImage: "images/tv/tv_tab_home_yellow.png"
                    grayImage: "images/tv/tv_tab_home_gray.png"
                    current: page.currentTab === 0
                    autofocus: true
                    onChosen: page.switchTab(0)
                }
                TvTabButton {
                    id: proxyTabButton
                    objectName: "tvTabProxy"
                    label: "代理"
                    yellowImage: "images/tv/tv_tab_proxy_yellow.png"
                    grayImage: "images/tv/tv_tab_proxy_gray.png"
                    current: page.currentTab === 1
                    onChosen: page.switchTab(1)
                }
                TvTabButton {
                    objectName: "tvTabSettings"
                    label: "工具"
                    yellowImage: "images/tv/tv_tab_setting_yellow.png"
                    grayImage: "images/tv/tv_tab_setting_gray.png"
                    current: page.currentTab === 2
                    onChosen: page.switchTab(2)
                }
            }
        }

        // ---- the three pages, side by side; the current one slid into view
        Item {
            id: pageArea
            objectName: "tvPageArea"
            y: header.height
            width: parent.width
            height: parent.height - header.height
            clip: true
            Row {
                x: -page.currentTab * pageArea.width
                height: parent.height
                Behavior on x {
                    NumberAnimation {
                        duration: 300
                        easing.type: Easing.Bezier
                        easing.bezierCurve: [0.25, 0.1, 0.25, 1.0, 1.0, 1.0]
                    }
                }
                TvHomeTab {
                    width: pageArea.width
                    height: pageArea.height
                    onSwitchNode: page.switchNode()
                }
                // The other two tabs are made after the first frame (or when chosen before it),
                // so the first frame waits only for the home tab; once made they stay.
                Loader {
                    objectName: "tvProxyPageLoader"
                    width: pageArea.width
                    height: pageArea.height
                    // Made for good once wanted (a tab left again keeps its state).
                    readonly property bool wanted: UiHost.firstFrameShown || page.currentTab === 1
                    onWantedChanged: if (wanted) active = true
                    Component.onCompleted: if (wanted) active = true
                    active: false
                    sourceComponent: Component {
                        TvProxyPage {}
                    }
                }
                Loader {
                    objectName: "tvSettingsPageLoader"
                    width: pageArea.width
                    height: pageArea.height
                    // Made for good once wanted (a tab left again keeps its state).
                    readonly property bool wanted: UiHost.firstFrameShown || page.currentTab === 2
                    onWantedChanged: if (wanted) active = true
                    Component.onCompleted: if (wanted) active = true
                    active: false
                    sourceComponent: Component {
                        TvSettingsPage {
                            onLogoutRequested: {
                                page.dialogOpenedFrom = page.Window.activeFocusItem
                                page.logoutShown = true
                            }
                            onOpenPage: (file) => page.openPage(file)
                        }
                    }
                }
            }
        }
    }

    // ---- the logout dialog ("logout_dialog"): made when shown, so its confirm button takes the
    // focus 1 s after it opens
    Loader {
        objectName: "tvLogoutDialogLoader"
        anchors.fill: parent
        active: page.logoutShown
        sourceComponent: TvLogoutDialog {
            onCancel: {
                page.logoutShown = false
                if (page.dialogOpenedFrom) page.dialogOpenedFrom.forceActiveFocus()
            }
            onConfirm: {
                // The dialog goes before the page is replaced.
                page.logoutShown = false
                if (typeof accountFlows !== "undefined" && accountFlows.logout !== undefined) accountFlows.logout()
                else UiHost.showToast("logout is not built yet")
            }
        }
        onLoaded: item.forceActiveFocus()
    }
}
