#include "mainwindow.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    // Declared after the application object, so destroyed before it.
    MainWindow window;
    window.show();
    return app.exec();
}
