import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// The terms of service on TV.
TvDocumentPage {
    objectName: "tvTermsPage"
    title: "服务条款"
    fileName: "tos.md"
}
