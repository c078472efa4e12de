#include "app/MessageHandler.h"
#include "config/Configuration.h"
#include "ui/MainWindow.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    qInstallMessageHandler(MessageHandler);
    QApplication application(argc, argv);
    Configuration::Initialize();
    MainWindow window;
    // A file to convert, given as Explorer's "Open with" or a drop on the program's icon does.
    window.UseStartupArguments(QCoreApplication::arguments().mid(1));
    window.show();
    return application.exec();
}
