/*
 * Checks how MainWindow takes source files, whether dragged onto it or passed as startup
 * arguments. Each data row starts from a new window, a fixed configuration and cleared settings,
 * and cleanup() destroys the window before it empties the shared temporary folder. A test makes
 * real files there, sends synthetic drag events or calls UseStartupArguments(), and then compares
 * the text of the file name field and the stored LastSelectFolder setting with the expected paths.
 * DraggedSourceFiles() is also called directly, for its rule on extensions and folders without a
 * window's part in it.
 */
#include "TestEnvironment.h"
#include "ConfigurationFile.h"
#include "ConverterStandIn.h"
#include "PendingRequests.h"
#include "TelemetryServer.h"

#include "config/Configuration.h"
#include "ui/MainWindow.h"

#include <QDir>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>

#include <memory>

// Dropping a file on the window, with the drag-and-drop events that Qt delivers to the widget
// under the cursor and passes up to the window.
class tst_DragDrop : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void drops_data();
    void drops();
    void refusedWhileConverting();
    void folderDraggedAgain();
    void draggedSourceFiles_data();
    void draggedSourceFiles();
    void startupArguments_data();
    void startupArguments();

private:
    // What the window answered to each of the three events. The flags after a refused enter stay
    // false, because dragAndDrop() returns before it sends the rest.
    struct Delivery
    {
        bool enterAccepted = false;
        bool moveAccepted = false;
        bool dropAccepted = false;
    };

    // Drags the data over the widget at the point, as the window system does, and drops it.
    Delivery dragAndDrop(const QMimeData &data, const QPoint &point);
    // Gives the full path of the new file, or an empty string when it could not be created or
    // written; callers check for that.
    QString makeFile(const QString &name);
    QLineEdit *selectedFile() const
    {
        return m_Window->findChild<QLineEdit *>(QStringLiteral("selectedFileLineEdit"));
    }
    // Reads the setting back from the application's store. Despite the key's name, the tests
    // expect the full path of the first chosen file here, and an empty string when nothing was
    // chosen.
    QString rememberedFile() const
    {
        return Configuration::ApplicationSettings->value(QStringLiteral("LastSelectFolder"))
                .toString();
    }

    TelemetryServer m_Server;
    std::unique_ptr<MainWindow> m_Window;
    // One folder serves the whole class, so its path stays the same while cleanup() empties it
    // between rows.
    QTemporaryDir m_Files;
};

// A failed check here makes Qt Test skip all the test functions, so none runs without the server
// listening or without a usable folder.
void tst_DragDrop::initTestCase()
{
    QVERIFY(m_Server.listen(KELVANE_TEST_TELEMETRY_PORT));
    QVERIFY(m_Files.isValid());
}

void tst_DragDrop::init()
{
    // The configuration is loaded before the window is built. Its source list "FLAC,wav" is
    // repeated in drops(), which passes the same text to DraggedSourceFiles(); the two must agree.
    QVERIFY(ConfigurationFile().load(
            R"({"AppName":"Conv","BrandName":"Maker","SourceFormatExtension":"FLAC,wav",)"
            R"("OutputFormatExtension":"mp3","FFMPEGArguments":"-y"})"));
    // Without this, a path stored by the previous row would still be there, and a row that expects
    // a refusal would find it in rememberedFile().
    Configuration::ApplicationSettings->clear();
    m_Window = std::make_unique<MainWindow>();
    // Nothing here calls show(), so the wait succeeds only if the window shows itself while being
    // constructed.
    QVERIFY(QTest::qWaitForWindowExposed(m_Window.get()));
}

void tst_DragDrop::cleanup()
{
    m_Window.reset();
    ConverterStandIn::remove();
    // Requests may outlive the window that began them, so up to ten seconds are allowed for them
    // to finish. On a timeout the macro returns at once, and the folder is not emptied.
    QTRY_VERIFY_WITH_TIMEOUT(AllRequestsFinished(), 10000);
    // Each row's folder holds only its own files: a folder dropped takes all it holds.
    QVERIFY(QDir(m_Files.path()).removeRecursively());
    // removeRecursively() deletes the folder itself as well as its contents, so it has to be made
    // again for the next row.
    QVERIFY(QDir().mkpath(m_Files.path()));
}

tst_DragDrop::Delivery tst_DragDrop::dragAndDrop(const QMimeData &data, const QPoint &point)
{
    // childAt() gives null where no child covers the point; the window itself then receives the
    // events.
    QWidget *target = m_Window->childAt(point);
    if (!target)
        target = m_Window.get();
    // A drag event carries its position in the coordinates of the widget it is sent to, while the
    // point comes in the window's.
    const QPoint local = target->mapFrom(m_Window.get(), point);
    const Qt::DropActions actions = Qt::CopyAction | Qt::LinkAction;
    Delivery delivery;

    QDragEnterEvent enter(local, actions, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    // Qt creates drag and drop events as ignored, so true here means that a handler accepted this
    // one.
    delivery.enterAccepted = enter.isAccepted();
    if (!delivery.enterAccepted)
        return delivery;   // Qt sends nothing more to a window that refused the drag
    QDragMoveEvent move(local, actions, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &move);
    delivery.moveAccepted = move.isAccepted();
    QDropEvent drop(QPointF(local), actions, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    delivery.dropAccepted = drop.isAccepted();
    return delivery;
}

QString tst_DragDrop::makeFile(const QString &name)
{
    const QString path = m_Files.path() + QLatin1Char('/') + name;
    // Makes the missing parent folders too: "Album/CD2/1 One.FLAC" needs both Album and CD2. Where
    // they exist already, mkpath() still succeeds.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    // Four bytes are enough, since these tests never decode the file. A short write counts as a
    // failure, like a failed open.
    if (!file.open(QIODevice::WriteOnly) || file.write("fLaC") != 4)
        return QString();
    // The file is closed as the function returns, so the bytes are written out before the caller
    // uses the path.
    return path;
}

void tst_DragDrop::drops_data()
{
    QTest::addColumn<QStringList>("files");         // made; "/" in a name makes its folders
    QTest::addColumn<QStringList>("dragged");       // dragged in this order; empty: the files
    QTest::addColumn<QList<QUrl>>("extraUrls");     // dragged after them
    QTest::addColumn<QStringList>("chosen");        // in order; empty when refused

    const QList<QUrl> none;
    const QStringList all;
    QTest::newRow("one file of the first extension")
            << QStringList{"a.flac"} << all << none << QStringList{"a.flac"};
    QTest::newRow("upper-case extension")
            << QStringList{"B.FLAC"} << all << none << QStringList{"B.FLAC"};
    QTest::newRow("mixed-case second extension")
            << QStringList{"c.WaV"} << all << none << QStringList{"c.WaV"};
    const QString awkward = QString::fromUtf8("Ärger – 音楽.flac");
    QTest::newRow("non-ASCII name") << QStringList{awkward} << all << none << QStringList{awkward};
    QTest::newRow("other extension") << QStringList{"d.mp3"} << all << none << QStringList();
    // The part after the last dot decides: "e.flac.txt" counts as txt, although .flac occurs in
    // its name.
    QTest::newRow("extension only inside the name")
            << QStringList{"e.flac.txt"} << all << none << QStringList();
    QTest::newRow("no extension") << QStringList{"flac"} << all << none << QStringList();
    QTest::newRow("two files, in the order dragged")
            << QStringList{"g.flac", "f.flac"} << all << none << QStringList{"g.flac", "f.flac"};
    // Files of other formats are passed over without refusing the drag, and the sources keep the
    // order in which they were dragged.
    QTest::newRow("sources among other files")
            << QStringList{"x.txt", "f.flac", "cover.jpg", "g.wav"} << all << none
            << QStringList{"f.flac", "g.wav"};
    // Numbers in names compare by value, so 2 comes before 10, where plain text order would put
    // "10 Ten" first. The folder's own files come before those of its subfolder CD2.
    QTest::newRow("a folder: its sources across subfolders, in name order")
            << QStringList{"Album/10 Ten.flac", "Album/2 Two.flac", "Album/cover.jpg",
                           "Album/CD2/1 One.FLAC"}
            << QStringList{"Album"} << none
            << QStringList{"Album/2 Two.flac", "Album/10 Ten.flac", "Album/CD2/1 One.FLAC"};
    // A folder's files take the folder's place in the dragged order, so single.flac, dragged
    // first, stays first.
    QTest::newRow("a folder and a file")
            << QStringList{"Album/1.flac", "single.flac"} << QStringList{"single.flac", "Album"}
            << none << QStringList{"single.flac", "Album/1.flac"};
    QTest::newRow("a folder without sources")
            << QStringList{"Photos/p.jpg"} << QStringList{"Photos"} << none << QStringList();
    QTest::newRow("web address") << QStringList() << all
                                 << QList<QUrl>{QUrl("https://x.example/h.flac")} << QStringList();
    // Unlike a local file of another format, a web address refuses the whole drag: k.flac would be
    // taken if it were dragged alone.
    QTest::newRow("a file and a web address")
            << QStringList{"k.flac"} << all << QList<QUrl>{QUrl("https://x.example/h.flac")}
            << QStringList();
    QTest::newRow("file that does not exist")
            << QStringList() << all << QList<QUrl>{QUrl::fromLocalFile("/nonexistent/i.flac")}
            << QStringList();
    // With no file, no dragged name and no extra URL, drops() puts plain text in the mime data,
    // here a path ending in .flac. Text alone must not count as a file.
    QTest::newRow("no URL at all") << QStringList() << all << none << QStringList();
}

void tst_DragDrop::drops()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, dragged);
    QFETCH(QList<QUrl>, extraUrls);
    QFETCH(QStringList, chosen);

    for (const QString &name : files)
        QVERIFY(!makeFile(name).isEmpty());
    QList<QUrl> urls;
    // An empty "dragged" column stands for the files themselves. The folder rows fill it, because
    // there the folder is dragged and not the files made inside it.
    for (const QString &name : dragged.isEmpty() ? files : dragged)
        urls << QUrl::fromLocalFile(m_Files.path() + QLatin1Char('/') + name);
    urls << extraUrls;
    QMimeData data;
    if (!urls.isEmpty())
        data.setUrls(urls);
    else
        data.setText(QStringLiteral("/some/where/j.flac"));

    // Over the file name field, which takes no drops itself, so the window gets them.
    const QPoint overTextField = selectedFile()->geometry().center();
    const Delivery delivery = dragAndDrop(data, overTextField);

    // An empty "chosen" column means that the enter event itself must be refused, so no move or
    // drop follows.
    const bool accepted = !chosen.isEmpty();
    QCOMPARE(delivery.enterAccepted, accepted);
    QStringList expected;
    for (const QString &name : chosen)
        expected << m_Files.path() + QLatin1Char('/') + name;
    QCOMPARE(MainWindow::DraggedSourceFiles(&data, QStringLiteral("FLAC,wav")), expected);
    // One file shows its path, as it always has; several are named together.
    QCOMPARE(selectedFile()->text(), expected.size() > 1 ? MainWindow::SelectionText(expected)
                                                         : expected.value(0));
    // value(0) gives an empty string for an empty list, so a refused row checks that nothing was
    // stored. With several files, the first one is remembered.
    QCOMPARE(rememberedFile(), expected.value(0));
    if (accepted) {
        QVERIFY(delivery.moveAccepted);
        QVERIFY(delivery.dropAccepted);
    }
}

void tst_DragDrop::refusedWhileConverting()
{
    QVERIFY(ConverterStandIn::install(ConverterStandIn::Script().hang()));
    QMimeData first;
    first.setUrls({QUrl::fromLocalFile(makeFile(QStringLiteral("first.flac")))});
    QVERIFY(dragAndDrop(first, QPoint(300, 150)).dropAccepted);
    auto *convert = m_Window->findChild<QPushButton *>(QStringLiteral("convertButton"));
    QTest::mouseClick(convert, Qt::LeftButton);
    // The converter starts as a separate step after the click, so its start is waited for.
    // Dragging earlier could meet a window that is not converting yet.
    QTRY_VERIFY(ConverterStandIn::isRunning());
    QCOMPARE(convert->text(), QStringLiteral("Cancel"));

    QMimeData second;
    second.setUrls({QUrl::fromLocalFile(makeFile(QStringLiteral("second.flac")))});
    QVERIFY(!dragAndDrop(second, QPoint(300, 150)).enterAccepted);
    // A drop that arrives anyway (the drag entered before the conversion began) changes
    // nothing either.
    QDropEvent drop(QPointF(300, 150), Qt::CopyAction, &second, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(m_Window.get(), &drop);
    QVERIFY(!drop.isAccepted());

    const QString firstPath = first.urls().constFirst().toLocalFile();
    QCOMPARE(selectedFile()->text(), firstPath);
    QCOMPARE(rememberedFile(), firstPath);
    QCOMPARE(ConverterStandIn::arguments().value(1), firstPath);
}

// A folder is walked as a drag enters: dragged again, it gives what it holds by then.
void tst_DragDrop::folderDraggedAgain()
{
    const QString first = makeFile(QStringLiteral("Album/1.flac"));
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QFileInfo(first).path())});
    QVERIFY(dragAndDrop(data, QPoint(300, 150)).dropAccepted);
    // A folder with a single source is shown like a single file, by that file's path.
    QCOMPARE(selectedFile()->text(), first);

    const QString second = makeFile(QStringLiteral("Album/2.flac"));
    // The same mime data with the same folder URL is used again, so a list remembered from the
    // first drag would miss 2.flac and fail the next check.
    QVERIFY(dragAndDrop(data, QPoint(300, 150)).dropAccepted);
    QCOMPARE(selectedFile()->text(), MainWindow::SelectionText({first, second}));
}

// The acceptance rule on its own, including what a window cannot be shown: a folder whose
// name ends like a source file.
void tst_DragDrop::draggedSourceFiles_data()
{
    QTest::addColumn<QString>("extensions");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("folder");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("file") << "FLAC" << "k.flac" << false << true;
    // A directory is not taken for a file because of its name. It is searched like other folders,
    // and this one is empty.
    QTest::newRow("folder named like a source") << "FLAC" << "l.flac" << true << false;
    // Splitting "FLAC," leaves an empty entry after the comma, and "m." has an empty extension;
    // the two must not match each other.
    QTest::newRow("empty extension in the list") << "FLAC," << "m." << false << false;
    QTest::newRow("no extensions configured") << "" << "n.flac" << false << false;
    QTest::newRow("third of three") << "wav,aiff,aif" << "o.AIF" << false << true;
}

void tst_DragDrop::draggedSourceFiles()
{
    QFETCH(QString, extensions);
    QFETCH(QString, name);
    QFETCH(bool, folder);
    QFETCH(bool, accepted);

    const QString path = m_Files.path() + QLatin1Char('/') + name;
    // Either branch makes something that exists on disk, so a row that expects nothing is refused
    // by the rule and not because the path is missing.
    QVERIFY(folder ? QDir().mkpath(path) : !makeFile(name).isEmpty());
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(path)});
    QCOMPARE(MainWindow::DraggedSourceFiles(&data, extensions),
             accepted ? QStringList{path} : QStringList());
}

// A file given at start: what "Open with" and a drop on the program's icon pass (a path,
// relative to the folder the program starts in or absolute) is taken as a drop of it would be.
void tst_DragDrop::startupArguments_data()
{
    QTest::addColumn<QStringList>("files");      // made in the files' folder; "/" ends a folder
    QTest::addColumn<QStringList>("arguments");  // "@" stands for the files' folder
    QTest::addColumn<QStringList>("chosen");     // the files' names; empty when none is chosen

    // The spaces, "&", "+" and non-ASCII letters have to reach the field unchanged, with no
    // decoding or escaping on the way.
    const QString awkward = QString::fromUtf8("Ärger – Air & Co + 音楽.flac");
    QTest::newRow("source file")
            << QStringList{"a.flac"} << QStringList{"@/a.flac"} << QStringList{"a.flac"};
    QTest::newRow("second extension, upper case")
            << QStringList{"B.WAV"} << QStringList{"@/B.WAV"} << QStringList{"B.WAV"};
    QTest::newRow("spaces, &, + and non-ASCII")
            << QStringList{awkward} << QStringList{"@/" + awkward} << QStringList{awkward};
    QTest::newRow("relative to the starting folder")
            << QStringList{"c.flac"} << QStringList{"c.flac"} << QStringList{"c.flac"};
    QTest::newRow("other format")
            << QStringList{"d.mp3"} << QStringList{"@/d.mp3"} << QStringList();
    QTest::newRow("no such file") << QStringList() << QStringList{"@/e.flac"} << QStringList();
    QTest::newRow("folder named like a source") << QStringList{"h.flac/"}
                                                << QStringList{"@/h.flac"} << QStringList();
    // One argument is absolute and the other relative, and the result follows the order of the
    // arguments: g.flac before f.flac.
    QTest::newRow("two files, as given") << QStringList{"f.flac", "g.flac"}
                                         << QStringList{"@/g.flac", "f.flac"}
                                         << QStringList{"g.flac", "f.flac"};
    QTest::newRow("a folder") << QStringList{"Album/", "Album/b.flac", "Album/a.flac"}
                              << QStringList{"@/Album"}
                              << QStringList{"Album/a.flac", "Album/b.flac"};
    // Arguments that cannot be used are dropped one by one, and f.flac is still chosen from
    // between them.
    QTest::newRow("a source among others") << QStringList{"d.mp3", "f.flac"}
                                           << QStringList{"@/d.mp3", "@/f.flac", "@/nothing.flac"}
                                           << QStringList{"f.flac"};
    // An empty argument still counts as an argument, so this row expects the debug message. The
    // next row has no arguments and expects none.
    QTest::newRow("empty argument") << QStringList() << QStringList{""} << QStringList();
    QTest::newRow("none") << QStringList() << QStringList() << QStringList();
}

void tst_DragDrop::startupArguments()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, chosen);

    for (const QString &name : files) {
        // A folder has to come before its files in the column: mkdir() fails on a folder that
        // makeFile() has already created.
        if (name.endsWith(QLatin1Char('/')))
            QVERIFY(QDir(m_Files.path()).mkdir(name.chopped(1)));
        else
            QVERIFY(!makeFile(name).isEmpty());
    }
    for (QString &argument : arguments)
        argument.replace(QLatin1Char('@'), m_Files.path());
    // The current folder belongs to the whole process. It is put back right after the call, so
    // that later rows and cleanup() do not run from inside the temporary folder.
    const QString previousFolder = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_Files.path()));
    if (chosen.isEmpty() && !arguments.isEmpty()) {
        // As a pattern: the text form of ignoreMessage() takes 8-bit text, which is not UTF-8
        // everywhere (the temporary folder's path may hold the user's name, "Jürgen").
        const QString line = QStringLiteral("Not a file to convert: \"%1\"")
                                     .arg(arguments.join(QLatin1Char(' ')));
        // Has to be registered before the call. Qt Test fails the row if the announced message
        // does not come, so this also checks that it is written. The anchors make the pattern
        // match the whole line.
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(
                QLatin1Char('^') + QRegularExpression::escape(line) + QLatin1Char('$')));
    }
    m_Window->UseStartupArguments(arguments);
    QVERIFY(QDir::setCurrent(previousFolder));

    QStringList expected;
    for (const QString &name : chosen)
        expected << m_Files.path() + QLatin1Char('/') + name;
    QCOMPARE(selectedFile()->text(), expected.size() > 1 ? MainWindow::SelectionText(expected)
                                                         : expected.value(0));
    QCOMPARE(rememberedFile(), expected.value(0));
}

KELVANE_TEST_MAIN(tst_DragDrop)
#include "tst_dragdrop.moc"
