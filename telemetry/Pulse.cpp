/*
 * Builds telemetry events as JSON, posts them to one URL and acts on the answers. The event
 * methods gather their own fields and pass them to Send or SendAndWait; both go through Post,
 * which adds the common fields, and both end in ReceivedResponseFromServer. That handler picks its
 * action by the Method member set in Post, then schedules the object's deletion, so a Pulse must
 * live on the heap and serve one request. The certificate faults are shared by all objects, kept
 * by server.
 */
#include "telemetry/Pulse.h"

#include "config/Configuration.h"
#include "config/JSON.h"
#include "telemetry/AnswerDecoder.h"
#include "telemetry/NetworkAccessManager.h"
#include "telemetry/TelemetryApiUrl.h"

#include <QDateTime>
#include <QDebug>
#include <QEventLoop>
#include <QHash>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#if QT_CONFIG(ssl)
#include <QSslError>
#endif
#include <QStringList>
#include <QTimer>
#include <QUrl>

namespace {

const QString Success = QStringLiteral("SUCCESS");

// An answer without Status gives an invalid variant and so counts as a failure. The comparison is
// case-sensitive.
bool IsSuccess(const QVariantMap &Answer)
{
    const QVariant status = Answer.value(QStringLiteral("Status"));
    return status.userType() == QMetaType::QString && status.toString() == Success;
}

// The faults of the certificate that the server last showed, by server: requests that wait
// for the same connection fail with its handshake, but only the first is told why.
QHash<QString, QStringList> &TlsFaults()
{
    // Created on first use and kept until the process ends; callers get a reference, so they
    // change this one map.
    static QHash<QString, QStringList> faults;
    return faults;
}

QString ServerOf(const QNetworkReply *Reply)
{
    // The authority includes a port given in the URL, so two ports of one host keep separate
    // faults.
    return Reply->url().authority();
}

QByteArray HittingLabel(const char *Operation)
{
    // For "AppClosed" this gives "[Pulse::AppClosed] Composed URL. Hitting:". Callers stream
    // constData() because QDebug would put a QByteArray in quotes; the temporary lives until that
    // statement ends.
    return QByteArray("[Pulse::") + Operation + "] Composed URL. Hitting:";
}

} // namespace

// Configuration is copied once, here, so a later change to it does not reach this object by
// itself; InitializeUserID refreshes UserID for that reason. DateTimeClient is the local time of
// construction, not of sending, on a 24-hour clock: 14:07:09 ends in 140709.
Pulse::Pulse(QObject *parent)
    : QObject(parent)
    , APIVersion(QStringLiteral("1.0"))
    , BrandID(Configuration::BrandID())
    , AppID(Configuration::AppID())
    , AppVersion(Configuration::AppVersion())
    , UserID(Configuration::UserID())
    , AppSessionID(Configuration::AppSessionID())
    , OS(Configuration::IsWindows() ? QStringLiteral("Win")
         : Configuration::IsMac()   ? QStringLiteral("OSX")
                                    : QStringLiteral("?"))
    , OSVersion(Configuration::OSVersion())
    , DateTimeClient(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmss")))
{
}

// Reads the Method member, so Post must set it first. The two numeric IDs are written as decimal
// text, not as JSON numbers.
void Pulse::AddCommonFields(QVariantMap &Request) const
{
    Request.insert(QStringLiteral("APIVersion"), APIVersion);
    Request.insert(QStringLiteral("Method"), Method);
    Request.insert(QStringLiteral("BrandID"), QString::number(BrandID));
    Request.insert(QStringLiteral("AppID"), QString::number(AppID));
    Request.insert(QStringLiteral("AppVersion"), AppVersion);
    Request.insert(QStringLiteral("UserID"), UserID);
    Request.insert(QStringLiteral("AppSessionID"), AppSessionID);
    Request.insert(QStringLiteral("OS"), OS);
    Request.insert(QStringLiteral("OSVersion"), OSVersion);
    Request.insert(QStringLiteral("DateTimeClient"), DateTimeClient);
}

// The JSON goes between the prefix and the closing "&" without percent-encoding. A receiver gets
// it back by dropping the first 9 bytes and the last one, not by splitting at "&", which a value
// may contain.
QByteArray Pulse::RequestBody(const QVariantMap &Request)
{
    // toLatin1() writes "?" for every UTF-16 code unit beyond U+00FF, so a character outside
    // the BMP becomes two "?".
    return QByteArray("PostData=") + JSON::Stringify(Request).toLatin1() + '&';
}

// Returns the reply while it is still under way. The caller must connect its finished signal to
// ReceivedResponseFromServer, which disposes of both the reply and this object.
QNetworkReply *Pulse::Post(const QString &EventMethod, const QVariantMap &Fields)
{
    // Set before AddCommonFields copies it into the request, and kept until the answer comes, when
    // it selects the handling. A second Post before then would make the first answer be treated as
    // the second event's.
    Method = EventMethod;
    QVariantMap request;
    AddCommonFields(request);
    // Inserted after the common fields, and insert replaces an existing key, so an event's field
    // wins over a common one of the same name.
    for (auto field = Fields.cbegin(); field != Fields.cend(); ++field)
        request.insert(field.key(), field.value());
    if (EventMethod == QLatin1String("ConversionCancelled")
        || EventMethod == QLatin1String("ConversionCompleted")) {
        qDebug() << request;
    }

    QNetworkRequest networkRequest{QUrl(TelemetryApiUrl)};
    networkRequest.setHeader(QNetworkRequest::ContentTypeHeader,
                             QStringLiteral("application/x-www-form-urlencoded"));
    // The same request from every Qt: a redirect is an answer like any other, never followed,
    // and the accepted codings are named here rather than left to the network layer's list.
    networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                                QNetworkRequest::ManualRedirectPolicy);
    networkRequest.setRawHeader("Accept-Encoding", AnswerDecoder::AcceptedEncodings());
    QNetworkReply *reply =
            NetworkAccessManager::SharedInstance()->post(networkRequest, RequestBody(request));
#if QT_CONFIG(ssl)
    // Never ignored: a certificate that fails the system's checks fails the request. Qt 5 does
    // not name the faults in the reply's error text, so they are kept for the diagnostics.
    connect(reply, &QNetworkReply::sslErrors, reply, [reply](const QList<QSslError> &Errors) {
        QStringList faults;
        for (const QSslError &error : Errors)
            faults << error.errorString();
        // Replaces the list from any earlier handshake with this server. The entry stays until a
        // request to the server ends without error.
        TlsFaults().insert(ServerOf(reply), faults);
    });
#endif
    return reply;
}

void Pulse::Send(const char *Operation, const QString &EventMethod,
                 const QVariantMap &Fields)
{
    QNetworkReply *reply = Post(EventMethod, Fields);
    // Connecting after the post loses nothing, since the reply finishes through the event loop,
    // not inside post(). With this as context, the handler is dropped if the object goes first.
    connect(reply, &QNetworkReply::finished, this,
            [this, reply] { ReceivedResponseFromServer(reply); });
    qDebug() << HittingLabel(Operation).constData() << QUrl(TelemetryApiUrl);
}


// Blocks the caller in a local event loop until the request ends or the time bound passes; other
// events of the thread are still delivered meanwhile.
void Pulse::SendAndWait(const char *Operation, const QString &EventMethod,
                        const QVariantMap &Fields)
{
    QNetworkReply *reply = Post(EventMethod, Fields);
    QEventLoop loop;
    // quit() only marks the loop to end, so the handler connected below still runs within the same
    // finished signal, before exec() returns.
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    connect(reply, &QNetworkReply::errorOccurred, &loop, &QEventLoop::quit);
    connect(reply, &QNetworkReply::finished, this,
            [this, reply] { ReceivedResponseFromServer(reply); });

    // A server that never answers must not keep the hidden window's process alive: after
    // the bound the request is abandoned, which finishes it as a failed request.
    QTimer bound;
    bound.setSingleShot(true);
    bound.setTimerType(Qt::PreciseTimer);
    connect(&bound, &QTimer::timeout, reply, &QNetworkReply::abort);
    bound.start(AppClosedTimeoutMs);
    // A reply that has already finished will not signal again, so entering the loop for it would
    // wait for nothing.
    if (!reply->isFinished())
        loop.exec();

    // The answer's handler has scheduled this object's deletion; only locals from here on.
    qDebug() << HittingLabel(Operation).constData() << QUrl(TelemetryApiUrl);
}

void Pulse::InitializeUserID()
{
    qDebug() << "[Pulse::InitializeUserID] Current UserID:" << Configuration::UserID();
    if (Configuration::UserID().isEmpty()) {
        Configuration::GenerateUserID();
        // The constructor copied the ID while it was still empty; without this refresh the NewUser
        // request would carry the empty one.
        UserID = Configuration::UserID();
        qDebug() << "[Pulse::InitializeUserID] Generated UserID:" << UserID;
    }
    // The flag is set only when the server answers NewUser with success, so a failed registration
    // is sent again at the next call.
    if (Configuration::IsNewUserSavedToServer())
        return;

    QVariantMap fields;
    fields.insert(QStringLiteral("Email"), Configuration::UserEmail());
    fields.insert(QStringLiteral("OSLocale"), Configuration::OSLocale());
    fields.insert(QStringLiteral("OSCurrencySymbol"), Configuration::OSCurrencySymbol());
    fields.insert(QStringLiteral("OSTimeZone"), QString(QLatin1String("")));
    Send("InitializeUserID", QStringLiteral("NewUser"), fields);
}

// Sends at each call without looking at the saved flag; whether the event is still due is for the
// caller to decide.
void Pulse::AppInstalled()
{
    QVariantMap fields;
    fields.insert(QStringLiteral("OSLocale"), Configuration::OSLocale());
    Send("AppInstalled", QStringLiteral("AppInstalled"), fields);
}

void Pulse::AppOpened(const QVariantMap &Fields)
{
    Send("AppOpened", QStringLiteral("AppOpened"), Fields);
}

// The event is named "AppFailed" on the wire; "AppFailure" appears only in the log label.
void Pulse::AppFailure(const QString &ErrorCode, const QString &DebugInfo)
{
    QVariantMap fields;
    fields.insert(QStringLiteral("ErrorCode"), ErrorCode);
    fields.insert(QStringLiteral("DebugInfo"), DebugInfo);
    Send("AppFailure", QStringLiteral("AppFailed"), fields);
}

void Pulse::ConversionStarted(const QString &ConversionID, const QString &FilePath,
                              const QString &FileName, const QString &FileExtension,
                              qint64 FileSize, const QString &FormatToConvertTo,
                              const QString &FFMPEGArguments)
{
    QVariantMap fields;
    fields.insert(QStringLiteral("ConversionID"), ConversionID);
    fields.insert(QStringLiteral("FilePath"), FilePath);
    fields.insert(QStringLiteral("FileName"), FileName);
    fields.insert(QStringLiteral("FileExtension"), FileExtension);
    // As text, the whole qint64 range arrives unchanged, while a JSON number read as a double is
    // exact only up to 2^53.
    fields.insert(QStringLiteral("FileSize"), QString::number(FileSize));
    fields.insert(QStringLiteral("FormatToConvertTo"), FormatToConvertTo);
    fields.insert(QStringLiteral("FFMPEGArguments"), FFMPEGArguments);
    Send("ConversionStarted", QStringLiteral("ConversionStarted"), fields);
}

// The size goes as text, but percentage and duration go as JSON numbers. ConversionID is passed on
// as given and is not checked against an earlier start.
void Pulse::ConversionCancelled(const QString &ConversionID, qint64 ConvertedFileSize,
                                int ConversionPercentageComplete,
                                int ConversionDurationInSeconds)
{
    QVariantMap fields;
    fields.insert(QStringLiteral("ConversionID"), ConversionID);
    fields.insert(QStringLiteral("ConvertedFileSize"), QString::number(ConvertedFileSize));
    fields.insert(QStringLiteral("ConversionPercentageComplete"), ConversionPercentageComplete);
    fields.insert(QStringLiteral("ConversionDurationInSeconds"), ConversionDurationInSeconds);
    Send("ConversionCancelled", QStringLiteral("ConversionCancelled"), fields);
}

void Pulse::ConversionCompleted(const QString &ConversionID, qint64 ConvertedFileSize,
                                int ConversionDurationInSeconds)
{
    QVariantMap fields;
    fields.insert(QStringLiteral("ConversionID"), ConversionID);
    fields.insert(QStringLiteral("ConvertedFileSize"), QString::number(ConvertedFileSize));
    fields.insert(QStringLiteral("ConversionDurationInSeconds"), ConversionDurationInSeconds);
    Send("ConversionCompleted", QStringLiteral("ConversionCompleted"), fields);
}

void Pulse::AppClosed(qint64 MillisecondsSinceAppStarted)
{
    QVariantMap fields;
    // Whole seconds, rounded down: 1999 ms is sent as "1" and 999 ms as "0".
    fields.insert(QStringLiteral("SecondsSinceAppStarted"),
                  QString::number(MillisecondsSinceAppStarted / 1000));
    SendAndWait("AppClosed", QStringLiteral("AppClosed"), fields);
}

// Runs for failed requests too. An HTTP error may still carry a body, which is decoded and parsed
// like any other, while an abandoned request yields empty text.
void Pulse::ReceivedResponseFromServer(QNetworkReply *Reply)
{
    // An abandoned request is closed and has nothing to read.
    QByteArray body = AnswerDecoder::Decoded(Reply->isOpen() ? Reply->readAll() : QByteArray(),
                                             Reply->rawHeader("Content-Encoding"));
    // Cuts the text at the first zero byte. This must follow decoding, because compressed data may
    // contain zero bytes anywhere.
    const int zero = body.indexOf('\0');
    if (zero >= 0)
        body.truncate(zero);
    const QString text = QString::fromLatin1(body);
    // What went wrong on the way, for whoever runs the server: a refused or unknown host, a
    // proxy's refusal, or a failed TLS handshake (an untrusted, expired or misnamed
    // certificate, a server that does not speak TLS), which Qt names.
    if (Reply->error() != QNetworkReply::NoError) {
        QString reason = Reply->errorString();
        const QStringList faults = Reply->error() == QNetworkReply::SslHandshakeFailedError
                                           ? TlsFaults().value(ServerOf(Reply))
                                           : QStringList();
        // With no faults stored for the server, Qt's own error text is logged unchanged.
        if (!faults.isEmpty()) {
            // "SSL handshake failed", then every fault of the certificate.
            reason = reason.section(QLatin1String(": "), 0, 0) + QLatin1String(": ")
                     + faults.join(QLatin1String("; "));
        }
        qDebug() << "[Pulse::ReceivedResponseFromServer] Method:" << Method
                 << "- Request failed:" << reason;
    } else {
        // A request that went through makes the stored faults stale; kept, they would be blamed
        // for a later, unrelated handshake failure.
        TlsFaults().remove(ServerOf(Reply));
    }
    qDebug() << "[Pulse::ReceivedResponseFromServer] Method:" << Method << "- Data:" << text;

    const QVariantMap answer = JSON::Parse(text);
    // Only these three events act on their answer; the others end with the logging above.
    if (Method == QLatin1String("NewUser")) {
        if (IsSuccess(answer)) {
            qDebug() << "NewUser Success!";
            Configuration::SetNewUserSavedToServer();
        } else {
            qDebug() << "NewUser Failed!";
        }
    } else if (Method == QLatin1String("AppInstalled")) {
        if (IsSuccess(answer)) {
            qDebug() << "AppInstalled Success!";
            Configuration::SetAppInstalledSavedToServer();
        } else {
            qDebug() << "AppInstalled Failed!";
        }
    } else if (Method == QLatin1String("AppOpened")) {
        // If Contents is absent the signal still goes out, with an empty map. It is emitted before
        // the deletion below is scheduled, so directly connected receivers find this object alive.
        if (IsSuccess(answer))
            emit AppInitialization(answer.value(QStringLiteral("Contents")).toMap());
        else
            qDebug() << "AppOpened Failed!";
    }

    // Deletion is deferred because this code runs inside the reply's own signal, and under
    // SendAndWait a method of this object is still on the stack.
    Reply->deleteLater();
    deleteLater();
}
