import Vantorel.Ui.Native
import QtQuick
import QtQuick.Controls
import Vantorel.Ui

// A phone/tablet document page: the top picture, a header row (back, title) and a white panel
// with the document as Markdown, or the loader's error as plain text. Each build loads again
// (the loader keeps texts it has read).
Rectangle {
    id: page
    property string title
    property string fileName
    property bool zeroSpacing: false
    signal back()

    color: "#F2F3F5"
    readonly property var doc: typeof documentDialog !== "undefined" && documentDialog !== null
                               ? documentDialog.pageDocument(fileName, Scale.factor, zeroSpacing) : ({})

    AssetImage {
        id: topImage
        anchors.top: parent.top
        width: parent.width
        name: "images/login/login_top_img.png"
        designWidth: page.width / Math.max(Scale.factor, 0.0001)
    }
    // Stands in for the top picture when it is not held, so the white title shows.
    Rectangle {
        visible: !topImage.held
        width: parent.width
        height: Scale.u(176)
        color: "#1E2638"
    }
    Item {
        objectName: "documentHeader"
        y: Scale.u(88)
        x: Scale.u(30)
        width: parent.width - Scale.u(60)
        height: Scale.u(88)
        Item {
            objectName: "documentBack"
            width: Scale.u(40); height: Scale.u(40)
            anchors.verticalCenter: parent.verticalCenter
            AssetImage { id: backImage; anchors.centerIn: parent; name: "images/proxy/back.png"; designWidth: 40 }
            Text { anchors.centerIn: parent; visible: !backImage.held; text: "‹"; font.pixelSize: Scale.u(48); color: "#FFFFFF" }
            MouseArea { anchors.fill: parent; onClicked: page.back() }
        }
        AppText {
            anchors.centerIn: parent
            text: page.title
            size: 18
            color: "#FFFFFF"
        }
        Item { anchors.right: parent.right; width: Scale.u(24); height: 1 }
    }
    Rectangle {
        objectName: "documentPanel"
        y: Scale.u(176)
        width: parent.width
        height: parent.height - y
        color: "#FFFFFF"
        Flickable {
            id: flick
            anchors.fill: parent
            anchors.leftMargin: Scale.u(25)
            anchors.rightMargin: Scale.u(25)
            anchors.topMargin: Scale.u(10)
            contentHeight: body.height
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            Text {
                id: body
                objectName: "documentText"
                width: flick.width
                padding: Scale.u(16)
                text: page.doc.error !== undefined ? page.doc.error : (page.doc.html !== undefined ? page.doc.html : "")
                textFormat: page.doc.error !== undefined ? Text.PlainText : Text.RichText
                wrapMode: Text.Wrap
                color: "#1A1A1A"
                font.pixelSize: Scale.u(11)
                // Links have no action.
            }
        }
    }
}
