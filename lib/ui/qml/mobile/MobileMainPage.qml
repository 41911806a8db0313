import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui
import Vantorel.Ui.Mobile

// The phone/tablet main page: the three tab pages kept alive in one stack (only the current one
// shown) and the bottom tab bar "首页", "代理", "工具". Its start runs initMobileMain.
Rectangle {
    id: page
    objectName: "mobileMainPage"
    property int currentIndex: 0

    color: "#F2F3F5"

    Component.onCompleted: MobileScreens.initMobileMain()

    Item {
        id: body
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: tabBar.top

        // The home page comes first: it registers the controllers the other two find.
        MobileHomePage {
            anchors.fill: parent
            visible: page.currentIndex === 0
            onSwitchNode: page.currentIndex = 1
        }
        // The other two are made after the first frame (or when chosen before it), so the first
        // frame waits only for the home page; once made they stay.
        Loader {
            objectName: "mobileProxiesPageLoader"
            anchors.fill: parent
            visible: page.currentIndex === 1
            // Made for good once wanted (a tab left again keeps its state).
            readonly property bool wanted: UiHost.firstFrameShown || page.currentIndex === 1
            onWantedChanged: if (wanted) active = true
            Component.onCompleted: if (wanted) active = true
            active: false
            sourceComponent: Component {
                MobileProxiesPage {}
            }
        }
        Loader {
            objectName: "mobileToolsPageLoader"
            anchors.fill: parent
            visible: page.currentIndex === 2
            // Made for good once wanted (a tab left again keeps its state).
            readonly property bool wanted: UiHost.firstFrameShown || page.currentIndex === 2
            onWantedChanged: if (wanted) active = true
            Component.onCompleted: if (wanted) active = true
            active: false
            sourceComponent: Component {
                MobileToolsPage {}
            }
        }
    }

    Rectangle {
        id: tabBar
        objectName: "tabBar"
        anchors.bottom: parent.bottom
        width: parent.width
        height: Scale.u(120)
        color: "#FFFFFF"

        Row {
            anchors.fill: parent
            Repeater {
                model: [
                    { label: "首页", icon: "images/home/tab_home_gray.png", selectedIcon: "images/home/tab_home_blue.png" },
                    { label: "代理", icon: "images/home/tab_net_gray.png", selectedIcon: "images/home/tab_net_blue.png" },
                    { label: "工具", icon: "images/home/tab_set_gray.png", selectedIcon: "images/home/tab_set_blue.png" }
                ]
                delegate: Item {
                    objectName: "tabItem" + index
                    readonly property bool selected: page.currentIndex === index
                    width: tabBar.width / 3
                    height: tabBar.height
                    Column {
                        anchors.centerIn: parent
                        spacing: Scale.u(6)
                        AssetImage {
                            id: tabIcon
                            anchors.horizontalCenter: parent.horizontalCenter
                            name: parent.parent.selected ? modelData.selectedIcon : modelData.icon
                            designWidth: 48
                        }
                        // Drawn when the pictures are not held.
                        Rectangle {
                            anchors.horizontalCenter: parent.horizontalCenter
                            visible: !tabIcon.held
                            width: Scale.u(40); height: Scale.u(40); radius: Scale.u(10)
                            color: parent.parent.selected ? "#2F6BFF" : "#B8BCC4"
                        }
                        AppText {
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: modelData.label
                            size: 22
                            weight: Font.Bold
                            color: parent.parent.selected ? "#2F6BFF" : "#999999"
                        }
                    }
                    MouseArea { anchors.fill: parent; onClicked: page.currentIndex = index }
                }
            }
        }
    }
}
