import Vantorel.Ui.Native
import QtQuick
import QtQuick.Controls
import Vantorel.Ui

// The mode selector: a 160 x 40 pill showing the chosen item and the arrow (turned while the menu
// is open). A tap opens the menu 4 below the button, aligned with its left edge: the two items,
// each 160 x 46, the chosen one with the check mark. Choosing calls chosen(index); closing by a
// tap outside changes nothing.
Rectangle {
    id: dropDown
    objectName: "modeDropDown"
    property var items: []
    property int chosenIndex: 0
    readonly property bool isOpen: menu.visible
    signal chosen(int index)

    width: Scale.u(160)
    height: Scale.u(40)
    radius: height / 2
    color: Qt.rgba(1, 1, 1, 0.08)
    border.width: isOpen ? Math.max(1, Scale.u(1)) : 0
    border.color: Qt.rgba(1, 1, 1, 0.45)

    Row {
        anchors.centerIn: parent
        spacing: Scale.u(10)
        AppText {
            objectName: "modeLabel"
            anchors.verticalCenter: parent.verticalCenter
            text: dropDown.items.length > dropDown.chosenIndex ? dropDown.items[dropDown.chosenIndex] : ""
            color: "white"
            size: 14
        }
        AssetImage {
            anchors.verticalCenter: parent.verticalCenter
            name: "pc_home_down_arrow.png"
            designWidth: 12
            rotation: dropDown.isOpen ? 180 : 0
        }
    }

    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: {
            if (menu.visible) return
            UiHost.print("获取下拉菜单的size--------Size(" + dropDown.width.toFixed(1) + ", "
                         + dropDown.height.toFixed(1) + ")")
            menu.open()
        }
    }

    Popup {
        id: menu
        objectName: "modeMenu"
        x: 0
        y: dropDown.height + Scale.u(4)
        width: Scale.u(160)
        height: Scale.u(92)
        padding: 0
        // A tap outside only closes the menu: it reaches nothing below.
        modal: true
        dim: false
        closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
        background: Rectangle {
            radius: Scale.u(16)
            color: "#1c2a55"
            border.width: Scale.u(2)
            border.color: "#1FEEEEEE"
        }
        contentItem: Column {
            Repeater {
                model: 2
                delegate: Item {
                    objectName: "modeItem" + index
                    width: menu.availableWidth
                    height: Scale.u(46)
                    AppText {
                        anchors.verticalCenter: parent.verticalCenter
                        x: Scale.u(18)
                        text: dropDown.items.length > index ? dropDown.items[index] : ""
                        color: "white"
                        size: 14
                    }
                    AssetImage {
                        anchors.verticalCenter: parent.verticalCenter
                        anchors.right: parent.right
                        anchors.rightMargin: Scale.u(16)
                        visible: held && index === dropDown.chosenIndex
                        name: "pc_home_circle_duigou.png"
                        designWidth: 16
                    }
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: {
                            menu.close()
                            dropDown.chosen(index)
                        }
                    }
                }
            }
        }
    }
}
