import Vantorel.Ui.Native
import QtQuick
import QtQuick.Controls
import Vantorel.Ui

// The TV login page: the QR panel on the left, on the right the user-name and password cards and
// the login button (its look by TvButtonStatus), all worked with the remote. The select key on a
// card hands the focus to its text field 100 ms later.
TvPageKeys {
    id: page
    objectName: "tvLoginPage"

    property var controller: loginPage.controller
    // "normal", "active", "focus" or "selected".
    property string buttonStatus: "normal"

    Component.onCompleted: loginPage.attachForm()
    Component.onDestruction: loginPage.detachForm()

    function fieldsChanged() {
        buttonStatus = TvScreens.loginButtonStatus(emailField.text, passwordField.text)
    }

    TvPageFrame {
        Row {
            anchors.centerIn: parent
            spacing: Scale.u(120)

            TvQrLoginPanel {
                anchors.verticalCenter: parent.verticalCenter
                qrContent: loginPage.qrContent
                expired: loginPage.qrExpired
                scanned: loginPage.qrScanned
                validityMinutes: loginPage.qrValidityMinutes
                onRefresh: loginPage.refreshQr()
            }

            Column {
                anchors.verticalCenter: parent.verticalCenter
                spacing: Scale.u(24)

                AppText {
                    text: "欢迎登录"
                    size: 32
                    weight: Font.Bold
                    color: "white"
                }

                TvFocusable {
                    id: emailCard
                    objectName: "tvEmailCard"
                    cornerRadius: 12
                    onSelected: {
                        page.forceActiveFocus()
                        emailHandOver.start()
                    }
                    Timer { id: emailHandOver; interval: 100; onTriggered: emailField.forceActiveFocus() }
                    Rectangle {
                        width: Scale.u(440); height: Scale.u(68)
                        radius: Scale.u(12)
                        color: Qt.rgba(1, 1, 1, 0.1)
                        AssetImage {
                            id: accountIcon
                            x: Scale.u(20)
                            anchors.verticalCenter: parent.verticalCenter
                            name: "images/tv/tv_login_account.png"
                            designWidth: 28
                        }
                        TextField {
                            id: emailField
                            objectName: "tvEmailField"
                            x: Scale.u(60)
                            width: parent.width - x - Scale.u(16)
                            anchors.verticalCenter: parent.verticalCenter
                            focus: false
                            placeholderText: "请输入用户名"
                            placeholderTextColor: Qt.rgba(1, 1, 1, 0.35)
                            color: "white"
                            background: null
                            font.family: "SourceHanSansCN"
                            font.pixelSize: Scale.u(22)
                            text: page.controller ? page.controller.loginEmail : ""
                            onTextEdited: {
                                if (page.controller) page.controller.loginEmail = text
                                page.fieldsChanged()
                            }
                        }
                    }
                }

                TvFocusable {
                    id: passwordCard
                    objectName: "tvPasswordCard"
                    cornerRadius: 12
                    onSelected: {
                        page.forceActiveFocus()
                        passwordHandOver.start()
                    }
                    Timer { id: passwordHandOver; interval: 100; onTriggered: passwordField.forceActiveFocus() }
                    Rectangle {
                        width: Scale.u(440); height: Scale.u(68)
                        radius: Scale.u(12)
                        color: Qt.rgba(1, 1, 1, 0.1)
                        AssetImage {
                            x: Scale.u(20)
                            anchors.verticalCenter: parent.verticalCenter
                            name: "images/tv/tv_login_pwd.png"
                            designWidth: 28
                        }
                        TextField {
                            id: passwordField
                            objectName: "tvPasswordField"
                            x: Scale.u(60)
                            width: parent.width - x - Scale.u(16)
                            anchors.verticalCenter: parent.verticalCenter
                            focus: false
                            echoMode: TextInput.Password
                            passwordCharacter: "•"
                            placeholderText: "请输入密码"
                            placeholderTextColor: Qt.rgba(1, 1, 1, 0.35)
                            color: "white"
                            background: null
                            font.family: "SourceHanSansCN"
                            font.pixelSize: Scale.u(22)
                            text: page.controller ? page.controller.loginPassword : ""
                            onTextEdited: {
                                if (page.controller) page.controller.loginPassword = text
                                page.fieldsChanged()
                            }
                        }
                    }
                }

                TvFocusable {
                    objectName: "tvLoginButton"
                    cornerRadius: 66
                    onSelected: {
                        page.buttonStatus = "selected"
                        loginPage.login()
                    }
                    Rectangle {
                        id: loginButton
                        objectName: "tvLoginButtonFace"
                        width: Scale.u(440); height: Scale.u(64)
                        radius: height / 2
                        readonly property string status: page.buttonStatus
                        // A gradient is drawn only over a colour that is not fully transparent.
                        color: status === "normal" ? Qt.rgba(1, 1, 1, 0.15) : status === "focus" ? "transparent" : "#FDD63A"
                        gradient: status === "active" || status === "selected" ? yellow : null
                        opacity: 1
                        Gradient {
                            id: yellow
                            orientation: Gradient.Horizontal
                            GradientStop { position: 0; color: loginButton.status === "active" ? Qt.rgba(1, 0.878, 0.388, 0.8) : "#FFE063" }
                            GradientStop { position: 1; color: loginButton.status === "active" ? Qt.rgba(0.992, 0.839, 0.227, 0.8) : "#FDD63A" }
                        }
                        AppText {
                            anchors.centerIn: parent
                            text: "登录"
                            size: 24
                            weight: loginButton.status === "selected" ? Font.Normal : Font.Medium
                            color: loginButton.status === "normal" ? Qt.rgba(1, 1, 1, 0.35)
                                 : loginButton.status === "selected" ? "black" : Qt.rgba(0, 0, 0, 0.95)
                        }
                        MouseArea {
                            anchors.fill: parent
                            onClicked: {
                                UiHost.print("点击登录按钮")
                                loginPage.login()
                            }
                        }
                    }
                }

                AppText {
                    objectName: "tvVersionText"
                    text: appStateController && appStateController.versionText !== ""
                          ? "v" + appStateController.versionText : ""
                    size: 18
                    color: "white"
                }
            }
        }
    }
}
