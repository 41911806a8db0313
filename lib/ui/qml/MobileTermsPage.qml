import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// "服务条款" for the phone and tablet layouts; its paragraphs have no space after them.
MobileDocumentPage {
    objectName: "mobileTermsPage"
    title: "服务条款"
    // Pushed onto the root navigator: back goes to the page below.
    onBack: UiHost.popPage()
    fileName: "tos.md"
    zeroSpacing: true
}
