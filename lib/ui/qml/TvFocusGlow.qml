import Vantorel.Ui.Native
import QtQuick
import Qt5Compat.GraphicalEffects
import Vantorel.Ui

// The yellow glow around a highlighted TV wrapper (TvFocusable), outside its frame of the given
// corner radius.
RectangularGlow {
    objectName: "tvFocusGlow"
    property real frameRadius: 0
    glowRadius: Scale.u(3)
    spread: 0
    color: "#B3FEDE4E"
    cornerRadius: frameRadius + glowRadius
}
