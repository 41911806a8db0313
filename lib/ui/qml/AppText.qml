import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// The screens' text: family "SourceHanSansCN", size in design units.
Text {
    property real size: 14
    property int weight: Font.Normal
    property bool underline: false

    color: "#000000"
    font.family: "SourceHanSansCN"
    font.pixelSize: Math.max(1, Scale.u(size))
    font.weight: weight
    font.underline: underline
}
