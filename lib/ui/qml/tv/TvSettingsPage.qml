import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// The TV settings page ("工具"): the account card with "退出登录" while signed in, and the rows
// for the terms, the privacy policy, the version and the web site.
Item {
    id: tab
    objectName: "tvSettingsPage"
    signal logoutRequested()
    signal openPage(string file)

    property var appState: typeof appStateController !== "undefined" ? appStateController : null
    readonly property bool loggedIn: appState !== null && appState.loggedIn

    function openWebSite() {
        if (typeof accountFlows !== "undefined" && accountFlows.openWebSite !== undefined) accountFlows.openWebSite()
        else UiHost.showToast("openWebSite is not built yet")
    }

    Rectangle {
        objectName: "tvAccountCard"
        x: Scale.u(60)
        y: Scale.u(10)
        width: parent.width - Scale.u(120)
        height: Scale.u(150)
        radius: Scale.u(16)
        color: Qt.rgba(0.12, 0.15, 0.22, 0.85)
        Row {
            x: Scale.u(36)
            anchors.verticalCenter: parent.verticalCenter
            spacing: Scale.u(20)
            AssetImage {
                id: avatar
                anchors.verticalCenter: parent.verticalCenter
                name: "images/tv/tv_setting_logo.png"
                designWidth: 80
            }
            Rectangle {
                anchors.verticalCenter: parent.verticalCenter
                visible: !avatar.held
                width: Scale.u(80); height: width
                radius: width / 2
                color: "#FDD63A"
            }
            Column {
                anchors.verticalCenter: parent.verticalCenter
                spacing: Scale.u(8)
                AppText {
                    objectName: "tvUserName"
                    text: tab.loggedIn ? tab.appState.userName : "未登录"
                    size: 24
                    weight: Font.Bold
                    color: "white"
                }
                AppText {
                    objectName: "tvUserEmail"
                    text: tab.loggedIn ? tab.appState.userEmail : "Vantorel"
                    size: 18
                    color: Qt.rgba(1, 1, 1, 0.35)
                }
            }
        }
        TvFocusable {
            objectName: "tvLogoutButton"
            anchors.right: parent.right
            anchors.rightMargin: Scale.u(36)
            anchors.verticalCenter: parent.verticalCenter
            visible: tab.loggedIn
            cornerRadius: 100
            onSelected: tab.logoutRequested()
            Rectangle {
                width: Scale.u(160); height: Scale.u(52)
                radius: height / 2
                color: Qt.rgba(1, 1, 1, 0.95)
                AppText { anchors.centerIn: parent; text: "退出登录"; size: 20; color: Qt.rgba(0, 0, 0, 0.85) }
                MouseArea { anchors.fill: parent; onClicked: tab.logoutRequested() }
            }
        }
    }

    Grid {
        x: Scale.u(60)
        y: Scale.u(190)
        columns: 2
        columnSpacing: Scale.u(24)
        rowSpacing: Scale.u(24)
        Repeater {
            model: [
                { objectName: "tvRowTerms", icon: "images/tv/tv_setting_service.png", title: "服务条款", action: "terms" },
                { objectName: "tvRowPrivacy", icon: "images/tv/tv_setting_private.png", title: "隐私政策", action: "privacy" },
                { objectName: "tvRowVersion", icon: "images/tv/tv_setting_version.png", title: "检查更新", action: "" },
                { objectName: "tvRowWebsite", icon: "images/tv/tv_setting_website.png", title: "官方网站", action: "website" }
            ]
            delegate: TvFocusable {
                id: row
                objectName: modelData.objectName
                cornerRadius: 12
                function run() {
                    if (modelData.action === "terms") tab.openPage("TvTermsPage.qml")
                    else if (modelData.action === "privacy") tab.openPage("TvPrivacyPage.qml")
                    else if (modelData.action === "website") tab.openWebSite()
                }
                onSelected: row.run()
                Rectangle {
                    width: Scale.u(560); height: Scale.u(96)
                    radius: Scale.u(12)
                    color: Qt.rgba(0.12, 0.15, 0.22, 0.85)
                    Row {
                        x: Scale.u(28)
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: Scale.u(14)
                        AssetImage { anchors.verticalCenter: parent.verticalCenter; name: modelData.icon; designWidth: 32 }
                        AppText { anchors.verticalCenter: parent.verticalCenter; text: modelData.title; size: 22; color: "white" }
                    }
                    Row {
                        anchors.right: parent.right
                        anchors.rightMargin: Scale.u(28)
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: Scale.u(10)
                        AppText {
                            objectName: "tvVersionText"
                            anchors.verticalCenter: parent.verticalCenter
                            visible: modelData.action === "" 
                            text: "v" + (tab.appState ? tab.appState.versionText : "")
                            size: 20
                            color: Qt.rgba(1, 1, 1, 0.55)
                        }
                        AssetImage {
                            id: arrow
                            anchors.verticalCenter: parent.verticalCenter
                            name: "images/tv/tv_setting_next.png"
                            designWidth: 20
                        }
                        AppText {
                            anchors.verticalCenter: parent.verticalCenter
                            visible: !arrow.held
                            text: "›"
                            size: 30
                            color: Qt.rgba(1, 1, 1, 0.55)
                        }
                    }
                    // The version row has no tap handler.
                    MouseArea { anchors.fill: parent; enabled: modelData.action !== ""; onClicked: row.run() }
                }
            }
        }
    }
}
