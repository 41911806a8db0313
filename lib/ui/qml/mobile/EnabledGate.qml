import QtQuick

// Shows its child; while enabled is false the child gets no pointer input.
Item {
    id: gate
    objectName: "enabledGate"
    default property alias content: holder.data
    property bool enabled: true
    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    Item {
        id: holder
        anchors.fill: parent
        enabled: gate.enabled
    }
    // Takes the presses the child must not see.
    MouseArea {
        anchors.fill: parent
        visible: !gate.enabled
        z: 1
    }
}
