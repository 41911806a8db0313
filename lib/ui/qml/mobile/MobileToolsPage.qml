import Vantorel.Ui.Native
import QtQuick
import QtQuick.Controls
import Vantorel.Ui
import Vantorel.Ui.Mobile

// The tools tab of the phone/tablet main page: "工具" with "退出登录" while signed in, the user
// card, and the rows: notifications switch, terms, privacy, update check, web site. Everything it
// shows comes from the AppStateController.
Rectangle {
    id: page
    objectName: "mobileToolsPage"
    property var appState: typeof appStateController !== "undefined" ? appStateController : null
    readonly property bool loggedIn: appState !== null && appState.loggedIn

    color: "#F2F3F5"

    component ToolRow: Item {
        id: row
        property string icon
        property string title
        property string note
        property string value
        property bool arrow: true
        signal tap()
        width: parent ? parent.width : 0
        height: Scale.u(note === "" ? 110 : 130)
        AssetImage { id: ic; x: Scale.u(30); anchors.verticalCenter: parent.verticalCenter; name: row.icon; designWidth: 44 }
        Column {
            anchors.left: parent.left
            anchors.leftMargin: Scale.u(ic.held ? 94 : 30)
            anchors.verticalCenter: parent.verticalCenter
            spacing: Scale.u(6)
            AppText { text: row.title; size: 28; color: "#1A1A1A" }
            AppText { visible: row.note !== ""; text: row.note; size: 22; color: "#999999" }
        }
        Row {
            anchors.right: parent.right
            anchors.rightMargin: Scale.u(30)
            anchors.verticalCenter: parent.verticalCenter
            spacing: Scale.u(10)
            AppText { objectName: "rowValue"; anchors.verticalCenter: parent.verticalCenter; visible: row.value !== ""; text: row.value; size: 24; color: "#999999" }
            AssetImage { id: arrowImg; anchors.verticalCenter: parent.verticalCenter; visible: row.arrow; name: "images/setting/setting_next.png"; designWidth: 24 }
            AppText { anchors.verticalCenter: parent.verticalCenter; visible: row.arrow && !arrowImg.held; text: "›"; size: 36; color: "#BBBBBB" }
        }
        MouseArea { anchors.fill: parent; onClicked: row.tap() }
    }
    component Line: Rectangle { x: Scale.u(30); width: parent.width - Scale.u(60); height: Math.max(1, Scale.u(1)); color: "#EEEEEE" }

    AssetImage {
        anchors.top: parent.top
        width: parent.width
        name: "images/tongyong_top_bg.png"
        designWidth: 750
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.height + Scale.u(40)
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Column {
            id: column
            x: Scale.u(30)
            width: parent.width - Scale.u(60)
            spacing: Scale.u(30)

            Item {
                width: parent.width
                height: Scale.u(120)
                AppText {
                    anchors.verticalCenter: parent.verticalCenter
                    text: "工具"
                    size: 40
                    weight: Font.Bold
                    color: "#1A1A1A"
                }
                AppText {
                    objectName: "logoutText"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    visible: page.loggedIn
                    text: "退出登录"
                    size: 28
                    color: "#1A1A1A"
                    MouseArea { anchors.fill: parent; onClicked: MobileScreens.logout() }
                }
            }

            Rectangle {
                objectName: "userCard"
                width: parent.width
                height: Scale.u(200)
                radius: Scale.u(24)
                color: "#FFFFFF"
                clip: true
                AssetImage {
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    name: "images/setting/setting_half_logo.png"
                    designWidth: 200
                }
                AssetImage {
                    id: avatar
                    x: Scale.u(30)
                    anchors.verticalCenter: parent.verticalCenter
                    name: page.loggedIn ? "images/setting/login_header.png" : "images/setting/unlogin_header.png"
                    designWidth: 110
                }
                Rectangle {
                    x: Scale.u(30)
                    anchors.verticalCenter: parent.verticalCenter
                    visible: !avatar.held
                    width: Scale.u(110); height: width; radius: width / 2
                    color: page.loggedIn ? "#FDD63A" : "#DDDDDD"
                }
                Column {
                    x: Scale.u(164)
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - x - Scale.u(200)
                    spacing: Scale.u(10)
                    AppText {
                        objectName: "userName"
                        width: parent.width
                        elide: Text.ElideRight
                        text: page.loggedIn ? page.appState.userName : "Vantorel"
                        size: 32
                        weight: Font.Bold
                        color: "#1A1A1A"
                    }
                    AppText {
                        objectName: "userEmail"
                        width: parent.width
                        elide: Text.ElideRight
                        text: page.loggedIn ? page.appState.userEmail : "未登录"
                        size: 24
                        color: "#999999"
                    }
                }
                Rectangle {
                    objectName: "loginNow"
                    anchors.right: parent.right
                    anchors.rightMargin: Scale.u(30)
                    anchors.verticalCenter: parent.verticalCenter
                    visible: !page.loggedIn
                    width: loginNowLabel.implicitWidth + Scale.u(40)
                    height: Scale.u(60)
                    radius: height / 2
                    color: "#FDD63A"
                    AppText { id: loginNowLabel; anchors.centerIn: parent; text: "立即登录"; size: 24; color: "#000000" }
                }
            }

            Rectangle {
                width: parent.width
                height: rows.height
                radius: Scale.u(24)
                color: "#FFFFFF"
                Column {
                    id: rows
                    width: parent.width
                    ToolRow {
                        objectName: "rowNotifications"
                        icon: "images/setting/setting_tongzhi.png"
                        title: "常驻通知栏"
                        note: "开启后可以防止系统误杀后台"
                        arrow: false
                        Switch {
                            id: notifySwitch
                            objectName: "notificationSwitch"
                            anchors.right: parent.right
                            anchors.rightMargin: Scale.u(30)
                            anchors.verticalCenter: parent.verticalCenter
                            checked: page.appState !== null && page.appState.notificationsEnabled
                            // The switch shows the flag; a change only opens the settings.
                            onToggled: {
                                MobileScreens.openNotificationSettings()
                                checked = Qt.binding(function() { return page.appState !== null && page.appState.notificationsEnabled })
                            }
                        }
                    }
                    Line {}
                    ToolRow {
                        objectName: "rowTerms"
                        icon: "images/setting/setting_fuwu.png"
                        title: "服务条款"
                        onTap: UiHost.pushPage("MobileTermsPage")
                    }
                    Line {}
                    ToolRow {
                        objectName: "rowPrivacy"
                        icon: "images/setting/setting_yinsi.png"
                        title: "隐私政策"
                        onTap: UiHost.pushPage("MobilePrivacyPage")
                    }
                    Line {}
                    ToolRow {
                        objectName: "rowUpdate"
                        icon: "images/setting/setting_update.png"
                        title: "检查更新"
                        value: "v" + (page.appState !== null ? page.appState.versionText : "")
                        onTap: MobileScreens.checkForUpdate()
                    }
                    Line {}
                    ToolRow {
                        objectName: "rowWeb"
                        icon: "images/setting/setting_web.png"
                        title: "官方网站"
                        onTap: MobileScreens.openWebSite()
                    }
                }
            }
        }
    }
}
