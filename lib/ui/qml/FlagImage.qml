import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// The flag of a country table code ("HK"; "CHN" shows as cn), 4:3, designWidth wide.
Image {
    property string code
    property real designWidth: 24

    readonly property url flagUrl: UiHost.flagSource(code)
    readonly property bool held: flagUrl.toString() !== ""

    visible: held
    source: flagUrl
    width: held ? Scale.u(designWidth) : 0
    height: width * 3 / 4
    sourceSize.width: Math.max(1, Math.ceil(width * 2))
    sourceSize.height: Math.max(1, Math.ceil(height * 2))
    fillMode: Image.PreserveAspectFit
    smooth: true
    // Not kept in Qt's process-wide picture cache: what that cache holds at exit is never freed
    // (its textures outlive the window), and the pictures are decoded from memory anyway.
    cache: false
}
