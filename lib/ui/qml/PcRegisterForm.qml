import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// The registration page of the login window: e-mail, code (with the code button), password and
// its confirmation, "注册", and the agreement line with the two documents.
Rectangle {
    id: form
    objectName: "pcRegisterForm"
    signal back()

    width: Scale.u(430)
    height: Scale.u(532)
    radius: Scale.u(16)
    color: Qt.rgba(0.07, 0.11, 0.24, 0.92)
    border.color: Qt.rgba(1, 1, 1, 0.08)
    border.width: 1

    Connections {
        target: accountFlows
        ignoreUnknownSignals: true
        function onRegistered() { form.back() }
    }

    Row {
        id: backRow
        objectName: "registerBack"
        x: Scale.u(24)
        y: Scale.u(20)
        spacing: Scale.u(6)
        AssetImage { anchors.verticalCenter: parent.verticalCenter; name: "pc_login_back.png"; designWidth: 18 }
        AppText { anchors.verticalCenter: parent.verticalCenter; text: "返回"; size: 15; color: "white" }
    }
    AppText {
        objectName: "registerTitle"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.verticalCenter: backRow.verticalCenter
        text: "注册账号"
        color: "white"
        size: 20
        weight: Font.Medium
    }
    MouseArea {
        x: backRow.x
        y: backRow.y
        width: backRow.width
        height: backRow.height
        cursorShape: Qt.PointingHandCursor
        onClicked: form.back()
    }

    Column {
        anchors.horizontalCenter: parent.horizontalCenter
        y: Scale.u(70)
        spacing: Scale.u(20)

        PcLoginField {
            id: email
            objectName: "registerEmail"
            width: Scale.u(334)
            height: Scale.u(48)
            icon: "pc_register_email_icon.png"
            placeholder: "请输入邮箱"
        }
        Item {
            width: Scale.u(334)
            height: Scale.u(48)
            PcLoginField {
                id: code
                objectName: "registerCode"
                width: parent.width
                height: parent.height
                icon: "pc_register_verify_icon.png"
                placeholder: "请输入邮箱验证码"
                password: true
            }
            VerifyCodeButton {
                id: codeButton
                objectName: "codeButton"
                anchors.right: parent.right
                anchors.rightMargin: Scale.u(40)
                anchors.verticalCenter: parent.verticalCenter
                z: 1
                onTap: if (accountFlows.sendRegisterCode(email.field.text)) codeButton.start()
            }
        }
        PcLoginField {
            id: password
            objectName: "registerPassword"
            width: Scale.u(334)
            height: Scale.u(48)
            icon: "pc_register_pwd_icon.png"
            placeholder: "请输入密码"
            password: true
        }
        PcLoginField {
            id: confirmation
            objectName: "registerConfirmation"
            width: Scale.u(334)
            height: Scale.u(48)
            icon: "pc_register_pwd_icon.png"
            placeholder: "请再次确认密码"
            password: true
        }
        Item { width: 1; height: Scale.u(12) }
        PcYellowButton {
            objectName: "registerButton"
            width: Scale.u(334)
            height: Scale.u(48)
            text: "注册"
            onClicked: accountFlows.registerUser(email.field.text, password.field.text,
                                                 confirmation.field.text, code.field.text)
        }
        Item { width: 1; height: Scale.u(10) }
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: Scale.u(4)
            AssetImage { anchors.verticalCenter: parent.verticalCenter; name: "pc_register_selected_icon.png"; designWidth: 14 }
            AppText { anchors.verticalCenter: parent.verticalCenter; text: "登录即同意"; size: 13; color: Qt.rgba(1, 1, 1, 0.6) }
            AppText {
                objectName: "termsLink"
                anchors.verticalCenter: parent.verticalCenter
                text: "《服务条款》"; size: 13; color: "#FDD63A"
                MouseArea { anchors.fill: parent; onClicked: documentDialog.open("服务条款", "tos.md") }
            }
            AppText {
                objectName: "privacyLink"
                anchors.verticalCenter: parent.verticalCenter
                text: "《隐私政策》"; size: 13; color: "#FDD63A"
                MouseArea { anchors.fill: parent; onClicked: documentDialog.open("隐私政策", "privacy.md") }
            }
        }
    }
}
