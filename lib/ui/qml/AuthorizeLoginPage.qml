import Vantorel.Ui.Native
import QtQuick
import QtQuick.Controls
import Vantorel.Ui

// The phone's approval of another device's login (pushed over the QR scanner with the scanned
// device code): "授权登录" sends the approval without waiting for it and closes this page and the
// scanner's; "取消授权" and the back icon close this page only.
Rectangle {
    id: page
    objectName: "authorizeLoginPage"
    property string deviceCode
    color: "white"

    function closePages(count) {
        const view = page.StackView.view
        if (!view) return
        const below = page.StackView.index - count
        if (below >= 0) view.pop(view.get(below), StackView.Immediate)
        else view.pop(null, StackView.Immediate)
    }
    function approve() {
        const code = page.deviceCode ? page.deviceCode : ""
        if (typeof accountFlows !== "undefined" && accountFlows.verifyQrLogin !== undefined) accountFlows.verifyQrLogin(code)
        else UiHost.showToast("verifyQrLogin is not built yet")
        closePages(2)
    }

    AssetImage {
        anchors.top: parent.top
        width: parent.width
        name: "images/login/login_top_img.png"
        designWidth: page.width / Math.max(Scale.factor, 0.0001)
    }
    Item {
        y: Scale.u(88)
        x: Scale.u(30)
        width: parent.width - Scale.u(60)
        height: Scale.u(88)
        Item {
            objectName: "authorizeBack"
            width: Scale.u(40); height: Scale.u(40)
            anchors.verticalCenter: parent.verticalCenter
            AssetImage { anchors.centerIn: parent; name: "images/proxy/back.png"; designWidth: 40 }
            MouseArea { anchors.fill: parent; onClicked: page.closePages(1) }
        }
        AppText {
            anchors.centerIn: parent
            text: "授权登录"
            size: 18
            color: "#1A1A1A"
        }
    }
    Column {
        anchors.horizontalCenter: parent.horizontalCenter
        y: Scale.u(300)
        spacing: Scale.u(40)
        AssetImage {
            anchors.horizontalCenter: parent.horizontalCenter
            name: "images/home/shouquan_logo.png"
            designWidth: 300
        }
        Rectangle {
            objectName: "authorizeApprove"
            width: Scale.u(600); height: Scale.u(96)
            radius: height / 2
            color: "#FDD63A"
            AppText { anchors.centerIn: parent; text: "授权登录"; size: 32; color: "#1A1A1A" }
            MouseArea { anchors.fill: parent; onClicked: page.approve() }
        }
        Rectangle {
            objectName: "authorizeCancel"
            width: Scale.u(600); height: Scale.u(96)
            radius: height / 2
            color: "#EEEEEE"
            AppText { anchors.centerIn: parent; text: "取消授权"; size: 32; color: "#666666" }
            MouseArea { anchors.fill: parent; onClicked: page.closePages(1) }
        }
    }
}
