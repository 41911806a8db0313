import Vantorel.Ui.Native
import QtQuick

// Shows its child; while enabled is false the child gets no pointer input (a barrier over it
// takes the presses and the wheel).
Item {
    id: gate
    objectName: "enabledGate"
    property bool enabled: true
    default property alias content: holder.data

    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    Item {
        id: holder
        anchors.fill: parent
        enabled: gate.enabled
    }
    MouseArea {
        objectName: "enabledGateBarrier"
        anchors.fill: parent
        z: 1
        visible: !gate.enabled
        hoverEnabled: true
        acceptedButtons: Qt.AllButtons
        onWheel: (wheel) => { wheel.accepted = true }
    }
}
