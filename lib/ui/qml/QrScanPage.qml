import Vantorel.Ui.Native
import QtQuick
import QtMultimedia
import Vantorel.Ui

// The camera page of the phone and tablet layouts: the camera view, the darkened overlay with the
// clear scan window, the close and torch buttons on top and the gallery button at the bottom.
// Every code seen inside the window goes to the scan-result handler (QrScanController).
Item {
    id: page
    objectName: "QrScanPage"
    focus: true

    // The scan window: a square in the centre, min(0.67 x width, 400) logical pixels.
    readonly property real windowSide: scanner.windowSide(width)
    readonly property rect scanWindow: Qt.rect((width - windowSide) / 2, (height - windowSide) / 2, windowSide, windowSide)
    property alias controller: scanner

    Keys.onBackPressed: UiHost.popPage()
    Keys.onEscapePressed: UiHost.popPage()

    Rectangle {
        anchors.fill: parent
        color: "black"
    }

    VideoOutput {
        id: view
        objectName: "cameraView"
        anchors.centerIn: parent
        width: parent.width
        height: parent.height
        fillMode: VideoOutput.PreserveAspectCrop
    }

    QrScanController {
        id: scanner
        objectName: "scanController"
        videoSink: view.videoSink
        viewSize: Qt.size(view.width, view.height)
        scanWindow: page.scanWindow
    }

    Text {
        objectName: "cameraError"
        anchors.centerIn: parent
        width: parent.width * 0.8
        visible: scanner.errorText !== ""
        text: scanner.errorText
        color: "white"
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        font.pixelSize: 16
    }

    // Black at 50 % outside the window, a white 4-pixel outline along it; redrawn when it changes.
    Canvas {
        id: overlay
        objectName: "scanOverlay"
        anchors.fill: parent
        property rect window: page.scanWindow
        onWindowChanged: requestPaint()
        onWidthChanged: requestPaint()
        onHeightChanged: requestPaint()
        onPaint: {
            const c = getContext("2d")
            const w = window
            c.reset()
            c.fillStyle = Qt.rgba(0, 0, 0, 0.5)
            c.beginPath()
            c.rect(0, 0, width, height)
            c.roundedRect(w.x, w.y, w.width, w.height, 12, 12)
            c.fillRule = Qt.OddEvenFill
            c.fill()
            c.beginPath()
            c.roundedRect(w.x, w.y, w.width, w.height, 12, 12)
            c.lineWidth = 4
            c.strokeStyle = "white"
            c.stroke()
        }
    }

    // The transparent top bar: close at its start, the torch at its end.
    Item {
        id: topBar
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.topMargin: 8
        height: 56

        Item {
            objectName: "closeButton"
            anchors.left: parent.left
            anchors.leftMargin: 4
            anchors.verticalCenter: parent.verticalCenter
            width: 48
            height: 48
            ScanIcon {
                anchors.centerIn: parent
                kind: "close"
            }
            MouseArea {
                anchors.fill: parent
                onClicked: UiHost.popPage()
            }
        }

        EnabledGate {
            objectName: "torchGate"
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            width: 48
            height: 48
            enabled: scanner.torchState !== "unavailable"

            Rectangle {
                objectName: "torchButton"
                property string state_: scanner.torchState
                width: 48
                height: 48
                radius: 24
                color: state_ === "auto" || state_ === "on" ? "orange"
                     : state_ === "off" ? Qt.rgba(0, 0, 0, 0.12) : "transparent"
                ScanIcon {
                    objectName: "torchIcon"
                    anchors.centerIn: parent
                    kind: parent.state_ === "auto" ? "flashAuto" : parent.state_ === "on" ? "flashOn" : "flashOff"
                }
                MouseArea {
                    anchors.fill: parent
                    onClicked: scanner.toggleTorch()
                }
            }
        }
    }

    // The gallery button: a white image icon on a grey circle, 32 pixels above the bottom.
    Rectangle {
        objectName: "galleryButton"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 32
        width: 32 + 2 * 16
        height: width
        radius: width / 2
        color: "grey"
        ScanIcon {
            anchors.centerIn: parent
            kind: "image"
        }
        MouseArea {
            anchors.fill: parent
            onClicked: scanner.scanImage()
        }
    }
}
