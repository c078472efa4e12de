/*
 * Makes small trees of empty files in a temporary folder, has SourceFiles::Collect gather from
 * paths inside them, and compares the returned list in full, order included. The table rows hold
 * relative paths, and collect() puts the temporary folder in front of them, so one row serves
 * wherever that folder lies. The case of a link pointing back up builds its own tree and is
 * skipped on Windows.
 */
#include "ui/conversion/SourceFiles.h"

#include "TestEnvironment.h"

#include <QFile>
#include <QObject>
#include <QTemporaryDir>

// The files that a selection of files and folders gives to convert, on small folder trees.
class tst_SourceFiles : public QObject
{
    Q_OBJECT

private slots:
    void collect_data();
    void collect();
    void linkBackUpIsNotFollowed();
};

void tst_SourceFiles::collect_data()
{
    QTest::addColumn<QStringList>("files");      // made in the tree, relative
    QTest::addColumn<QStringList>("named");      // what the selection names, relative
    QTest::addColumn<QString>("extensions");
    QTest::addColumn<QStringList>("expected");   // relative

    QTest::newRow("one file") << QStringList{"Air.flac"} << QStringList{"Air.flac"}
                              << "FLAC" << QStringList{"Air.flac"};
    // The list asks for "flac" in lower case while the names end in .FLAC and .Flac, so neither
    // side's case may matter.
    QTest::newRow("extension in any case")
            << QStringList{"A.FLAC", "b.Flac"} << QStringList{"A.FLAC", "b.Flac"} << "flac"
            << QStringList{"A.FLAC", "b.Flac"};
    QTest::newRow("another format gives nothing")
            << QStringList{"a.wav", "b.mp3"} << QStringList{"a.wav", "b.mp3"} << "FLAC"
            << QStringList();
    QTest::newRow("several extensions")
            << QStringList{"a.wav", "b.flac", "c.mp3"} << QStringList{"a.wav", "b.flac", "c.mp3"}
            << "FLAC,WAV" << QStringList{"a.wav", "b.flac"};
    QTest::newRow("files in the order named")
            << QStringList{"b.flac", "a.flac"} << QStringList{"b.flac", "a.flac"} << "FLAC"
            << QStringList{"b.flac", "a.flac"};
    // Neither "gone.flac" nor "gone" is made. They stand on both sides of a.flac, so a missing
    // path must not end the gathering early.
    QTest::newRow("missing path gives nothing")
            << QStringList{"a.flac"} << QStringList{"gone.flac", "a.flac", "gone"} << "FLAC"
            << QStringList{"a.flac"};
    // Compared as plain text, "10 Finale" would come before "2 Song", since '1' sorts before '2'.
    QTest::newRow("folder: its files by name, numbers by value")
            << QStringList{"Album/10 Finale.flac", "Album/2 Song.flac", "Album/1 Intro.flac",
                           "Album/cover.jpg"}
            << QStringList{"Album"} << "FLAC"
            << QStringList{"Album/1 Intro.flac", "Album/2 Song.flac", "Album/10 Finale.flac"};
    QTest::newRow("folder: subfolders included")
            << QStringList{"Box/CD2/01.flac", "Box/CD1/02.flac", "Box/CD1/01.flac"}
            << QStringList{"Box"} << "FLAC"
            << QStringList{"Box/CD1/01.flac", "Box/CD1/02.flac", "Box/CD2/01.flac"};
    // The first mention fixes a file's place: b.flac comes first by name, the folder then adds
    // just a.flac, and the last mention adds nothing.
    QTest::newRow("a file named twice, or in a folder named too, once")
            << QStringList{"Album/a.flac", "Album/b.flac"}
            << QStringList{"Album/b.flac", "Album", "Album/b.flac"} << "FLAC"
            << QStringList{"Album/b.flac", "Album/a.flac"};
    QTest::newRow("empty folder") << QStringList{"Empty/notes.txt"} << QStringList{"Empty"}
                                  << "FLAC" << QStringList();
}

void tst_SourceFiles::collect()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, named);
    QFETCH(QString, extensions);
    QFETCH(QStringList, expected);

    QTemporaryDir tree;
    QVERIFY(tree.isValid());
    for (const QString &file : files) {
        // For "Air.flac" the path is ".", which is already there, and mkpath also succeeds on a
        // folder that exists.
        QVERIFY(QDir(tree.path()).mkpath(QFileInfo(file).path()));
        QFile made(tree.filePath(file));
        QVERIFY(made.open(QIODevice::WriteOnly));
    }
    QStringList paths;
    for (const QString &path : named)
        paths << tree.filePath(path);
    QStringList absolute;
    for (const QString &path : expected)
        absolute << QFileInfo(tree.filePath(path)).absoluteFilePath();

    // Both lists must agree in length, order and spelling, so Collect has to return absolute
    // paths.
    QCOMPARE(SourceFiles::Collect(paths, extensions), absolute);
}

void tst_SourceFiles::linkBackUpIsNotFollowed()
{
#ifdef Q_OS_WIN
    QSKIP("Making a folder link needs rights that a Windows user may not have");
#else
    QTemporaryDir tree;
    QVERIFY(QDir(tree.path()).mkpath(QStringLiteral("Album/Disc")));
    QFile track(tree.filePath(QStringLiteral("Album/Disc/1.flac")));
    QVERIFY(track.open(QIODevice::WriteOnly));
    track.close();
    // Followed, the link would give the same track again as Album/Disc/up/Disc/1.flac, and so on
    // ever deeper.
    QVERIFY(QFile::link(tree.filePath(QStringLiteral("Album")),
                        tree.filePath(QStringLiteral("Album/Disc/up"))));
    QCOMPARE(SourceFiles::Collect({tree.filePath(QStringLiteral("Album"))}, QStringLiteral("FLAC")),
             QStringList{QFileInfo(track).absoluteFilePath()});
#endif
}

KELVANE_TEST_MAIN(tst_SourceFiles)
#include "tst_sourcefiles.moc"
