import Vantorel.Ui.Native
import QtQuick
import QtQuick.Controls
import Vantorel.Ui

// The app's root: the scaler with the design size, the root navigator (the initial page, a
// progress indicator while it is pending) and the dialog and toast host over every page.
Item {
    id: root
    property int designWidth: 1000
    property int designHeight: 680

    anchors.fill: parent

    Binding { target: Scale; property: "designWidth"; value: root.designWidth }
    Binding { target: Scale; property: "designHeight"; value: root.designHeight }
    Binding { target: Scale; property: "windowWidth"; value: root.width }

    StackView {
        id: navigator
        objectName: "navigator"
        anchors.fill: parent
        initialItem: pendingPage
        // The file of each page on the stack, bottom first.
    }

    Component {
        id: pendingPage
        Item {
            BusyIndicator {
                objectName: "pendingIndicator"
                anchors.centerIn: parent
                running: true
            }
        }
    }

    Connections {
        target: UiHost
        function onPageRequested(url) {
            navigator.clear(StackView.Immediate)
            navigator.push(url, {}, StackView.Immediate)
        }
        // UiHost keeps the names of the pages and refuses a push of the page already on top.
        function onPagePushRequested(url, properties) { navigator.push(url, properties, StackView.Immediate) }
        function onPagePopRequested() { navigator.pop(StackView.Immediate) }
        function onPopToRootRequested() { navigator.pop(null, StackView.Immediate) }
    }

    // Toasts: dark pills, newest at the bottom. On the PC windows they sit in the empty strip
    // along the top (the title bar and the drag strip), where they cover no text of a page: low
    // down they lay over the login card's edge, the agreement line and the plan bar. The phone
    // and TV layouts keep them in the lower part.
    readonly property bool pcLayout: UiHost.pcLayout
    Column {
        objectName: "toastLayer"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: root.pcLayout ? parent.top : undefined
        anchors.topMargin: Scale.u(8)
        anchors.bottom: root.pcLayout ? undefined : parent.bottom
        anchors.bottomMargin: parent.height * 0.1
        spacing: Scale.u(8)
        z: 30

        Repeater {
            model: UiHost.toasts
            delegate: Rectangle {
                objectName: "toast"
                property string text: modelData.text
                anchors.horizontalCenter: parent ? parent.horizontalCenter : undefined
                width: label.implicitWidth + Scale.u(40)
                height: label.implicitHeight + Scale.u(20)
                radius: Scale.u(8)
                color: Qt.rgba(0, 0, 0, 0.78)

                AppText {
                    id: label
                    anchors.centerIn: parent
                    text: modelData.text
                    color: "white"
                    size: 15
                }
            }
        }
    }

    // The loading overlay: a barrier that keeps the page from taps, a spinner and the text.
    // It, the status dialog and the confirmation dialog are made after the first frame, which
    // shows none of them on a start, or at once when asked for before it.
    Loader {
        anchors.fill: parent
        z: 20
        active: UiHost.firstFrameShown || UiHost.loadingVisible
        sourceComponent: Component {
            Rectangle {
                objectName: "loadingOverlay"
                anchors.fill: parent
                visible: UiHost.loadingVisible
                color: Qt.rgba(0, 0, 0, 0.2)

                MouseArea { anchors.fill: parent; hoverEnabled: true }

                Rectangle {
                    anchors.centerIn: parent
                    width: Math.max(Scale.u(120), loadingLabel.implicitWidth + Scale.u(40))
                    height: Scale.u(120)
                    radius: Scale.u(12)
                    color: Qt.rgba(0, 0, 0, 0.78)

                    Column {
                        anchors.centerIn: parent
                        spacing: Scale.u(12)
                        BusyIndicator {
                            anchors.horizontalCenter: parent.horizontalCenter
                            width: Scale.u(40)
                            height: width
                            running: parent.visible
                            palette.dark: "white"
                        }
                        AppText {
                            id: loadingLabel
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: UiHost.loadingText
                            color: "white"
                            size: 14
                        }
                    }
                }
            }
        }
    }

    // The document dialog and the update dialogs are made after the first frame, which never
    // shows them (made with the root, they were two thirds of the TV layout's root making), or
    // at once when asked for before it.
    readonly property bool documentWanted: UiHost.firstFrameShown
                                           || (typeof documentDialog !== "undefined" && documentDialog !== null
                                               && documentDialog.shown)
    readonly property bool updateWanted: UiHost.firstFrameShown
                                         || (typeof updateDialogs !== "undefined" && updateDialogs !== null
                                             && (updateDialogs.updateShown || updateDialogs.quitShown))
    Loader {
        objectName: "documentDialogLoader"
        anchors.fill: parent
        z: 27
        active: root.documentWanted
        sourceComponent: Component {
            PcDocumentDialog {}
        }
    }
    // The update dialog and the quit-to-update dialog. Only the layout's own are made: the other's
    // would never be shown. Named by file, not as inline components, so the other layouts' files
    // (and the modules they import, the TV's glow effects) are not even compiled on this one.
    Loader {
        objectName: "updateDialogsLoader"
        anchors.fill: parent
        z: 28  // over the pages and the status dialog, under the toasts
        active: root.updateWanted
        source: !active ? "" : UiHost.mobileLayout ? Qt.resolvedUrl("MobileUpdateDialog.qml")
                                                   : Qt.resolvedUrl("PcUpdateDialogs.qml")
    }
    Loader {
        objectName: "tvUpdateDialogLoader"
        anchors.fill: parent
        z: 28
        active: UiHost.deviceType === "tv" && root.updateWanted
        source: active ? Qt.resolvedUrl("TvUpdateDialog.qml") : ""
    }

    // The status dialog ("custom_dialog"), centred over the window.
    Loader {
        anchors.fill: parent
        z: 25
        active: UiHost.firstFrameShown || UiHost.statusDialog.visible
        sourceComponent: Component {
            Item {
                StatusDialogContent {
                    objectName: "statusDialog"
                    anchors.centerIn: parent
                    visible: UiHost.statusDialog.visible
                    status: UiHost.statusDialog.status
                    message: UiHost.statusDialog.message
                }
            }
        }
    }

    // The confirmation dialog: a 38 % black barrier (a tap on it dismisses the dialog without an
    // answer), the title, the scrolling content and the two buttons.
    Loader {
        anchors.fill: parent
        z: 40
        active: UiHost.firstFrameShown || UiHost.commonDialog.visible
        sourceComponent: Component {
            Rectangle {
                id: commonBarrier
                objectName: "commonDialogBarrier"
                anchors.fill: parent
                visible: UiHost.commonDialog.visible
                color: Qt.rgba(0, 0, 0, 0.38)

                MouseArea {
                    anchors.fill: parent
                    onClicked: UiHost.finishCommonDialog(-1)
                }

                // Dark like the app's other dialogs (the logout and update dialogs).
                Rectangle {
                    objectName: "commonDialog"
                    anchors.centerIn: parent
                    width: Scale.u(300) + Scale.u(48)
                    height: dialogColumn.implicitHeight + Scale.u(48)
                    radius: Scale.u(12)
                    color: "#1E2638"
                    border.color: Qt.rgba(1, 1, 1, 0.15)
                    border.width: 1

                    MouseArea { anchors.fill: parent }  // a tap on the card is not a tap outside

                    Column {
                        id: dialogColumn
                        x: Scale.u(24)
                        y: Scale.u(24)
                        width: Scale.u(300)
                        spacing: Scale.u(16)

                        AppText {
                            objectName: "commonDialogTitle"
                            width: parent.width
                            text: UiHost.commonDialog.title
                            size: 18
                            weight: Font.Medium
                            color: "#FFFFFF"
                            wrapMode: Text.Wrap
                        }
                        Flickable {
                            width: Scale.u(300)
                            height: Math.min(Scale.u(200), contentText.implicitHeight)
                            contentHeight: contentText.implicitHeight
                            clip: true
                            boundsBehavior: Flickable.StopAtBounds
                            ScrollBar.vertical: ScrollBar {
                                policy: contentText.implicitHeight > Scale.u(200) ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
                            }
                            AppText {
                                id: contentText
                                objectName: "commonDialogContent"
                                width: Scale.u(300)
                                text: UiHost.commonDialog.content
                                textFormat: Text.RichText
                                wrapMode: Text.Wrap
                                size: 14
                                lineHeight: 1.3
                                color: Qt.rgba(1, 1, 1, 0.8)
                            }
                        }
                        Row {
                            anchors.right: parent.right
                            spacing: Scale.u(16)
                            Rectangle {
                                objectName: "commonDialogCancel"
                                width: Math.max(Scale.u(96), cancelLabel.implicitWidth + Scale.u(32))
                                height: Scale.u(36)
                                radius: height / 2
                                color: "transparent"
                                border.color: Qt.rgba(1, 1, 1, 0.5)
                                border.width: 1
                                AppText { id: cancelLabel; anchors.centerIn: parent; text: UiHost.cancelText(); size: 14; color: "#FFFFFF" }
                                MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: UiHost.finishCommonDialog(0) }
                            }
                            Rectangle {
                                objectName: "commonDialogConfirm"
                                width: Math.max(Scale.u(96), confirmLabel.implicitWidth + Scale.u(32))
                                height: Scale.u(36)
                                radius: height / 2
                                gradient: Gradient {
                                    GradientStop { position: 0; color: "#FFE063" }
                                    GradientStop { position: 1; color: "#FDD63A" }
                                }
                                AppText { id: confirmLabel; anchors.centerIn: parent; text: UiHost.confirmText(); size: 14; color: "#1A1A1A" }
                                MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: UiHost.finishCommonDialog(1) }
                            }
                        }
                    }
                }
            }
        }
    }
}
