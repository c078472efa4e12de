#include "app/MessageHandler.h"
#include "app/SingleInstance.h"
#include "config/Configuration.h"
#include "ui/MainWindow.h"

#include <QApplication>
#include <QFileInfo>

int main(int argc, char *argv[])
{
    qInstallMessageHandler(MessageHandler);
    QApplication application(argc, argv);
    Configuration::Initialize();

    // Files to convert, given as Explorer's "Open with" (one start per file), a drop on the
    // program's icon or a desktop entry does. A window of this deployment that runs already
    // takes them, and this start ends without a trace: no window, no event, no setting.
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    SingleInstance instance(Configuration::InstanceKey());
    if (arguments.isEmpty()) {
        instance.Listen();
    } else {
        QStringList paths;
        for (const QString &argument : arguments)
            paths << (argument.isEmpty() ? argument : QFileInfo(argument).absoluteFilePath());
        if (instance.HandOff(paths))
            return 0;
    }

    MainWindow window;
    QObject::connect(&instance, &SingleInstance::PathsReceived,
                     &window, &MainWindow::TakeHandedFiles);
    window.UseStartupArguments(arguments);
    window.show();
    return application.exec();
}
