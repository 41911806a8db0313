import Vantorel.Ui.Native
import QtQuick
import QtQuick.Controls
import Vantorel.Ui

// One box of the login form: the icon, a single-line field and, while the field has the focus, the
// clear icon and a yellow border.
Rectangle {
    id: box
    property string icon
    property string placeholder
    property bool password: false
    property string initialText
    readonly property alias field: input
    signal edited(string text)
    signal focusChangedTo(bool focused)

    width: Scale.u(350)
    height: Scale.u(50)
    radius: Scale.u(8)
    color: Qt.rgba(1, 1, 1, 0.08)
    border.width: input.activeFocus ? Scale.u(2) : 0
    border.color: "#FDD63A"

    AssetImage {
        id: leading
        name: box.icon
        designWidth: 20
        x: Scale.u(16)
        anchors.verticalCenter: parent.verticalCenter
    }
    TextField {
        id: input
        objectName: "input"
        anchors.left: leading.right
        anchors.leftMargin: Scale.u(10)
        anchors.right: clear.left
        anchors.rightMargin: Scale.u(6)
        anchors.verticalCenter: parent.verticalCenter
        text: box.initialText
        placeholderText: box.placeholder
        placeholderTextColor: Qt.rgba(1, 1, 1, 0.4)
        color: "white"
        selectionColor: "#FDD63A"
        selectedTextColor: "black"
        echoMode: box.password ? TextInput.Password : TextInput.Normal
        passwordCharacter: "*"
        font.family: "SourceHanSansCN"
        font.pixelSize: Scale.u(16)
        background: null
        leftPadding: 0
        rightPadding: 0
        onTextEdited: box.edited(text)
        onActiveFocusChanged: box.focusChangedTo(activeFocus)
    }
    AssetImage {
        id: clear
        objectName: "clearIcon"
        name: "pc_clear.png"
        designWidth: 18
        visible: held && input.activeFocus
        anchors.right: parent.right
        anchors.rightMargin: Scale.u(14)
        anchors.verticalCenter: parent.verticalCenter
        MouseArea {
            anchors.fill: parent
            anchors.margins: -Scale.u(6)
            cursorShape: Qt.PointingHandCursor
            onClicked: {
                input.clear()
                box.edited("")
            }
        }
    }
}
