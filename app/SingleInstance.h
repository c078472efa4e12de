#pragma once

#include <QLockFile>
#include <QObject>
#include <QStringList>

class QDeadlineTimer;
class QLocalServer;
class QLocalSocket;

// One window per deployment and user: a start with files to convert hands them to the window
// that runs already and ends, so that a selection opened from Explorer (one start per file)
// ends up in one window. The first start to take the lock serves the others.
class SingleInstance : public QObject
{
    Q_OBJECT

public:
    // Key names the deployment; the user is added here.
    explicit SingleInstance(const QString &Key, QObject *parent = nullptr);
    ~SingleInstance() override;

    // The name of the local socket for a deployment's key and this user.
    static QString ServerName(const QString &Key);

    // Gives Paths to the running window: true once it has taken them. Until one runs, waits
    // for the start that holds the lock to serve; false when this start now holds it (and
    // serves), or when no window answers in time.
    bool HandOff(const QStringList &Paths);
    // Serves later starts when no other window does; false when another one already does.
    bool Listen();

    // What a start sends: the paths in UTF-8, each ended by a NUL, after their length.
    static QByteArray Message(const QStringList &Paths);
    // The most a hand-off may carry: far more than any selection, far less than memory.
    static constexpr qint64 MaximumMessageBytes = 16 * 1024 * 1024;

signals:
    void PathsReceived(const QStringList &Paths);

private slots:
    void AcceptConnection();

private:
    bool Send(const QStringList &Paths, const QDeadlineTimer &Deadline);
    void Read(QLocalSocket *Socket);

    QString m_Name;
    QLockFile m_Lock;
    QLocalServer *m_Server = nullptr;
};
