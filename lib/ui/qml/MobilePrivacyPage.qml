import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// "隐私政策" for the phone and tablet layouts.
MobileDocumentPage {
    objectName: "mobilePrivacyPage"
    title: "隐私政策"
    // Pushed onto the root navigator: back goes to the page below.
    onBack: UiHost.popPage()
    fileName: "privacy.md"
}
