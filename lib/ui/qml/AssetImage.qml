import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// One of the decrypted screen images, drawn designWidth wide (design units), its height following
// the picture. A name the app does not hold takes no space.
Image {
    property string name
    property real designWidth: 0

    readonly property bool held: name !== "" && UiHost.hasAsset(name)
    readonly property real aspect: held ? UiHost.assetAspect(name) : 0

    visible: held
    source: held ? "image://assets/" + name : ""
    width: held ? Scale.u(designWidth) : 0
    height: held ? width * aspect : 0
    sourceSize.width: Math.max(1, Math.ceil(width * 2))
    fillMode: Image.Stretch
    smooth: true
    // Not kept in Qt's process-wide picture cache: what that cache holds at exit is never freed
    // (its textures outlive the window), and the pictures are decoded from memory anyway.
    cache: false
}
