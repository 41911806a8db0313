import Vantorel.Ui.Native
import QtQuick
import QtQuick.Controls
import Vantorel.Ui

// The login window: a title bar that moves the window, the background picture, the login page
// and the registration page side by side (switched only by the links, animated), the version.
Item {
    id: page
    objectName: "pcLoginPage"

    PcWindowBackground {
        anchors.fill: parent

        // The title bar: the system draws the buttons; a press here moves the window.
        MouseArea {
            objectName: "loginTitleBar"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            height: Scale.u(46)
            onPressed: UiHost.startWindowDrag()

            PcWindowButtons {
                anchors.right: parent.right
                anchors.rightMargin: Scale.u(14)
                anchors.verticalCenter: parent.verticalCenter
            }
        }

        SwipeView {
            id: pages
            objectName: "loginPages"
            interactive: false
            clip: true
            width: Scale.u(430)
            height: Scale.u(532)
            anchors.horizontalCenter: parent.horizontalCenter
            y: Scale.u(46) + (parent.height - Scale.u(46) - height) / 2 - Scale.u(12)
            onCurrentIndexChanged: UiHost.print("监听到index的变化：" + currentIndex)

            PcLoginForm {
                onShowRegister: pages.currentIndex = 1
            }
            PcRegisterForm {
                onBack: pages.currentIndex = 0
            }
        }

        AppText {
            objectName: "versionText"
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.bottom: parent.bottom
            anchors.bottomMargin: Scale.u(18)
            text: appStateController && appStateController.versionText !== ""
                  ? "v" + appStateController.versionText : ""
            color: "white"
            size: 16
        }
    }
}
