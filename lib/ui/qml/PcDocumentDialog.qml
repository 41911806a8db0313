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
            // Shown whenever the text is longer than the dialog: nothing else would say that
            // the last sections lie below its edge.
            ScrollBar.vertical: ScrollBar {
                objectName: "documentScrollBar"
                policy: flick.contentHeight > flick.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
                contentItem: Rectangle {
                    implicitWidth: Scale.u(4)
                    radius: width / 2
                    color: Qt.rgba(1, 1, 1, parent.pressed ? 0.6 : 0.35)
                }
                background: Rectangle {
                    implicitWidth: Scale.u(4)
                    radius: width / 2
                    color: Qt.rgba(1, 1, 1, 0.06)
                }
            }
            Text {
                id: body
                objectName: "documentBody"
                width: flick.width - Scale.u(10)
                text: dialog.model === null ? "" : (dialog.model.error !== "" ? dialog.model.error : dialog.model.html)
                textFormat: dialog.model !== null && dialog.model.error !== "" ? Text.PlainText : Text.RichText
                wrapMode: Text.Wrap
                color: "#FFFFFF"
                font.family: "MiSans"
                font.pixelSize: Scale.u(14)
            }
        }
        // The text fades out at the bottom edge while more of it lies below.
        Rectangle {
            objectName: "documentFade"
            anchors.left: flick.left
            anchors.right: flick.right
            anchors.rightMargin: Scale.u(10)
            anchors.bottom: flick.bottom
            height: Scale.u(36)
            opacity: flick.contentHeight > flick.height && flick.contentY + flick.height < flick.contentHeight - 1 ? 1 : 0
            gradient: Gradient {
                GradientStop { position: 0; color: Qt.rgba(0.118, 0.149, 0.220, 0) }
                GradientStop { position: 1; color: "#1E2638" }
            }
        }
    }
}
