import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// The frame of every TV page: the TV design canvas (1280 x 720 units) with the TV background
// drawn centred, unrepeated, and the page on top.
Item {
    id: frame
    objectName: "tvPageFrame"
    default property alias content: page.data
    width: Scale.u(1280)
    height: Scale.u(720)
    clip: true

    // The TV background's own colour, under its picture (and in its place while the picture is
    // not among the assets).
    Rectangle {
        anchors.fill: parent
        color: "#0E1424"
    }
    AssetImage {
        anchors.centerIn: parent
        name: "images/tv/tv_background.png"
        designWidth: 1280
    }
    Item {
        id: page
        anchors.fill: parent
    }
}
