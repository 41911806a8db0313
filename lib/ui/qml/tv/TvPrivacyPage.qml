import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// The privacy policy on TV.
TvDocumentPage {
    objectName: "tvPrivacyPage"
    title: "隐私协议"
    fileName: "privacy.md"
}
