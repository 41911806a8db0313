import Vantorel.Ui.Native
import QtQuick

// The scan page's white line icons: "close", "flashAuto", "flashOff", "flashOn", "image".
Canvas {
    id: icon
    property string kind: "close"
    property color color: "white"
    width: 32
    height: 32
    onKindChanged: requestPaint()

    onPaint: {
        const c = getContext("2d")
        const s = width / 24
        c.reset()
        c.scale(s, s)
        c.strokeStyle = icon.color
        c.fillStyle = icon.color
        c.lineWidth = 2
        c.lineCap = "round"
        c.lineJoin = "round"
        function bolt() {
            c.beginPath()
            c.moveTo(13, 2); c.lineTo(5, 13); c.lineTo(11, 13); c.lineTo(10, 22); c.lineTo(18, 10); c.lineTo(12, 10)
            c.closePath()
            c.fill()
        }
        if (kind === "close") {
            c.beginPath()
            c.moveTo(5, 5); c.lineTo(19, 19)
            c.moveTo(19, 5); c.lineTo(5, 19)
            c.stroke()
        } else if (kind === "flashOn") {
            bolt()
        } else if (kind === "flashOff") {
            bolt()
            c.beginPath()
            c.moveTo(3, 3); c.lineTo(21, 21)
            c.stroke()
        } else if (kind === "flashAuto") {
            c.save(); c.translate(-3, 0); bolt(); c.restore()
            c.font = "bold 9px sans-serif"
            c.fillText("A", 15, 22)
        } else if (kind === "image") {
            c.beginPath()
            c.roundedRect(3, 4, 18, 16, 2, 2)
            c.stroke()
            c.beginPath()
            c.moveTo(5, 18); c.lineTo(10, 11); c.lineTo(13, 15); c.lineTo(15, 13); c.lineTo(19, 18)
            c.closePath()
            c.fill()
            c.beginPath()
            c.arc(16, 8.5, 1.8, 0, 2 * Math.PI)
            c.fill()
        }
    }
}
