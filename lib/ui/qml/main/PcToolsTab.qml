import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// The 工具 tab: the account card (avatar, name, e-mail, "退出登录") and the settings rows, with the
// logout confirmation dialog.
Item {
    id: tab
    objectName: "pcToolsTab"

    // The context property, as the login page reads it: it lives as long as the screens.
    property var appState: appStateController
    readonly property bool loggedIn: appState !== null && appState.loggedIn
    property bool logoutDialogShown: false

    Column {
        anchors.horizontalCenter: parent.horizontalCenter
        y: Scale.u(14)
        spacing: Scale.u(20)

        // The account card.
        Rectangle {
            objectName: "accountCard"
            width: Scale.u(850)
            height: Scale.u(120)
            radius: Scale.u(16)
            color: Qt.rgba(1, 1, 1, 0.06)
            border.color: Qt.rgba(1, 1, 1, 0.08)
            border.width: 1
            clip: true

            // The card's background picture, across the whole card.
            AssetImage {
                anchors.centerIn: parent
                name: "pc_setting_logo_bg.png"
                designWidth: 850
            }
            Row {
                anchors.left: parent.left
                anchors.leftMargin: Scale.u(30)
                anchors.verticalCenter: parent.verticalCenter
                spacing: Scale.u(16)
                AssetImage {
                    objectName: "avatar"
                    anchors.verticalCenter: parent.verticalCenter
                    name: tab.loggedIn ? "pc_setting_logo.png" : "pc_setting_logo_gray.png"
                    designWidth: 64
                }
                Column {
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: Scale.u(6)
                    AppText {
                        objectName: "userName"
                        text: tab.loggedIn ? tab.appState.userName : "未登录"
                        size: 20
                        color: "#FFFFFF"
                    }
                    AppText {
                        objectName: "userEmail"
                        text: tab.loggedIn ? tab.appState.userEmail : ""
                        size: 14
                        color: Qt.rgba(1, 1, 1, 0.45)
                    }
                }
            }
            Rectangle {
                objectName: "logoutButton"
                anchors.right: parent.right
                anchors.rightMargin: Scale.u(30)
                anchors.verticalCenter: parent.verticalCenter
                width: Scale.u(110)
                height: Scale.u(36)
                radius: height / 2
                color: "transparent"
                border.color: Qt.rgba(1, 1, 1, 0.6)
                border.width: 1
                AppText {
                    anchors.centerIn: parent
                    text: "退出登录"
                    size: 14
                    color: "#FFFFFF"
                }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: tab.logoutDialogShown = true
                }
            }
        }

        // The settings rows.
        Rectangle {
            width: Scale.u(850)
            height: rows.implicitHeight + Scale.u(40)
            radius: Scale.u(16)
            color: Qt.rgba(1, 1, 1, 0.06)
            border.color: Qt.rgba(1, 1, 1, 0.08)
            border.width: 1

            Column {
                id: rows
                x: Scale.u(20)
                y: Scale.u(20)
                width: parent.width - Scale.u(40)
                spacing: Scale.u(12)
                AppText {
                    text: "关于 Vantorel"
                    size: 16
                    color: "#FFFFFF"
                }
                SettingsRow {
                    objectName: "rowTerms"
                    width: parent.width
                    icon: "pc_setting_fuwu.png"
                    title: "服务条款"
                    onTap: documentDialog.open("服务条款", "tos.md")
                }
                SettingsRow {
                    objectName: "rowPrivacy"
                    width: parent.width
                    icon: "pc_setting_yinsi.png"
                    title: "隐私政策"
                    onTap: documentDialog.open("隐私政策", "privacy.md")
                }
                SettingsRow {
                    objectName: "rowUpdate"
                    width: parent.width
                    icon: "pc_setting_version.png"
                    title: "检查更新"
                    value: tab.appState !== null ? tab.appState.versionText : ""
                    onTap: accountFlows.checkForUpdate()
                }
                SettingsRow {
                    objectName: "rowWebSite"
                    width: parent.width
                    icon: "pc_setting_website.png"
                    title: "官方网站"
                    onTap: accountFlows.openWebSite()
                }
            }
        }
    }

    // The logout dialog ("logout_dialog"): a tap on the mask does not close it.
    Rectangle {
        objectName: "logoutDialog"
        parent: tab.Window.contentItem ? tab.Window.contentItem : tab
        anchors.fill: parent
        visible: tab.logoutDialogShown
        color: Qt.rgba(0, 0, 0, 0.38)
        z: 40
        MouseArea { anchors.fill: parent }

        Rectangle {
            anchors.centerIn: parent
            width: Scale.u(340)
            height: Scale.u(160)
            radius: Scale.u(12)
            color: "#1E2638"
            border.color: Qt.rgba(1, 1, 1, 0.15)
            border.width: 1
            AppText {
                anchors.horizontalCenter: parent.horizontalCenter
                y: Scale.u(36)
                text: "是否确认退出登录？"
                size: 16
                color: "#FFFFFF"
            }
            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                anchors.bottom: parent.bottom
                anchors.bottomMargin: Scale.u(24)
                spacing: Scale.u(20)
                Rectangle {
                    objectName: "logoutCancel"
                    width: Scale.u(120); height: Scale.u(38); radius: height / 2
                    color: "transparent"; border.color: Qt.rgba(1, 1, 1, 0.5); border.width: 1
                    AppText { anchors.centerIn: parent; text: "取消"; size: 14; color: "#FFFFFF" }
                    MouseArea { anchors.fill: parent; onClicked: tab.logoutDialogShown = false }
                }
                Rectangle {
                    objectName: "logoutConfirm"
                    width: Scale.u(120); height: Scale.u(38); radius: height / 2
                    gradient: Gradient {
                        GradientStop { position: 0; color: "#FFE063" }
                        GradientStop { position: 1; color: "#FDD63A" }
                    }
                    AppText { anchors.centerIn: parent; text: "确认退出"; size: 14; color: "#1A1A1A" }
                    MouseArea {
                        anchors.fill: parent
                        onClicked: {
                            // Closed before the login page replaces this one.
                            tab.logoutDialogShown = false
                            accountFlows.logout()
                        }
                    }
                }
            }
        }
    }
}
