/*
 * Turns the deployment's JSON file into an in-memory map and answers questions from it, from two
 * persistent stores and from the system. Initialize() has to come first: it fills the map, whose
 * brand and app names then decide which stores are opened, and it seeds the generator behind the
 * identifiers. File values are read through ConfigurationText() or ConfigurationInteger(), which
 * absorb missing or wrongly typed entries. App-specific state goes to one store, while user
 * identity goes to the brand's store. All of this is static state shared by the whole process.
 */
#include "config/Configuration.h"

#include "config/JSON.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QLocale>
#include <QOperatingSystemVersion>
#include <QRandomGenerator>
#include <QSettings>
#include <QStandardPaths>
#include <QStringList>
#include <QTextStream>

#include <array>
#include <limits>
#include <random>

namespace {

// The settings keys, spelled only here: users' stores already hold these exact names.
const QString LastSelectFolderKey = QStringLiteral("LastSelectFolder");
const QString AppInstalledSavedKey = QStringLiteral("Pulse.AppInstalled.SavedToServer");
// This key and the two user keys below are used with BrandSettings; the two above are used with
// ApplicationSettings.
const QString NewUserSavedKey = QStringLiteral("Pulse.NewUser.SavedToServer");
const QString UserIDKey = QStringLiteral("UserID");
const QString UserEmailKey = QStringLiteral("UserEmail");

// The one generator every identifier draws from, seeded once by Initialize().
QRandomGenerator &RandomGenerator()
{
    // A default-constructed QRandomGenerator has a fixed seed, so identifiers drawn before
    // Initialize() would repeat from one run to the next.
    static QRandomGenerator generator;
    return generator;
}

QString &SessionID()
{
    // Empty means that no session identifier has been drawn yet.
    static QString sessionID;
    return sessionID;
}

QString DesktopLocation()
{
    return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
}

} // namespace

QVariantMap Configuration::ConfigurationData;
// Both stores stay null until Initialize() opens them, and the accessors dereference them without
// a check.
QSettings *Configuration::ApplicationSettings = nullptr;
QSettings *Configuration::BrandSettings = nullptr;

void Configuration::Initialize()
{
    // Cleared first, so that a second run whose file cannot be opened doesn't keep the previous
    // file's values.
    ConfigurationData = QVariantMap();

    QFile file(PathForConfigurationFile());
    if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        QTextStream stream(&file);
        // Read in pieces: readAll() grows the stream's buffer by exactly each 16 KB it decodes,
        // so where realloc() cannot grow a block in place (Windows' heap, AddressSanitizer) a
        // large file is copied again for every piece. Appending pieces grows geometrically.
        QString text;
        while (!stream.atEnd())
            text += stream.read(64 * 1024);
        file.close();
        qDebug() << "EmbeddedConfigurationFileData:" << text;
        ConfigurationData = JSON::Parse(text);
    } else {
        // Not fatal: the map stays empty, so texts read as "" and integers as 0.
        qDebug() << "Embedded configuration file error at path:" << file.fileName();
    }

    // Initialize runs once in the program; tests run it again with another file.
    delete ApplicationSettings;
    // Destroying a QSettings writes out its pending changes, such as a last folder that was never
    // synced. On the first run both pointers are null and delete does nothing.
    delete BrandSettings;
    // Must follow the parsing above, because BrandName() and AppName() read ConfigurationData.
    ApplicationSettings = new QSettings(QSettings::NativeFormat, QSettings::UserScope,
                                        BrandName(), AppName());
    // With an empty application name QSettings opens the organization-wide store, so apps with the
    // same BrandName share it.
    BrandSettings = new QSettings(QSettings::NativeFormat, QSettings::UserScope,
                                  BrandName(), QString());
    qDebug() << "~~~~" << BrandSettings->fileName();
    qDebug() << "~~~~" << ApplicationSettings->fileName();

    // Seeded from the system's entropy source rather than the clock, so that two users who
    // first start in the same second still get different identifiers.
    std::array<quint32, 8> seed;
    QRandomGenerator::system()->fillRange(seed.data(), seed.size());
    std::seed_seq sequence(seed.begin(), seed.end());
    RandomGenerator().seed(sequence);
}

QString Configuration::PathForApplicationFolder()
{
    return QCoreApplication::applicationDirPath();
}

QString Configuration::PathForFFMPEG()
{
    return PathForApplicationFolder() + QStringLiteral("/ffmpeg-win/ffmpeg.exe");
}

QString Configuration::PathForConfigurationFile()
{
    return PathForApplicationFolder() + QStringLiteral("/Configuration");
}

QString Configuration::PathForDesktopFolder()
{
    // Ends in a slash so that a file name can be appended directly, unlike DesktopLocation()
    // itself.
    return DesktopLocation() + QLatin1Char('/');
}

QString Configuration::LastSelectFolder()
{
    if (ApplicationSettings->contains(LastSelectFolderKey))
        return ApplicationSettings->value(LastSelectFolderKey).toString();
    return DesktopLocation();
}

void Configuration::SetLastSelectFolder(const QString &Path)
{
    // Not synced: a lost choice only moves the next dialog's starting place, so the store
    // writes it on its own schedule.
    ApplicationSettings->setValue(LastSelectFolderKey, Path);
}

// The separator keeps neighbouring values apart: "ab" and "c" would otherwise join to the same
// text as "a" and "bc". A missing value leaves an empty line, so the others keep their positions.
QString Configuration::InstanceKey()
{
    return QStringList{ConfigurationText(QStringLiteral("BrandName")),
                       ConfigurationText(QStringLiteral("BrandID")),
                       ConfigurationText(QStringLiteral("AppName")),
                       ConfigurationText(QStringLiteral("AppID"))}
            .join(QLatin1Char('\n'));
}

QString Configuration::ConfigurationText(const QString &Key)
{
    const QVariant value = ConfigurationData.value(Key);
    // JSON::Parse delivers every number as a double, so an ID of 7 arrives as 7.0 and reads as
    // "7". Null, lists, maps and absent keys fall to the default.
    switch (value.userType()) {
    case QMetaType::QString:
    case QMetaType::Double:
        return value.toString();
    default:
        return QString();
    }
}

int Configuration::ConfigurationInteger(const QString &Key)
{
    const QVariant value = ConfigurationData.value(Key);
    if (value.userType() == QMetaType::Double) {
        // The half-unit margins admit numbers that still round into range: 2147483647.4 passes and
        // gives 2147483647. The test is negated because comparisons with NaN are false, which
        // sends NaN to the 0 as well.
        const double number = value.toDouble();
        // Out-of-range and non-finite numbers read as unusable rather than overflowing.
        if (!(number > std::numeric_limits<int>::min() - 0.5
              && number < std::numeric_limits<int>::max() + 0.5))
            return 0;
        return qRound(number);
    }
    // Text must be a whole number: "42" gives 42, but "7.6" gives 0, although the number 7.6
    // rounds to 8.
    if (value.userType() == QMetaType::QString)
        return value.toString().toInt();
    return 0;
}

QString Configuration::AppName()
{
    return ConfigurationText(QStringLiteral("AppName"));
}

QString Configuration::AppVersion()
{
    return ConfigurationText(QStringLiteral("AppVersion"));
}

QString Configuration::AppVersionReleaseDate()
{
    return ConfigurationText(QStringLiteral("AppVersionReleaseDate"));
}

QString Configuration::BrandName()
{
    return ConfigurationText(QStringLiteral("BrandName"));
}

QString Configuration::BrandHomepage()
{
    return ConfigurationText(QStringLiteral("BrandHomepage"));
}

QString Configuration::AppHomepage()
{
    return ConfigurationText(QStringLiteral("AppHomepage"));
}

int Configuration::AppID()
{
    return ConfigurationInteger(QStringLiteral("AppID"));
}

int Configuration::BrandID()
{
    return ConfigurationInteger(QStringLiteral("BrandID"));
}

QString Configuration::SourceFormatExtension()
{
    const QString extensions = ConfigurationText(QStringLiteral("SourceFormatExtension"));
    // The value may be a comma-separated list, of which the first entry counts: "mp4,mov" gives
    // "mp4". Without a comma the whole text is returned, and spaces are not trimmed.
    return extensions.section(QLatin1Char(','), 0, 0);
}

bool Configuration::IsAppInstalledSavedToServer()
{
    return ApplicationSettings->value(AppInstalledSavedKey, false).toBool();
}

void Configuration::SetAppInstalledSavedToServer()
{
    ApplicationSettings->setValue(AppInstalledSavedKey, true);
    // Written out at once, so that a crash soon afterwards doesn't lose the flag.
    ApplicationSettings->sync();
}

bool Configuration::IsNewUserSavedToServer()
{
    return BrandSettings->value(NewUserSavedKey, false).toBool();
}

// Kept in the brand's store, so a user recorded by one app is already known to the brand's other
// apps.
void Configuration::SetNewUserSavedToServer()
{
    BrandSettings->setValue(NewUserSavedKey, true);
    BrandSettings->sync();
}

QString Configuration::UserID()
{
    return BrandSettings->value(UserIDKey, QString()).toString();
}

// Each call replaces the stored identifier, so callers who want to keep an existing one check
// UserID() for "" first. The result has 25 characters: 14 digits of local time, a dot and 10
// random characters.
QString Configuration::GenerateUserID()
{
    const QString userID = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmss"))
            + QLatin1Char('.') + RandomCharacters(10);
    BrandSettings->setValue(UserIDKey, userID);
    BrandSettings->sync();
    return userID;
}

QString Configuration::UserEmail()
{
    return BrandSettings->value(UserEmailKey, QString()).toString();
}

void Configuration::SetUserEmail(const QString &Email)
{
    BrandSettings->setValue(UserEmailKey, Email);
    BrandSettings->sync();
}

// Drawn on first use and then kept until the process ends; running Initialize() again doesn't
// change it.
QString Configuration::AppSessionID()
{
    if (SessionID().isEmpty())
        SessionID() = RandomCharacters(6);
    return SessionID();
}

// Fresh on each call and not stored, so the caller has to keep it.
QString Configuration::GenerateConversionID()
{
    return RandomCharacters(6);
}

QString Configuration::RandomCharacters(int Count)
{
    // The alphabet has 31 characters and leaves out i, l, o, 0 and 1, which are easily confused.
    // The remainder is therefore an index from 0 to 30: a draw of 40 gives 9, which is "k".
    const QLatin1String alphabet(IdentifierAlphabet);
    QString characters;
    characters.reserve(Count);
    for (int i = 0; i < Count; ++i)
        characters += alphabet[int(RandomGenerator().generate() % quint32(alphabet.size()))];
    return characters;
}

QString Configuration::OSVersion()
{
#ifdef Q_OS_WIN
    const QOperatingSystemVersion running = QOperatingSystemVersion::current();
    return WindowsVersionName(running.majorVersion(), running.minorVersion());
#else
    // Only Windows versions have names here.
    return QStringLiteral("?");
#endif
}

QString Configuration::WindowsVersionName(int Major, int Minor)
{
    // Windows' own version numbers for the releases that have a name; Windows 10 and 11
    // (10.0) and anything unknown read as "?".
    struct Release { int major; int minor; const char *name; };
    static constexpr Release named[] = {
        {5, 0, "2000"}, {5, 1, "XP"}, {5, 2, "2003"}, {6, 0, "Vista"},
        {6, 1, "7"}, {6, 2, "8"}, {6, 3, "8.1"},
    };
    for (const Release &release : named) {
        // Both numbers have to match, since major version 6 alone covers four releases.
        if (release.major == Major && release.minor == Minor)
            return QLatin1String(release.name);
    }
    return QStringLiteral("?");
}

QString Configuration::OSFullName()
{
    // Version 6.1 gives "Windows 7", and a release without a name gives "Windows ?".
    return QStringLiteral("Windows ") + OSVersion();
}

QString Configuration::OSLocale()
{
    return QLocale().name();
}

QString Configuration::OSCurrencySymbol()
{
    // Gives the sign, such as "€", rather than the three-letter currency code.
    return QLocale().currencySymbol(QLocale::CurrencySymbol);
}

bool Configuration::IsWindows()
{
#ifdef Q_OS_WIN
    return true;
#else
    return false;
#endif
}

bool Configuration::IsMac()
{
#ifdef Q_OS_MACOS
    return true;
#else
    return false;
#endif
}

// Decided at compile time, like IsWindows() and IsMac(): 1 where the former is true, 2 where the
// latter is, and 3 where neither is.
int Configuration::OperatingSystem()
{
#if defined(Q_OS_WIN)
    return 1;
#elif defined(Q_OS_MACOS)
    return 2;
#else
    return 3;
#endif
}
