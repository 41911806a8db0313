import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui

// The root of a TV page: a focus scope taking the focus when shown, so the remote's keys reach
// the page; an arrow while no wrapper holds the focus gives it to the page's first wrapper.
FocusScope {
    id: scope
    width: Scale.u(1280)
    height: Scale.u(720)
    focus: true

    Component.onCompleted: forceActiveFocus()

    Keys.onPressed: (event) => {
        const arrow = event.key === Qt.Key_Left || event.key === Qt.Key_Right
                   || event.key === Qt.Key_Up || event.key === Qt.Key_Down
        if (arrow && !TvScreens.hasWrapperFocus(scope) && TvScreens.focusFirstIn(scope))
            event.accepted = true
    }
}
