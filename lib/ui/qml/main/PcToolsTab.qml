import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// The 工具 tab: not built yet.
Item {
    objectName: "pcToolsTab"
    AppText {
        objectName: "notBuiltText"
        anchors.centerIn: parent
        text: "工具：not built yet"
        color: Qt.rgba(1, 1, 1, 0.6)
        size: 16
    }
}
