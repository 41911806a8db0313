import Vantorel.Ui.Native
import QtQuick
import QtQuick.Controls
import Vantorel.Ui

// The phone/tablet login page: on a white page, a scroll view with a gap at the top and the
// e-mail login form on the registered LoginController. A refused login turns the form's error
// lines and red borders on.
Rectangle {
    id: page
    objectName: "mobileLoginPage"
    color: "#FFFFFF"

    readonly property var model: typeof loginPage !== "undefined" ? loginPage : null
    readonly property var flows: typeof accountFlows !== "undefined" ? accountFlows : null

    Component.onCompleted: if (model) model.attachForm()
    Component.onDestruction: if (model) model.detachForm()

    Flickable {
        anchors.fill: parent
        contentHeight: column.height + Scale.u(80)
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Column {
            id: column
            width: parent.width
            spacing: Scale.u(60)
            Item { width: 1; height: Scale.u(140) }
            AppText {
                anchors.horizontalCenter: parent.horizontalCenter
                text: "Vantorel"
                size: 56
                weight: Font.Bold
                color: "#1A1A1A"
            }
            MobileLoginForm {
                id: form
                anchors.horizontalCenter: parent.horizontalCenter
                controller: page.model ? page.model.controller : null
                versionText: "v" + Qt.application.version
                onLogin: {
                    if (page.flows && page.flows.loginWithEmailForm !== undefined) page.flows.loginWithEmailForm()
                    else if (page.flows) page.flows.loginWithEmail()
                }
                onRegister: UiHost.pushPage("MobileRegisterPage")
            }
        }
    }

    Connections {
        target: page.flows
        ignoreUnknownSignals: true
        function onLoginRefused() { form.loginFailed() }
    }
}
