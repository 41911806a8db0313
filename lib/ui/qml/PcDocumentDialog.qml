import Vantorel.Ui.Native
import QtQuick
import QtQuick.Controls
import Vantorel.Ui

// The document dialog: the title, the close icon, and the document as Markdown (white text,
// scrollable), or the error's text when it did not load.
Rectangle {
    id: dialog
    objectName: "documentDialog"
    property var model: typeof documentDialog !== "undefined" ? documentDialog : null
    anchors.fill: parent
    visible: model !== null && model.shown
    color: Qt.rgba(0, 0, 0, 0.38)
    MouseArea { anchors.fill: parent }

    Rectangle {
        anchors.centerIn: parent
        width: Scale.u(600)
        height: Scale.u(400)
        radius: Scale.u(12)
        color: "#1E2638"
        border.color: Qt.rgba(1, 1, 1, 0.15)
        border.width: 1
        clip: true

        AppText {
            objectName: "documentTitle"
            x: Scale.u(15)
            y: Scale.u(14)
            text: dialog.model !== null ? dialog.model.title : ""
            size: 20
            color: "#FFFFFF"
        }
        AssetImage {
            objectName: "documentClose"
            anchors.right: parent.right
            anchors.rightMargin: Scale.u(15)
            y: Scale.u(16)
            name: "pc_setting_protocal_close.png"
            designWidth: 22
            MouseArea { anchors.fill: parent; anchors.margins: -Scale.u(6); onClicked: dialog.model.close() }
        }
        Flickable {
            id: flick
            anchors.fill: parent
            anchors.topMargin: Scale.u(50) + Scale.u(5)
            anchors.leftMargin: Scale.u(15)
            anchors.rightMargin: Scale.u(15)
            anchors.bottomMargin: Scale.u(12)
            contentHeight: body.height
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            Text {
                id: body
                objectName: "documentBody"
                width: flick.width
                text: dialog.model === null ? "" : (dialog.model.error !== "" ? dialog.model.error : dialog.model.html)
                textFormat: dialog.model !== null && dialog.model.error !== "" ? Text.PlainText : Text.RichText
                wrapMode: Text.Wrap
                color: "#FFFFFF"
                font.family: "MiSans"
                font.pixelSize: Scale.u(14)
            }
        }
    }
}
