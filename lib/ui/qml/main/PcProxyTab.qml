import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// The 代理 tab: not built yet.
Item {
    objectName: "pcProxyTab"
    AppText {
        objectName: "notBuiltText"
        anchors.centerIn: parent
        text: "代理：not built yet"
        color: Qt.rgba(1, 1, 1, 0.6)
        size: 16
    }
}
