import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// One node of the proxy tab's grid: flag, name, speed icon with the latency, and the selected mark,
// drawn in one piece by NodeCardFace (a scrolling grid then copies one picture per card).
NodeCardFace {
    id: card
    property string flagCode

    flagSource: UiHost.flagSource(flagCode)
    unit: Scale.u(1)
}
