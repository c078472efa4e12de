#include "ui/MainWindow.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDesktopServices>
#include <QMessageBox>

namespace {

// The server's own words: neither the title nor the message is translated.
const QString UpdateTitle = QStringLiteral("Update Available");

// The answer comes over plain HTTP, so anyone on the way may have written it: its message is
// shown as text, never as markup with links of its own.
QMessageBox::StandardButton AskAboutUpdate(QWidget *Parent, const QString &Message,
                                           QMessageBox::StandardButtons Buttons,
                                           QMessageBox::StandardButton DefaultButton)
{
    QMessageBox box(QMessageBox::Warning, UpdateTitle, Message, Buttons, Parent);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(DefaultButton);
    return QMessageBox::StandardButton(box.exec());
}

// ... and only a web page is opened, never a file share, a program's own scheme or a script.
void OpenUpdatePage(const QUrl &Page)
{
    const QString scheme = Page.scheme();
    if (!Page.isValid() || Page.host().isEmpty()
        || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        qDebug() << "Update page not opened, as it is not a web address:" << Page;
        return;
    }
    QDesktopServices::openUrl(Page);
}

} // namespace

void MainWindow::StartUpdate()
{
}

void MainWindow::AppInitialization(QVariantMap Contents)
{
    qDebug() << "AppInitialization:";
    if (!Contents.contains(QStringLiteral("Update")))
        return;

    const QVariantMap update = Contents.value(QStringLiteral("Update")).toMap();
    const QString message = update.value(QStringLiteral("Message")).toString();
    const QUrl page(update.value(QStringLiteral("BrowsableURL")).toString());

    if (update.value(QStringLiteral("Required")).toInt() == 1) {
        AskAboutUpdate(this, message, QMessageBox::Ok, QMessageBox::Ok);
        OpenUpdatePage(page);
        QCoreApplication::exit(0);
        return;
    }
    const auto answer = AskAboutUpdate(this, message, QMessageBox::Yes | QMessageBox::No,
                                       QMessageBox::Yes);
    if (answer == QMessageBox::Yes)
        OpenUpdatePage(page);
}

void MainWindow::AdLinkClicked(QUrl link)
{
    qDebug() << "Link clicked:" << link;
    QDesktopServices::openUrl(link);
}
