import Vantorel.Ui.Native
import QtQuick
import QtQuick.Controls
import Vantorel.Ui

// The login page: the logo, then a card with either the e-mail form or the QR panel; the corner
// icon switches between them (the QR code's countdown and polling go on either way).
Item {
    id: form
    objectName: "pcLoginForm"
    signal showRegister()

    property bool accountMode: true
    readonly property color accent: "#FDD63A"

    Component.onCompleted: loginPage.attachForm()
    Component.onDestruction: loginPage.detachForm()

    AssetImage {
        objectName: "loginLogo"
        name: "pc_logo_title.png"
        designWidth: 260
        anchors.horizontalCenter: parent.horizontalCenter
        y: (Scale.u(113) - height) / 2
    }

    Rectangle {
        id: card
        objectName: "loginCard"
        y: Scale.u(113)
        width: Scale.u(430)
        height: Scale.u(414)
        radius: Scale.u(16)
        color: Qt.rgba(0.07, 0.11, 0.24, 0.92)
        border.color: Qt.rgba(1, 1, 1, 0.08)
        border.width: 1
        clip: true

        // ---- the e-mail form
        Item {
            objectName: "accountForm"
            anchors.fill: parent
            visible: form.accountMode

            AppText {
                x: Scale.u(40)
                y: Scale.u(40)
                text: "登录账号"
                color: "white"
                size: 24
                weight: Font.Medium
            }

            PcLoginField {
                id: emailBox
                objectName: "emailBox"
                x: Scale.u(40)
                y: Scale.u(104)
                icon: "pc_login_touxiang.png"
                placeholder: "请输入邮箱"
                initialText: loginPage.controller ? loginPage.controller.loginEmail : ""
                onEdited: (t) => { if (loginPage.controller) loginPage.controller.loginEmail = t }
                onFocusChangedTo: (f) => UiHost.print("email的textfield获取焦点的状态：" + f)
            }
            PcLoginField {
                id: passwordBox
                objectName: "passwordBox"
                x: Scale.u(40)
                y: Scale.u(172)
                icon: "pc_login_suo.png"
                placeholder: "请输入密码"
                password: true
                initialText: loginPage.controller ? loginPage.controller.loginPassword : ""
                onEdited: (t) => { if (loginPage.controller) loginPage.controller.loginPassword = t }
            }

            PcYellowButton {
                objectName: "loginButton"
                x: Scale.u(40)
                y: Scale.u(256)
                width: Scale.u(350)
                height: Scale.u(50)
                text: "登录"
                onClicked: loginPage.login()
            }

            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                y: Scale.u(334)
                AppText {
                    text: "还没有账号，"
                    color: Qt.rgba(1, 1, 1, 0.6)
                    size: 14
                }
                AppText {
                    objectName: "registerLink"
                    text: "立即注册"
                    color: form.accent
                    size: 14
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: form.showRegister()
                    }
                }
            }
        }

        // ---- the QR panel
        Item {
            objectName: "qrPanel"
            anchors.fill: parent
            visible: !form.accountMode

            Column {
                anchors.horizontalCenter: parent.horizontalCenter
                y: Scale.u(36)
                spacing: Scale.u(10)

                AppText {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "扫码登录"
                    color: "white"
                    size: 24
                    weight: Font.Medium
                }
                AppText {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "可使用Vantorel扫一扫登录"
                    color: Qt.rgba(1, 1, 1, 0.45)
                    size: 14
                }
                Item { width: 1; height: Scale.u(8) }
                Rectangle {
                    objectName: "qrSquare"
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: Scale.u(200)
                    height: Scale.u(200)
                    radius: Scale.u(3)
                    color: "white"
                    clip: true

                    QrImage {
                        objectName: "qrImage"
                        anchors.centerIn: parent
                        designWidth: 200
                        designMargin: 10
                        text: loginPage.qrContent
                    }
                    PcQrOverlay {
                        objectName: "qrExpiredOverlay"
                        visible: loginPage.qrExpired
                        image: "pc_qr_refresh.png"
                        text: "二维码已失效"
                        buttonText: "刷新重试"
                        onAction: loginPage.refreshQr()
                    }
                    PcQrOverlay {
                        objectName: "qrScannedOverlay"
                        visible: loginPage.qrScanned
                        image: "pc_scan_success.png"
                        text: "扫码成功"
                    }
                }
                AppText {
                    objectName: "qrCaption"
                    anchors.horizontalCenter: parent.horizontalCenter
                    // An expired code is not "valid for 0 minutes": the caption says what to do.
                    text: loginPage.qrExpired ? "二维码已失效，请刷新重试"
                                              : "二维码" + loginPage.qrValidityMinutes + "分钟内有效"
                    color: Qt.rgba(1, 1, 1, 0.6)
                    size: 14
                }
            }
        }

        // The corner icon: the other way to sign in.
        AssetImage {
            objectName: "cornerIcon"
            anchors.right: parent.right
            anchors.top: parent.top
            designWidth: 64
            name: form.accountMode ? "pc_right_qrcode.png" : "pc_right_computer.png"
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: form.accountMode = !form.accountMode
            }
        }
    }
}
