#include "app/SingleInstance.h"

#include "TestEnvironment.h"

#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QLockFile>
#include <QProcess>
#include <QSignalSpy>

#include <atomic>
#include <memory>
#include <thread>

// The hand-off between starts of the program: a start hands its files to the window that
// serves, in another process in real use; here the other start runs on a thread of its own,
// whose blocking calls the serving side answers from this thread's event loop.
class tst_SingleInstance : public QObject
{
    Q_OBJECT

private slots:
    void handOff_data();
    void handOff();
    void oneServerPerKey();
    void firstStartServes();
    void staleLockAndSocket();
    void garbageIgnored_data();
    void garbageIgnored();

private:
    // Hands the paths over from another thread; true once the serving side took them.
    static bool handOffFromThread(const QString &Key, const QStringList &Paths);
    static void waitWhileServing(const std::atomic<bool> &Done);
};

// The serving side answers from this thread's event loop while the other thread waits; the
// other thread always ends, its own waits being bounded.
void tst_SingleInstance::waitWhileServing(const std::atomic<bool> &Done)
{
    QDeadlineTimer deadline(60000);
    while (!Done && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

bool tst_SingleInstance::handOffFromThread(const QString &Key, const QStringList &Paths)
{
    std::atomic<bool> done{false};
    bool taken = false;
    std::thread start([&] {
        SingleInstance other(Key);
        taken = other.HandOff(Paths);
        done = true;
    });
    waitWhileServing(done);
    start.join();
    return taken;
}

void tst_SingleInstance::handOff_data()
{
    QTest::addColumn<QStringList>("paths");

    QTest::newRow("one file") << QStringList{"/music/a.flac"};
    QTest::newRow("names that break shells and URLs")
            << QStringList{QString::fromUtf8("/m/Ärger & Co + 音楽 'x' \"y\".flac"),
                           "C:/Users/J\u00fcrgen/M\u00fcsik/b.FLAC", "/a\nb.flac"};
    QStringList many;
    for (int i = 0; i < 2000; ++i)
        many << QStringLiteral("/a rather long folder name for an album/%1 track.flac").arg(i);
    QTest::newRow("a selection of two thousand") << many;
}

void tst_SingleInstance::handOff()
{
    QFETCH(QStringList, paths);

    SingleInstance window(QStringLiteral("Conv\n7"));
    QVERIFY(window.Listen());
    QSignalSpy received(&window, &SingleInstance::PathsReceived);
    QVERIFY(handOffFromThread(QStringLiteral("Conv\n7"), paths));
    QTRY_COMPARE(received.size(), 1);
    QCOMPARE(received.constFirst().constFirst().toStringList(), paths);
}

// One start of a deployment serves; another deployment's start serves its own.
void tst_SingleInstance::oneServerPerKey()
{
    SingleInstance first(QStringLiteral("Conv\n7"));
    SingleInstance second(QStringLiteral("Conv\n7"));
    SingleInstance other(QStringLiteral("Other\n8"));
    QVERIFY(first.Listen());
    QVERIFY(!second.Listen());
    QVERIFY(other.Listen());
    QVERIFY(SingleInstance::ServerName(QStringLiteral("Conv\n7"))
            != SingleInstance::ServerName(QStringLiteral("Other\n8")));

    QSignalSpy toFirst(&first, &SingleInstance::PathsReceived);
    QSignalSpy toOther(&other, &SingleInstance::PathsReceived);
    QVERIFY(handOffFromThread(QStringLiteral("Other\n8"), {"/o.flac"}));
    QTRY_COMPARE(toOther.size(), 1);
    QCOMPARE(toFirst.size(), 0);
}

// With no window running, a start with files serves the later ones itself.
void tst_SingleInstance::firstStartServes()
{
    SingleInstance start(QStringLiteral("Conv\n7"));
    QVERIFY(!start.HandOff({"/first.flac"}));
    QSignalSpy received(&start, &SingleInstance::PathsReceived);
    QVERIFY(handOffFromThread(QStringLiteral("Conv\n7"), {"/second.flac"}));
    QTRY_COMPARE(received.size(), 1);
    QCOMPARE(received.constFirst().constFirst().toStringList(), QStringList{"/second.flac"});
}

// A window that died leaves its lock naming a process that is gone, and on Linux its socket
// file: the next start serves all the same.
void tst_SingleInstance::staleLockAndSocket()
{
    const QString name = SingleInstance::ServerName(QStringLiteral("Conv\n7"));
    // The number of a process that has ended: this test itself, run once more to list its
    // functions.
    QProcess ended;
    ended.start(QCoreApplication::applicationFilePath(), {QStringLiteral("-functions")});
    QVERIFY(ended.waitForStarted());
    const qint64 pid = ended.processId();
    QVERIFY(ended.waitForFinished());
    QFile lock(QDir::tempPath() + '/' + name + QStringLiteral(".lock"));
    QVERIFY(lock.open(QIODevice::WriteOnly));
    // No host named: the lock is this machine's (Windows names it by COMPUTERNAME, others by
    // the host name).
    lock.write(QByteArray::number(pid) + "\nkelvane\n\n");
    lock.close();
#ifndef Q_OS_WIN
    QFile socket(QDir::tempPath() + '/' + name);
    QVERIFY(socket.open(QIODevice::WriteOnly));
    socket.close();
#endif
    SingleInstance start(QStringLiteral("Conv\n7"));
    QVERIFY(start.Listen());
    QSignalSpy received(&start, &SingleInstance::PathsReceived);
    QVERIFY(handOffFromThread(QStringLiteral("Conv\n7"), {"/x.flac"}));
    QTRY_COMPARE(received.size(), 1);
}

// Whatever else reaches the socket hands nothing over and leaves the window serving.
void tst_SingleInstance::garbageIgnored_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("text") << QByteArray("GET / HTTP/1.1\r\n\r\n");
    QTest::newRow("a message that claims more than it holds")
            << SingleInstance::Message({"/a.flac"}).left(9);
    QTest::newRow("paths not ended as they should be")
            << QByteArray("\x00\x00\x00\x07/a.flac", 11);
    QTest::newRow("nothing") << QByteArray();
    QByteArray huge = SingleInstance::Message({"/a.flac"});
    huge[0] = '\x01';  // 16 MiB and more
    QTest::newRow("a length beyond any selection") << huge;
    QTest::newRow("more than any selection")
            << QByteArray(int(SingleInstance::MaximumMessageBytes) + 1024, '\xff');
}

void tst_SingleInstance::garbageIgnored()
{
    QFETCH(QByteArray, bytes);

    SingleInstance window(QStringLiteral("Conv\n7"));
    QVERIFY(window.Listen());
    QSignalSpy received(&window, &SingleInstance::PathsReceived);
    // A stranger on this thread's own event loop, beside the serving side.
    QLocalSocket stranger;
    stranger.connectToServer(SingleInstance::ServerName(QStringLiteral("Conv\n7")));
    QTRY_COMPARE(stranger.state(), QLocalSocket::ConnectedState);
    stranger.write(bytes);
    // Until the window drops it, or gives up waiting for the rest of a message.
    QTRY_COMPARE_WITH_TIMEOUT(stranger.state(), QLocalSocket::UnconnectedState, 20000);
    QCOMPARE(received.size(), 0);

    QVERIFY(handOffFromThread(QStringLiteral("Conv\n7"), {"/after.flac"}));
    QTRY_COMPARE(received.size(), 1);
    QCOMPARE(received.constFirst().constFirst().toStringList(), QStringList{"/after.flac"});
}

KELVANE_TEST_MAIN(tst_SingleInstance)
#include "tst_singleinstance.moc"
