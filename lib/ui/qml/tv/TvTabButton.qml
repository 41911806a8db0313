import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// A tab button of the TV header: its picture (yellow while its tab is current, gray otherwise) in
// a focus wrapper; a labelled pill stands in while the pictures are not among the assets.
TvFocusable {
    id: button
    property string label
    property string yellowImage
    property string grayImage
    property bool current: false
    signal chosen()

    cornerRadius: 16
    innerSpacing: 0
    width: Scale.u(108)
    height: Scale.u(48)
    onSelected: button.chosen()

    AssetImage {
        id: picture
        anchors.centerIn: parent
        name: button.current ? button.yellowImage : button.grayImage
        designWidth: 108
    }
    Rectangle {
        anchors.fill: parent
        visible: !picture.held
        radius: Scale.u(16)
        color: button.current ? "#FDD63A" : "#2A3246"
        AppText {
            anchors.centerIn: parent
            text: button.label
            size: 20
            weight: Font.Medium
            color: button.current ? "#000000" : Qt.rgba(1, 1, 1, 0.55)
        }
    }
    MouseArea { anchors.fill: parent; onClicked: button.chosen() }
}
