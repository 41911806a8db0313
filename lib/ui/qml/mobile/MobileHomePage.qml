import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui
import Vantorel.Ui.Mobile

// The home tab of the phone/tablet main page: the logo and the scan button, the mode switch, the
// connect circle, the node card and the plan card, over a light grey page.
Rectangle {
    id: page
    objectName: "mobileHomePage"
    signal switchNode()

    // Registers the home controller and the region tab holder when none is registered.
    property var model: MobileScreens.createHome(page)

    color: "#F2F3F5"

    AssetImage {
        anchors.top: parent.top
        width: parent.width
        name: "images/home/home_top_background.png"
        designWidth: 750
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.height + Scale.u(40)
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Column {
            id: column
            width: parent.width
            spacing: Scale.u(24)

            Item {
                width: parent.width
                height: Scale.u(120)
                Row {
                    x: Scale.u(30)
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: Scale.u(12)
                    AssetImage { anchors.verticalCenter: parent.verticalCenter; name: "images/home/home_logo.png"; designWidth: 64 }
                    AppText {
                        anchors.verticalCenter: parent.verticalCenter
                        visible: !UiHost.hasAsset("images/home/home_logo.png")
                        text: "Vantorel"
                        size: 36
                        weight: Font.Bold
                        color: "#1A1A1A"
                    }
                }
                Item {
                    objectName: "scanButton"
                    anchors.right: parent.right
                    anchors.rightMargin: Scale.u(30)
                    anchors.verticalCenter: parent.verticalCenter
                    width: Scale.u(56)
                    height: Scale.u(56)
                    AssetImage { id: scanIcon; anchors.centerIn: parent; name: "images/home/home_scan.png"; designWidth: 48 }
                    // Drawn when the picture is not held: a scan frame.
                    Rectangle {
                        anchors.centerIn: parent
                        visible: !scanIcon.held
                        width: Scale.u(40); height: width
                        color: "transparent"
                        border.width: Scale.u(4)
                        border.color: "#1A1A1A"
                        radius: Scale.u(6)
                        Rectangle { anchors.centerIn: parent; width: parent.width - Scale.u(12); height: Scale.u(4); color: "#1A1A1A" }
                    }
                    MouseArea { anchors.fill: parent; onClicked: UiHost.pushPage("QrScanPage") }
                }
            }

            ModeToggle {
                anchors.horizontalCenter: parent.horizontalCenter
                onChanged: function(option) { if (page.model) page.model.onModeSelected(option) }
            }

            ConnectButton {
                anchors.horizontalCenter: parent.horizontalCenter
                status: page.model ? page.model.connectStatus : 0
                on: page.model ? page.model.on : false
                onTap: if (page.model) page.model.onConnectTap()
            }

            NodeInfoCard {
                anchors.horizontalCenter: parent.horizontalCenter
                model: page.model
                onSwitchNode: page.switchNode()
            }

            PlanInfoCard {
                anchors.horizontalCenter: parent.horizontalCenter
            }
        }
    }
}
