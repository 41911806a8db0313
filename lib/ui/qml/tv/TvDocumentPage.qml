import Vantorel.Ui.Native
import QtQuick
import QtQuick.Controls
import Vantorel.Ui

// A TV document page: the TV frame holding a dark panel with the title and the document as
// Markdown in white, or the loader's error as plain text. The arrow keys scroll it by 100 px
// (150 ms, ease); the remote's back key (Escape on the desktop) closes the page.
FocusScope {
    id: page
    property string title
    property string fileName
    width: Scale.u(1280)
    height: Scale.u(720)
    focus: true

    readonly property var doc: typeof documentDialog !== "undefined" && documentDialog !== null
                               ? documentDialog.pageDocument(fileName, Scale.factor * 1.6, false) : ({})

    Component.onCompleted: forceActiveFocus()

    function scrollBy(dy) {
        const bottom = Math.max(flick.originY, flick.originY + flick.contentHeight - flick.height)
        scroll.stop()
        scroll.from = flick.contentY
        scroll.to = Math.max(flick.originY, Math.min(bottom, flick.contentY + dy))
        scroll.start()
    }

    Keys.onPressed: (event) => {
        if (event.isAutoRepeat) { event.accepted = false; return }
        if (event.key === Qt.Key_Down) { scrollBy(100); event.accepted = true }
        else if (event.key === Qt.Key_Up) { scrollBy(-100); event.accepted = true }
        else if ((event.key === Qt.Key_Back || event.key === Qt.Key_Escape) && page.StackView.view
                 && page.StackView.index > 0) { page.StackView.view.pop(); event.accepted = true }
        else event.accepted = false
    }

    TvPageFrame {
        Rectangle {
            objectName: "tvDocumentPanel"
            x: Scale.u(60)
            y: Scale.u(40)
            width: parent.width - Scale.u(120)
            height: parent.height - Scale.u(80)
            radius: Scale.u(24)
            color: Qt.rgba(0.18, 0.22, 0.3, 0.5)
            AppText {
                objectName: "tvDocumentTitle"
                anchors.horizontalCenter: parent.horizontalCenter
                y: Scale.u(24)
                text: page.title
                size: 28
                weight: Font.Bold
                color: "white"
            }
            Flickable {
                id: flick
                objectName: "tvDocumentScroll"
                x: Scale.u(40)
                y: Scale.u(84)
                width: parent.width - Scale.u(80)
                height: parent.height - y - Scale.u(24)
                contentHeight: body.height
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                NumberAnimation {
                    id: scroll
                    target: flick
                    property: "contentY"
                    duration: 150
                    easing.type: Easing.Bezier
                    easing.bezierCurve: [0.25, 0.1, 0.25, 1.0, 1.0, 1.0]
                }
                Text {
                    id: body
                    objectName: "tvDocumentText"
                    width: flick.width
                    text: page.doc.error !== undefined ? page.doc.error : (page.doc.html !== undefined ? page.doc.html : "")
                    textFormat: page.doc.error !== undefined ? Text.PlainText : Text.RichText
                    wrapMode: Text.Wrap
                    color: "white"
                    font.family: "SourceHanSansCN"
                    font.pixelSize: Scale.u(18)
                }
            }
            BusyIndicator {
                anchors.centerIn: parent
                running: page.doc.error === undefined && page.doc.html === undefined
                visible: running
            }
        }
    }
}
