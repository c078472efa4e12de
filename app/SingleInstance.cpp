#include "app/SingleInstance.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>

#include <algorithm>

namespace {

// A start waits this long for a window to take its files (the first window of a selection
// may still be coming up, on a slow machine), then opens its own.
constexpr int HandOffDeadlineMs = 30000;
// A connection that has not brought its whole message by then is dropped.
constexpr int MessageMs = 5000;
const char Taken = '1';

} // namespace

SingleInstance::SingleInstance(const QString &Key, QObject *parent)
    : QObject(parent)
    , m_Name(ServerName(Key))
    , m_Lock(QDir::tempPath() + QLatin1Char('/') + ServerName(Key) + QStringLiteral(".lock"))
{
    // Only a running process holds the lock: one that died leaves it to the next start.
    m_Lock.setStaleLockTime(0);
}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::ServerName(const QString &Key)
{
    // The home folder tells users apart on every system (and tests' homes from each other);
    // hashed, the name is short and safe for a socket path or a pipe name.
    QByteArray user = qgetenv("USER");
    if (user.isEmpty())
        user = qgetenv("USERNAME");
    const QByteArray seed = Key.toUtf8() + '\n' + user + '\n' + QDir::homePath().toUtf8();
    return QStringLiteral("kelvane-")
            + QString::fromLatin1(
                      QCryptographicHash::hash(seed, QCryptographicHash::Sha256).toHex().left(24));
}

bool SingleInstance::HandOff(const QStringList &Paths)
{
    const QDeadlineTimer deadline(HandOffDeadlineMs);
    while (!deadline.hasExpired()) {
        if (Send(Paths, deadline))
            return true;
        if (Listen())
            return false;
        // Another start holds the lock and is about to serve.
        QThread::msleep(20);
    }
    qDebug() << "[SingleInstance] no window took the files; opening one";
    return false;
}

bool SingleInstance::Send(const QStringList &Paths, const QDeadlineTimer &Deadline)
{
    QLocalSocket socket;
    socket.connectToServer(m_Name);
    if (!socket.waitForConnected(MessageMs))
        return false;
    socket.write(Message(Paths));
    // The window answers once it holds the files, as soon as it is up. Without the answer
    // they were not taken; asking again could give them twice, so this start ends the wait.
    while (socket.bytesAvailable() < 1) {
        if (!socket.waitForReadyRead(int(std::max<qint64>(1, Deadline.remainingTime()))))
            return false;
    }
    return socket.read(1) == QByteArray(1, Taken);
}

bool SingleInstance::Listen()
{
    if (m_Server)
        return true;
    if (!m_Lock.tryLock(0))
        return false;
    m_Server = new QLocalServer(this);
    // Only this user's own starts may hand files over.
    m_Server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_Server, &QLocalServer::newConnection, this, &SingleInstance::AcceptConnection);
    // The lock is ours, so a socket of that name is left from a window that died.
    QLocalServer::removeServer(m_Name);
    if (!m_Server->listen(m_Name)) {
        qDebug() << "[SingleInstance] cannot serve:" << m_Server->errorString();
        delete m_Server;
        m_Server = nullptr;
        m_Lock.unlock();
        return false;
    }
    return true;
}

void SingleInstance::AcceptConnection()
{
    while (QLocalSocket *socket = m_Server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { Read(socket); });
        // A start that never finishes its message is not waited for.
        QTimer::singleShot(MessageMs, socket, [socket] { socket->abort(); });
        Read(socket);
    }
}

QByteArray SingleInstance::Message(const QStringList &Paths)
{
    // The paths in UTF-8, each ended by a NUL (which no path holds), after the length of it
    // all as four bytes, most significant first.
    QByteArray body;
    for (const QString &path : Paths)
        body += path.toUtf8() + '\0';
    const quint32 length = quint32(body.size());
    QByteArray message(4, '\0');
    for (int i = 0; i < 4; ++i)
        message[i] = char((length >> (8 * (3 - i))) & 0xff);
    return message + body;
}

void SingleInstance::Read(QLocalSocket *Socket)
{
    // Nothing here trusts the peer: a length beyond any selection, or text that is not the
    // paths' own, ends the connection without handing anything over.
    if (Socket->bytesAvailable() < 4)
        return;
    const QByteArray head = Socket->peek(4);
    quint32 length = 0;
    for (int i = 0; i < 4; ++i)
        length = (length << 8) | quint8(head.at(i));
    if (length > MaximumMessageBytes) {
        Socket->abort();
        return;
    }
    if (Socket->bytesAvailable() < 4 + qint64(length))
        return;  // the rest is on its way; the timer ends a message that never comes whole
    Socket->read(4);
    const QByteArray body = Socket->read(length);
    if (!body.isEmpty() && !body.endsWith('\0')) {
        Socket->abort();
        return;
    }
    QStringList paths;
    for (const QByteArray &path : body.split('\0').mid(0, body.count('\0')))
        paths << QString::fromUtf8(path);
    Socket->disconnect(this);
    Socket->write(QByteArray(1, Taken));
    Socket->disconnectFromServer();
    emit PathsReceived(paths);
}
