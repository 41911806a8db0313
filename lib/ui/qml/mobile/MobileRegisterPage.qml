import Vantorel.Ui.Native
import QtQuick
import QtQuick.Controls
import Vantorel.Ui

// The phone/tablet registration page: a white page with the registration form in a scroll view
// and a back button over its top left. The form: e-mail, the e-mail code (hidden, with the code
// button), the password and its confirmation, "注册", and the agreement line with the two
// document pages. A registration the service accepts closes the page ("注册成功" is the flow's).
Rectangle {
    id: page
    objectName: "mobileRegisterPage"
    color: "#FFFFFF"

    readonly property var flows: typeof accountFlows !== "undefined" ? accountFlows : null

    Connections {
        target: page.flows
        ignoreUnknownSignals: true
        function onRegistered() { UiHost.popPage() }
    }

    component Box: Rectangle {
        id: box
        property string icon
        property string placeholder
        property bool hidden: false
        readonly property alias text: field.text
        width: Scale.u(600)
        height: Scale.u(88)
        radius: Scale.u(16)
        color: "#F2F3F5"
        AssetImage { id: lead; x: Scale.u(24); anchors.verticalCenter: parent.verticalCenter; name: box.icon; designWidth: 32 }
        TextField {
            id: field
            anchors.left: lead.right
            anchors.leftMargin: Scale.u(16)
            anchors.right: parent.right
            anchors.rightMargin: Scale.u(24)
            anchors.verticalCenter: parent.verticalCenter
            placeholderText: box.placeholder
            placeholderTextColor: Qt.rgba(0, 0, 0, 0.2)
            color: "#000000"
            echoMode: box.hidden ? TextInput.Password : TextInput.Normal
            passwordCharacter: "•"
            font.pixelSize: Scale.u(28)
            background: null
        }
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.height + Scale.u(80)
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Column {
            id: column
            objectName: "mobileRegisterForm"
            width: parent.width
            spacing: Scale.u(32)
            Item { width: 1; height: Scale.u(200) }
            Box {
                id: email
                objectName: "registerEmail"
                anchors.horizontalCenter: parent.horizontalCenter
                icon: "images/login/login_username.png"
                placeholder: "请输入邮箱"
            }
            Item {
                anchors.horizontalCenter: parent.horizontalCenter
                width: Scale.u(600)
                height: Scale.u(88)
                Box {
                    id: code
                    objectName: "registerCode"
                    width: Scale.u(380)
                    icon: "images/login/register_code.png"
                    placeholder: "请输入邮箱验证码"
                    hidden: true
                }
                VerifyCodeButton {
                    id: codeButton
                    objectName: "codeButton"
                    pcStyle: false
                    width: Scale.u(200)
                    height: Scale.u(88)
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    onTap: if (page.flows && page.flows.sendRegisterCode(email.text)) codeButton.start()
                }
            }
            Box {
                id: password
                objectName: "registerPassword"
                anchors.horizontalCenter: parent.horizontalCenter
                icon: "images/login/login_password.png"
                placeholder: "请输入密码"
                hidden: true
            }
            Box {
                id: confirmation
                objectName: "registerConfirmation"
                anchors.horizontalCenter: parent.horizontalCenter
                icon: "images/login/login_password.png"
                placeholder: "请再次确认密码"
                hidden: true
            }
            Rectangle {
                objectName: "registerButton"
                anchors.horizontalCenter: parent.horizontalCenter
                width: Scale.u(600)
                height: Scale.u(88)
                radius: height / 2
                color: "#FDD63A"
                AppText { anchors.centerIn: parent; text: "注册"; size: 30; weight: Font.Bold; color: "#000000" }
                MouseArea {
                    anchors.fill: parent
                    onClicked: if (page.flows) page.flows.registerUser(email.text, password.text, confirmation.text, code.text)
                }
            }
            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: Scale.u(4)
                AssetImage { anchors.verticalCenter: parent.verticalCenter; name: "images/login/register_select.png"; designWidth: 24 }
                AppText { anchors.verticalCenter: parent.verticalCenter; text: "登录即同意"; size: 22; color: "#999999" }
                AppText {
                    objectName: "termsLink"
                    anchors.verticalCenter: parent.verticalCenter
                    text: "《服务条款》"; size: 22; color: "#1A1A1A"; underline: true
                    MouseArea { anchors.fill: parent; onClicked: UiHost.pushPage("MobileTermsPage") }
                }
                AppText {
                    objectName: "privacyLink"
                    anchors.verticalCenter: parent.verticalCenter
                    text: "《隐私政策》"; size: 22; color: "#1A1A1A"; underline: true
                    MouseArea { anchors.fill: parent; onClicked: UiHost.pushPage("MobilePrivacyPage") }
                }
            }
        }
    }

    Item {
        objectName: "registerBack"
        x: Scale.u(30)
        y: Scale.u(60)
        width: Scale.u(56)
        height: Scale.u(56)
        AssetImage { id: backImage; anchors.centerIn: parent; name: "images/proxy/back.png"; designWidth: 40 }
        AppText { anchors.centerIn: parent; visible: !backImage.held; text: "‹"; size: 56; color: "#1A1A1A" }
        MouseArea { anchors.fill: parent; onClicked: UiHost.popPage() }
    }
}
