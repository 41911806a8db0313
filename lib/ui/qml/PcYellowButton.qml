import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// The yellow pill button of the PC screens: black text on a horizontal gradient.
Rectangle {
    id: button
    property string text
    property real textSize: 18
    signal clicked()

    radius: height / 2
    gradient: Gradient {
        orientation: Gradient.Horizontal
        GradientStop { position: 0; color: area.pressed ? "#F2CF4E" : "#FFE063" }
        GradientStop { position: 1; color: area.pressed ? "#E9C22C" : "#FDD63A" }
    }

    AppText {
        anchors.centerIn: parent
        text: button.text
        color: "black"
        size: button.textSize
        weight: Font.Medium
    }
    MouseArea {
        id: area
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
