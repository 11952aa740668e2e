import QtQuick
import QtQuick.Controls

ApplicationWindow {
    id: root
    objectName: "mainWindow"
    width: 1100
    height: 720
    visible: false
    title: "VexMora"

    // Set by the start-up sequence: the UI tree has started, and its first frame was drawn.
    property bool uiStarted: false
    property bool firstFrameReleased: false

    Item {
        id: rootView
        objectName: "rootView"
        anchors.fill: parent
        visible: root.uiStarted && root.firstFrameReleased
    }
}
