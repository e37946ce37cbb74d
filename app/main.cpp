#include "mainwindow.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    // Declared after the application object, so destroyed before it. Closing the window ends
    // the event loop; an update that is still running then ends in the window's destructor,
    // before the process exits.
    MainWindow window;
    window.show();
    return app.exec();
}
