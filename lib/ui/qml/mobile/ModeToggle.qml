import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// The two-option switch of the phone home page: "智能" (0) and "全局" (1). It starts at 0 and
// does not read the mode; every tap calls changed(option), also on the selected option.
Rectangle {
    id: toggle
    objectName: "modeToggle"
    property int selected: 0
    signal changed(int option)

    width: Scale.u(400)
    height: Scale.u(80)
    radius: height / 2
    color: "#E9EBEF"

    Row {
        anchors.fill: parent
        anchors.margins: Scale.u(6)
        Repeater {
            model: ["智能", "全局"]
            delegate: Rectangle {
                objectName: "modeOption" + index
                width: (toggle.width - Scale.u(12)) / 2
                height: toggle.height - Scale.u(12)
                radius: height / 2
                color: toggle.selected === index ? "#FFFFFF" : "transparent"
                AppText {
                    anchors.centerIn: parent
                    text: modelData
                    size: 28
                    weight: toggle.selected === index ? Font.Bold : Font.Normal
                    color: toggle.selected === index ? "#000000" : Qt.rgba(0, 0, 0, 0.45)
                }
                MouseArea {
                    anchors.fill: parent
                    onClicked: {
                        toggle.selected = index
                        toggle.changed(index)
                    }
                }
            }
        }
    }
}
