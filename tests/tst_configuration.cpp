/*
 * Puts a Configuration file in place, lets Configuration read it, and compares its static getters
 * with the expected values. Values that should persist are checked a second way, through a
 * separate QSettings object opened on the same store. Configuration, its two stores and the file
 * are shared by all cases, so init() clears the file and the stores first, and a case must load or
 * initialize before it reads. Calling Initialize() again within a case plays the part of a program
 * restart.
 */
#include "TestEnvironment.h"
#include "ConfigurationFile.h"

#include "config/Configuration.h"

#include <QDateTime>
#include <QDebug>
#include <QLocale>
#include <QSet>
#include <QSettings>
#include <QStandardPaths>

namespace {

// Global because a Qt message handler is a plain function and cannot carry state of its own. It
// keeps its content between data rows, so it is cleared before each capture.
QStringList CapturedMessages;

// Where the native settings format keeps a store: the registry on Windows, a file elsewhere.
QString StorePath(const QString &Brand, const QString &App)
{
#ifdef Q_OS_WIN
    // For "Maker" and "Conv" this gives \HKEY_CURRENT_USER\Software\Maker\Conv. The leading
    // backslash is kept because the result is compared with QSettings::fileName(), which reports
    // registry paths that way.
    return QStringLiteral("\\HKEY_CURRENT_USER\\Software\\") + Brand + QLatin1Char('\\')
            + (App.isEmpty() ? QStringLiteral("OrganizationDefaults") : App);
#else
    // "Maker" with "Conv" becomes Maker/Conv.conf below the configuration folder; with an empty
    // App it becomes Maker.conf beside the Maker folder, where the organization-wide values are
    // kept.
    const QString configHome = QStandardPaths::writableLocation(QStandardPaths::ConfigLocation);
    return configHome + QLatin1Char('/') + Brand + (App.isEmpty() ? QString() : "/" + App)
            + QStringLiteral(".conf");
#endif
}

// The store read directly, as another program would.
QSettings *OpenStore(const QString &Brand, const QString &App)
{
#ifdef Q_OS_WIN
    // mid(1) drops the leading backslash, so that the path starts with the root key. The caller
    // owns the returned object.
    return new QSettings(StorePath(Brand, App).mid(1), QSettings::NativeFormat);
#else
    // The caller owns the returned object; the tests hold it in a QScopedPointer.
    return new QSettings(StorePath(Brand, App), QSettings::IniFormat);
#endif
}

// On Windows only the brands listed here are removed, so a case that loads a new BrandName has to
// add it to the list, or its values carry over into later cases and runs.
void RemoveStores()
{
#ifdef Q_OS_WIN
    QSettings software(QStringLiteral("HKEY_CURRENT_USER\\Software"), QSettings::NativeFormat);
    for (const char *brand : {"Maker", "Another", "Kelvane"})
        software.remove(QLatin1String(brand));
#else
    // Deletes the whole configuration folder. This relies on TestEnvironment having pointed
    // XDG_CONFIG_HOME at a temporary folder; without that, the user's real settings would go.
    QDir(QStandardPaths::writableLocation(QStandardPaths::ConfigLocation)).removeRecursively();
#endif
}

void CaptureMessage(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // Other message types are dropped while this handler is installed, so a stray warning does not
    // upset the count of lines in logLinesInOrder().
    if (type == QtDebugMsg)
        CapturedMessages << message;
}

} // namespace

// The Configuration file, the two settings stores, identifiers and system facts. The test's
// own folder is its application folder, so each case writes its Configuration file there.
class tst_Configuration : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs init() before and cleanup() after each test function, and for a function with
    // data, around each row.
    void init();
    void cleanup();

    void reads_data();
    void reads();
    void logLinesInOrder_data();
    void logLinesInOrder();
    void storeNamesAndFallback();
    void brandSharedAcrossApplications();
    void firstRunFlagsSurviveRestart();
    void paths();
    void lastSelectFolder_data();
    void lastSelectFolder();
    void userIdentifier();
    void shortIdentifiers();
    void generatorSeededFromEntropy();
    void windowsVersionNames_data();
    void windowsVersionNames();
    void systemFacts();

private:
    // Lives as long as the test object, so that init() and cleanup() can remove what the case
    // between them wrote.
    ConfigurationFile m_Configuration;
};

void tst_Configuration::init()
{
    // Has to succeed with no file there as well, because cleanup() has usually removed it already.
    QVERIFY(m_Configuration.remove());
    RemoveStores();
}

void tst_Configuration::cleanup()
{
    QVERIFY(m_Configuration.remove());
}

void tst_Configuration::reads_data()
{
    // Each row holds the raw bytes of the file and the five values expected from them. An empty
    // text or 0 is what an absent or unusable entry must read as.
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("appName");
    QTest::addColumn<int>("appID");
    QTest::addColumn<int>("brandID");
    QTest::addColumn<QString>("sourceFormat");
    QTest::addColumn<QString>("appVersion");

    // Only the part before the first comma counts as the source format, so "FLAC,WAV" gives
    // "FLAC". BrandID is text here and must still be read as the number 3.
    QTest::newRow("typical") << QByteArray(R"({"AppName":"Conv","BrandName":"Maker","AppID":7,
            "BrandID":"3","SourceFormatExtension":"FLAC,WAV"})")
                             << "Conv" << 7 << 3 << "FLAC" << "";
    QTest::newRow("single source format") << QByteArray(R"({"SourceFormatExtension":"FLAC"})")
                                          << "" << 0 << 0 << "FLAC" << "";
    // The part before the first comma is empty, and it is not skipped in favour of "FLAC".
    QTest::newRow("leading comma") << QByteArray(R"({"SourceFormatExtension":",FLAC"})")
                                   << "" << 0 << 0 << "" << "";
    // Identifiers round to the nearest whole number: cutting off the fraction would give 7 and -2
    // instead of 8 and -3.
    QTest::newRow("rounded identifier") << QByteArray(R"({"AppID":7.6,"BrandID":-2.6})")
                                        << "" << 8 << -3 << "" << "";
    QTest::newRow("number as text") << QByteArray(R"({"AppName":3,"AppVersion":2.5})")
                                    << "3" << 0 << 0 << "" << "2.5";
    QTest::newRow("unusable identifiers")
            << QByteArray(R"({"AppID":"x","BrandID":[1],"AppVersion":{"a":1}})")
            << "" << 0 << 0 << "" << "";
    // Values beyond the range of int must read as 0, not as the nearest int.
    QTest::newRow("out of range identifiers") << QByteArray(R"({"AppID":1e300,"BrandID":-1e300})")
                                              << "" << 0 << 0 << "" << "";
    QTest::newRow("boolean and null read as absent")
            << QByteArray(R"({"AppName":true,"AppVersion":null,"AppID":false})")
            << "" << 0 << 0 << "" << "";
    QTest::newRow("list as text") << QByteArray(R"({"SourceFormatExtension":["FLAC"]})")
                                  << "" << 0 << 0 << "" << "";
    QTest::newRow("not JSON") << QByteArray("{AppName: 'Conv', AppID: 7}")
                              << "" << 0 << 0 << "" << "";
    QTest::newRow("empty file") << QByteArray() << "" << 0 << 0 << "" << "";
    // The length is passed because the data starts with a zero byte, at which a QByteArray built
    // from the bare literal would end.
    QTest::newRow("binary file") << QByteArray("\x00\xff\xfe{\"AppName\"", 12)
                                 << "" << 0 << 0 << "" << "";
    QTest::newRow("UTF-8 with byte-order mark")
            << QByteArray("\xEF\xBB\xBF{\"AppName\":\"Caf\xC3\xA9\"}") << QString::fromUtf8("Café")
            << 0 << 0 << "" << "";
    QTest::newRow("no file") << QByteArray("<none>") << "" << 0 << 0 << "" << "";

    // Longer than the pieces it is read in: characters of two, three and four bytes land on
    // their boundaries, one of them between the two halves of a surrogate pair. (The mark says
    // UTF-8 to Qt 5 whatever the locale.)
    QString longName;
    // Each round adds 1 + 2 + 3 + 4 = 10 bytes of UTF-8, so the name comes to 600,000 bytes, or
    // 300,000 UTF-16 units.
    for (int index = 0; index < 60000; ++index)
        longName += QStringLiteral("a\u00e9\u6771\U0001F3B5");
    // AppID follows the long name, so its 7 is found only if the file is read and parsed to the
    // end.
    QTest::newRow("longer than a piece, line ends CRLF")
            << QByteArray("\xEF\xBB\xBF{\r\n\"AppName\":\"" + longName.toUtf8()
                          + "\",\r\n\"AppID\":7\r\n}\r\n")
            << longName << 7 << 0 << "" << "";
}

void tst_Configuration::reads()
{
    QFETCH(QByteArray, file);
    // A failed load must stop the row here, since the static getters could still hold the values
    // of an earlier row.
    QVERIFY(file == "<none>" ? m_Configuration.loadWithout() : m_Configuration.load(file));

    QTEST(Configuration::AppName(), "appName");
    QTEST(Configuration::AppID(), "appID");
    QTEST(Configuration::BrandID(), "brandID");
    QTEST(Configuration::SourceFormatExtension(), "sourceFormat");
    QTEST(Configuration::AppVersion(), "appVersion");
}

void tst_Configuration::logLinesInOrder_data()
{
    QTest::addColumn<bool>("withFile");
    QTest::newRow("with file") << true;
    QTest::newRow("without file") << false;
}

void tst_Configuration::logLinesInOrder()
{
    QFETCH(bool, withFile);
    // The other row needs no preparation, as init() has already removed the file.
    if (withFile)
        QVERIFY(m_Configuration.write(R"({"AppName":"Conv","BrandName":"Maker"})"));

    CapturedMessages.clear();
    // The handler is swapped around Initialize() alone, so that nothing else is counted. It is put
    // back before the comparisons, because a failing QCOMPARE returns from the function at once.
    const QtMessageHandler previous = qInstallMessageHandler(CaptureMessage);
    Configuration::Initialize();
    qInstallMessageHandler(previous);

    // Checked first, so that the at() calls below stay within the list.
    QCOMPARE(CapturedMessages.size(), 3);
    if (withFile) {
        QCOMPARE(CapturedMessages.at(0), QStringLiteral(
                R"(EmbeddedConfigurationFileData: "{\"AppName\":\"Conv\",\"BrandName\":\"Maker\"}")"));
    } else {
        QCOMPARE(CapturedMessages.at(0),
                 QStringLiteral("Embedded configuration file error at path: \"%1\"")
                         .arg(m_Configuration.path()));
    }
    // The store names as the debug stream quotes them (a registry path's backslashes doubled).
    const auto logged = [](const QString &name) {
        QString line;
        // The temporary stream ends with this statement, which completes the text in line.
        // trimmed() then removes the space the stream leaves after the last item.
        QDebug(&line) << "~~~~" << name;
        return line.trimmed();
    };
    QCOMPARE(CapturedMessages.at(1), logged(Configuration::BrandSettings->fileName()));
    QCOMPARE(CapturedMessages.at(2), logged(Configuration::ApplicationSettings->fileName()));
}

void tst_Configuration::storeNamesAndFallback()
{
    QVERIFY(m_Configuration.load(R"({"AppName":"Conv","BrandName":"Maker"})"));

    QCOMPARE(Configuration::ApplicationSettings->organizationName(), QStringLiteral("Maker"));
    QCOMPARE(Configuration::ApplicationSettings->applicationName(), QStringLiteral("Conv"));
    QCOMPARE(Configuration::BrandSettings->organizationName(), QStringLiteral("Maker"));
    QCOMPARE(Configuration::BrandSettings->applicationName(), QString());
    QCOMPARE(Configuration::ApplicationSettings->fileName(), StorePath("Maker", "Conv"));
    QCOMPARE(Configuration::BrandSettings->fileName(), StorePath("Maker", QString()));

    // The application store falls back to the organisation-wide values, not the other way.
    Configuration::SetUserEmail(QStringLiteral("user@kelvane.example"));
    QCOMPARE(Configuration::ApplicationSettings->value("UserEmail").toString(),
             QStringLiteral("user@kelvane.example"));
    Configuration::ApplicationSettings->setValue("LastSelectFolder", "/music/a.flac");
    QVERIFY(!Configuration::BrandSettings->contains("LastSelectFolder"));
}

void tst_Configuration::brandSharedAcrossApplications()
{
    QVERIFY(m_Configuration.load(R"({"AppName":"Conv","BrandName":"Maker"})"));
    const QString userID = Configuration::GenerateUserID();
    Configuration::SetUserEmail(QStringLiteral("user@kelvane.example"));
    Configuration::SetNewUserSavedToServer();
    Configuration::SetAppInstalledSavedToServer();
    Configuration::ApplicationSettings->setValue("LastSelectFolder", "/music/a.flac");
    Configuration::ApplicationSettings->sync();

    // Another application of the same brand: the user's identifier, address and new-user flag
    // carry over, while the installed flag and the last folder belong to the application and start
    // afresh.
    QVERIFY(m_Configuration.load(R"({"AppName":"Other","BrandName":"Maker"})"));
    QCOMPARE(Configuration::UserID(), userID);
    QCOMPARE(Configuration::UserEmail(), QStringLiteral("user@kelvane.example"));
    QVERIFY(Configuration::IsNewUserSavedToServer());
    QVERIFY(!Configuration::IsAppInstalledSavedToServer());
    QCOMPARE(Configuration::LastSelectFolder(),
             QStandardPaths::writableLocation(QStandardPaths::DesktopLocation));

    // The application name is the first one again, but under another brand it shares none of the
    // user's values.
    QVERIFY(m_Configuration.load(R"({"AppName":"Conv","BrandName":"Another"})"));
    QCOMPARE(Configuration::UserID(), QString());
    QVERIFY(!Configuration::IsNewUserSavedToServer());
}

void tst_Configuration::firstRunFlagsSurviveRestart()
{
    QVERIFY(m_Configuration.load(R"({"AppName":"Conv","BrandName":"Maker"})"));
    QVERIFY(!Configuration::IsAppInstalledSavedToServer());
    QVERIFY(!Configuration::IsNewUserSavedToServer());

    Configuration::SetAppInstalledSavedToServer();
    Configuration::SetNewUserSavedToServer();

    // Synced at once: another reader of the files sees the values before any restart.
    QScopedPointer<QSettings> application(OpenStore("Maker", "Conv"));
    QScopedPointer<QSettings> brand(OpenStore("Maker", QString()));
    QCOMPARE(application->value("Pulse.AppInstalled.SavedToServer").toString(),
             QStringLiteral("true"));
    QCOMPARE(brand->value("Pulse.NewUser.SavedToServer").toString(), QStringLiteral("true"));

    // After a restart the stores hand the flags back as the text "true".
    Configuration::Initialize();
    QVERIFY(Configuration::IsAppInstalledSavedToServer());
    QVERIFY(Configuration::IsNewUserSavedToServer());
}

void tst_Configuration::paths()
{
    Configuration::Initialize();
    const QString appFolder = QCoreApplication::applicationDirPath();
    QCOMPARE(Configuration::PathForApplicationFolder(), appFolder);
    // The Windows-style folder and .exe name are expected on every platform.
    QCOMPARE(Configuration::PathForFFMPEG(), appFolder + "/ffmpeg-win/ffmpeg.exe");
    QCOMPARE(Configuration::PathForConfigurationFile(), appFolder + "/Configuration");
    // The trailing slash is part of the result; LastSelectFolder() falls back to the same folder
    // without one.
    QCOMPARE(Configuration::PathForDesktopFolder(),
             QDir::homePath() + QStringLiteral("/Desktop/"));
}

void tst_Configuration::lastSelectFolder_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("unix path") << QStringLiteral("/music/My Album/a.flac");
    QTest::newRow("drive letter") << QStringLiteral("C:/Users/J\u00fcrgen/Music/Zo\u00eb.flac");
    QTest::newRow("beyond Latin-1") << QStringLiteral("D:/\u6771\u4eac/\U0001F3B5 mix.flac");
    // The literal stands for C:\Music\x41\a.flac. In an INI file \x41 and \a are escape sequences,
    // so a store that did not escape the backslashes would hand back an "A" and a control
    // character.
    QTest::newRow("backslashes") << QStringLiteral("C:\\Music\\x41\\a.flac");
}

void tst_Configuration::lastSelectFolder()
{
    QFETCH(QString, path);
    QVERIFY(m_Configuration.load(R"({"AppName":"Conv","BrandName":"Maker"})"));
    QCOMPARE(Configuration::LastSelectFolder(), QDir::homePath() + QStringLiteral("/Desktop"));

    Configuration::SetLastSelectFolder(path);
    Configuration::ApplicationSettings->sync();
    // Initializing again stands for a restart, so the path has to come back from the store.
    Configuration::Initialize();
    QCOMPARE(Configuration::LastSelectFolder(), path);
    QScopedPointer<QSettings> store(OpenStore("Maker", "Conv"));
    QCOMPARE(store->value("LastSelectFolder").toString(), path);
}

void tst_Configuration::userIdentifier()
{
    QVERIFY(m_Configuration.load(R"({"AppName":"Conv","BrandName":"Maker"})"));
    QCOMPARE(Configuration::UserID(), QString());

    // The identifier carries time in whole seconds, so a second of margin on each side keeps the
    // cut-off fraction from failing the check.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    const QString userID = Configuration::GenerateUserID();
    const QDateTime after = QDateTime::currentDateTime().addSecs(1);

    // Fourteen digits of date and time, a dot and ten letters. The alphabet is placed inside a
    // character class, so a character with a meaning there, such as ] or -, would change the
    // pattern.
    const QRegularExpression shape(QStringLiteral("^[0-9]{14}\\.[%1]{10}$")
                                           .arg(Configuration::IdentifierAlphabet));
    QVERIFY2(shape.match(userID).hasMatch(), qPrintable(userID));
    const QDateTime created = QDateTime::fromString(userID.left(14), "yyyyMMddhhmmss");
    QVERIFY(created.isValid());
    // The lower bound loses its milliseconds to match: 12:00:04.900 becomes 12:00:04.000.
    QVERIFY(created >= before.addMSecs(-before.time().msec()));
    QVERIFY(created <= after);

    // Stored brand-wide and synced: a fresh reader of the store sees it.
    QScopedPointer<QSettings> brand(OpenStore("Maker", QString()));
    QCOMPARE(brand->value("UserID").toString(), userID);
    QCOMPARE(Configuration::UserID(), userID);
}

void tst_Configuration::shortIdentifiers()
{
    Configuration::Initialize();
    const QRegularExpression shape(QStringLiteral("^[%1]{6}$")
                                           .arg(Configuration::IdentifierAlphabet));
    const QString session = Configuration::AppSessionID();
    QVERIFY2(shape.match(session).hasMatch(), qPrintable(session));
    // Asking again must return the same session identifier, and so must the last check below,
    // after 2000 conversion identifiers have been drawn.
    QCOMPARE(Configuration::AppSessionID(), session);

    // Enough draws to reach every letter of the alphabet and show that nothing else appears.
    QSet<QChar> seen;
    // 2000 identifiers of six letters make 12,000 draws, about 387 for each of 31 letters if
    // evenly spread, so a letter that is missing cannot be put down to chance.
    for (int i = 0; i < 2000; ++i) {
        const QString conversionID = Configuration::GenerateConversionID();
        QVERIFY2(shape.match(conversionID).hasMatch(), qPrintable(conversionID));
        for (QChar c : conversionID)
            seen.insert(c);
    }
    // The pattern rules out foreign letters and this count shows that none is missing. It has to
    // follow any change in the alphabet's size.
    QCOMPARE(seen.size(), 31);
    QCOMPARE(Configuration::AppSessionID(), session);
}

void tst_Configuration::generatorSeededFromEntropy()
{
    // Start-ups within the same millisecond must not repeat one another's identifiers.
    QSet<QString> firstDraws;
    for (int i = 0; i < 100; ++i) {
        Configuration::Initialize();
        // Two identifiers joined give 12 letters, so among 100 start-ups a repeat by pure chance
        // is practically impossible and points to a repeated seed.
        firstDraws.insert(Configuration::GenerateConversionID()
                          + Configuration::GenerateConversionID());
    }
    QCOMPARE(firstDraws.size(), 100);
}

void tst_Configuration::windowsVersionNames_data()
{
    QTest::addColumn<int>("major");
    QTest::addColumn<int>("minor");
    QTest::addColumn<QString>("name");
    QTest::newRow("NT 4") << 4 << 0 << "?";
    QTest::newRow("2000") << 5 << 0 << "2000";
    QTest::newRow("XP") << 5 << 1 << "XP";
    QTest::newRow("2003") << 5 << 2 << "2003";
    QTest::newRow("Vista") << 6 << 0 << "Vista";
    QTest::newRow("7") << 6 << 1 << "7";
    QTest::newRow("8") << 6 << 2 << "8";
    QTest::newRow("8.1") << 6 << 3 << "8.1";
    QTest::newRow("6.4, never released") << 6 << 4 << "?";
    // Both report version 10.0, so these two numbers cannot tell them apart.
    QTest::newRow("10 and 11") << 10 << 0 << "?";
    QTest::newRow("no version") << 0 << 0 << "?";
    QTest::newRow("negative") << -1 << -1 << "?";
}

void tst_Configuration::windowsVersionNames()
{
    QFETCH(int, major);
    QFETCH(int, minor);
    QFETCH(QString, name);
    QCOMPARE(Configuration::WindowsVersionName(major, minor), name);
}

void tst_Configuration::systemFacts()
{
#ifdef Q_OS_WIN
    QVERIFY(Configuration::IsWindows());
    QVERIFY(!Configuration::IsMac());
    QCOMPARE(Configuration::OperatingSystem(), 1);
    // The test runner says which Windows it made Wine pretend to be.
    const QString expected = qEnvironmentVariable("KELVANE_WINE_WINDOWS");
    QVERIFY2(!expected.isEmpty(), "KELVANE_WINE_WINDOWS does not say which Windows this is");
    // Only 7 and 8.1 are expected back by name; any other value, such as 10, has to read as "?".
    // Running the tests as another version that has a name means adding it here.
    const QString name = (expected == "7" || expected == "8.1") ? expected : QStringLiteral("?");
    QCOMPARE(Configuration::OSVersion(), name);
    QCOMPARE(Configuration::OSFullName(), QStringLiteral("Windows ") + name);
#else
    QVERIFY(!Configuration::IsWindows());
    QVERIFY(!Configuration::IsMac());
    QVERIFY(Configuration::OperatingSystem() != 1);
    QCOMPARE(Configuration::OSVersion(), QStringLiteral("?"));
    QCOMPARE(Configuration::OSFullName(), QStringLiteral("Windows ?"));
#endif

    const QLocale previous;
    // Runs on leaving the function, also when a QCOMPARE fails and returns early, so the German or
    // British default does not leak into what runs next.
    auto restore = qScopeGuard([previous] { QLocale::setDefault(previous); });
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    QCOMPARE(Configuration::OSLocale(), QStringLiteral("de_DE"));
    QCOMPARE(Configuration::OSCurrencySymbol(), QStringLiteral("€"));
    // Changed without initializing again: the locale facts have to follow the current default, not
    // one remembered from the first call.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
    QCOMPARE(Configuration::OSLocale(), QStringLiteral("en_GB"));
    QCOMPARE(Configuration::OSCurrencySymbol(), QStringLiteral("£"));
}

// The generated main() builds the environment before the application. The .moc file is included
// below because the class with Q_OBJECT is defined in this source file and not in a header.
KELVANE_TEST_MAIN(tst_Configuration)
#include "tst_configuration.moc"
