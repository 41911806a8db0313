import Vantorel.Ui.Native
import QtQuick
import QtQuick.Controls
import Vantorel.Ui

// The phone/tablet e-mail login form on the LoginController: the two boxes with their error
// lines, "登录", the link to registration and the version. focusedField follows taps only (0
// e-mail, 1 password); the error flag, set by loginFailed() after a refused login, stays while
// the form exists.
Column {
    id: form
    objectName: "mobileLoginForm"
    property var controller: null
    property int focusedField: -1
    property bool error: false
    property string versionText
    signal login()
    signal register()
    function loginFailed() { error = true }

    spacing: Scale.u(16)

    component Box: Rectangle {
        id: box
        property int index
        property string icon
        property string placeholder
        property bool password: false
        property string initialText
        readonly property alias input: field
        signal edited(string text)
        signal cleared()
        width: Scale.u(600)
        height: Scale.u(88)
        radius: Scale.u(16)
        color: "#F2F3F5"
        border.width: form.error || form.focusedField === index ? Math.max(1, Scale.u(2)) : 0
        border.color: form.error ? "#E53935" : "#000000"
        AssetImage { id: lead; x: Scale.u(24); anchors.verticalCenter: parent.verticalCenter; name: box.icon; designWidth: 32 }
        TextField {
            id: field
            objectName: "field"
            anchors.left: lead.right
            anchors.leftMargin: Scale.u(16)
            anchors.right: clear.left
            anchors.verticalCenter: parent.verticalCenter
            text: box.initialText
            placeholderText: box.placeholder
            placeholderTextColor: Qt.rgba(0, 0, 0, 0.2)
            color: "#000000"
            echoMode: box.password ? TextInput.Password : TextInput.Normal
            passwordCharacter: "•"
            font.pixelSize: Scale.u(28)
            background: null
            onTextEdited: box.edited(text)
            TapHandler { onTapped: { form.focusedField = box.index; field.forceActiveFocus() } }
        }
        Item {
            id: clear
            objectName: "clear"
            anchors.right: parent.right
            anchors.rightMargin: Scale.u(24)
            anchors.verticalCenter: parent.verticalCenter
            width: Scale.u(32); height: Scale.u(32)
            visible: form.focusedField === box.index
            AssetImage { anchors.centerIn: parent; name: "images/login/login_clear.png"; designWidth: 32 }
            MouseArea { anchors.fill: parent; onClicked: { field.text = ""; box.cleared() } }
        }
    }
    component ErrorLine: Row {
        property string text
        visible: form.error
        spacing: Scale.u(8)
        AssetImage { name: "images/login/login_tip.png"; designWidth: 24 }
        AppText { text: parent.text; size: 22; color: "#E53935" }
    }

    Box {
        objectName: "emailBox"
        index: 0
        icon: "images/login/login_username.png"
        placeholder: "请输入邮箱"
        initialText: form.controller ? form.controller.loginEmail : ""
        onEdited: (text) => { if (form.controller) form.controller.loginEmail = text }
        onCleared: if (form.controller) { form.controller.loginEmail = ""; form.controller.update() }
    }
    ErrorLine { objectName: "emailError"; text: "请输入正确的用户名" }
    Box {
        objectName: "passwordBox"
        index: 1
        icon: "images/login/login_password.png"
        placeholder: "请输入密码"
        password: true
        initialText: form.controller ? form.controller.loginPassword : ""
        onEdited: (text) => { if (form.controller) form.controller.loginPassword = text }
        onCleared: if (form.controller) { form.controller.loginPassword = ""; form.controller.update() }
    }
    ErrorLine { objectName: "passwordError"; text: "请输入正确的密码" }
    Rectangle {
        objectName: "mobileLoginButton"
        width: Scale.u(600)
        height: Scale.u(88)
        radius: height / 2
        color: "#FDD63A"
        AppText { anchors.centerIn: parent; text: "登录"; size: 30; weight: Font.Bold; color: "#000000" }
        MouseArea { anchors.fill: parent; onClicked: form.login() }
    }
    Row {
        anchors.horizontalCenter: parent.horizontalCenter
        AppText { text: "还没有账号，"; size: 24; color: "#666666" }
        AppText {
            objectName: "registerLink"
            text: "立即注册"
            size: 24
            color: "#000000"
            underline: true
            MouseArea { anchors.fill: parent; onClicked: form.register() }
        }
    }
    AppText {
        objectName: "mobileVersion"
        anchors.horizontalCenter: parent.horizontalCenter
        text: form.versionText
        size: 22
        color: "#999999"
    }
}
