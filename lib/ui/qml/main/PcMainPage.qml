import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui
import Vantorel.Ui.Main

// The signed-in user's page: the side bar with the logo, the word mark and the three tab
// buttons, the top strip (the window's drag handle) and the page area with the three tabs.
PcWindowBackground {
    id: page
    objectName: "pcMainPage"

    property int selectedTab: 0

    // Tab i slides in over 300 ms on the "ease" curve; its button is selected at once.
    function switchTab(i) {
        if (i < 0 || i > 2) return
        selectedTab = i
    }

    Row {
        anchors.fill: parent

        // The side bar: a press anywhere on it (outside the buttons) moves the window.
        Rectangle {
            id: sideBar
            objectName: "sideBar"
            width: Scale.u(110)
            height: parent.height
            color: Qt.rgba(0.02, 0.05, 0.14, 0.55)

            MouseArea {
                anchors.fill: parent
                onPressed: UiHost.startWindowDrag()
            }

            Column {
                anchors.horizontalCenter: parent.horizontalCenter
                y: Scale.u(40)
                spacing: Scale.u(12)

                AssetImage {
                    anchors.horizontalCenter: parent.horizontalCenter
                    name: "pc_logo.png"
                    designWidth: 56
                }
                AssetImage {
                    anchors.horizontalCenter: parent.horizontalCenter
                    name: "pc_vantorel.png"
                    designWidth: 86
                }
                Item { width: 1; height: Scale.u(28) }

                Repeater {
                    model: [
                        { label: "首页", icon: "pc_tab_home.png", selectedIcon: "pc_tab_home_selected.png" },
                        { label: "代理", icon: "pc_tab_proxy.png", selectedIcon: "pc_tab_proxy_selected.png" },
                        { label: "工具", icon: "pc_tab_setting.png", selectedIcon: "pc_tab_setting_selected.png" }
                    ]
                    delegate: PcSideTabButton {
                        anchors.horizontalCenter: parent.horizontalCenter
                        objectName: "tabButton" + index
                        label: modelData.label
                        icon: modelData.icon
                        selectedIcon: modelData.selectedIcon
                        selected: page.selectedTab === index
                        onTap: page.switchTab(index)
                    }
                }
            }
        }

        Column {
            width: parent.width - sideBar.width
            height: parent.height

            // The top strip: the window's drag handle, with the app's own buttons when frameless.
            Item {
                objectName: "topStrip"
                width: parent.width
                height: Scale.u(46)
                MouseArea {
                    anchors.fill: parent
                    onPressed: UiHost.startWindowDrag()
                }
                PcWindowButtons {
                    anchors.right: parent.right
                    anchors.rightMargin: Scale.u(14)
                    anchors.verticalCenter: parent.verticalCenter
                }
            }

            // The page area: the three tabs side by side, the selected one slid into view.
            Item {
                id: pageArea
                objectName: "pageArea"
                width: Scale.u(890)
                height: parent.height - Scale.u(46)
                clip: true

                Row {
                    id: pages
                    x: -page.selectedTab * pageArea.width
                    height: parent.height

                    Behavior on x {
                        NumberAnimation {
                            duration: 300
                            easing.type: Easing.Bezier
                            easing.bezierCurve: [0.25, 0.1, 0.25, 1.0, 1.0, 1.0]
                        }
                    }

                    PcHomeTab {
                        width: pageArea.width
                        height: pageArea.height
                        onSwitchNode: page.switchTab(1)
                    }
                    // The other two tabs are made after the first frame (or when chosen before
                    // it), so the first frame waits only for the home tab; once made they stay.
                    Loader {
                        objectName: "pcProxyTabLoader"
                        width: pageArea.width
                        height: pageArea.height
                        // Made for good once wanted (a tab left again keeps its state).
                        readonly property bool wanted: UiHost.firstFrameShown || page.selectedTab === 1
                        onWantedChanged: if (wanted) active = true
                        Component.onCompleted: if (wanted) active = true
                        active: false
                        sourceComponent: Component {
                            PcProxyTab {}
                        }
                    }
                    Loader {
                        objectName: "pcToolsTabLoader"
                        width: pageArea.width
                        height: pageArea.height
                        // Made for good once wanted (a tab left again keeps its state).
                        readonly property bool wanted: UiHost.firstFrameShown || page.selectedTab === 2
                        onWantedChanged: if (wanted) active = true
                        Component.onCompleted: if (wanted) active = true
                        active: false
                        sourceComponent: Component {
                            PcToolsTab {}
                        }
                    }
                }
            }
        }
    }
}
