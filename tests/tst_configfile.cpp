// config.xml and settings.xml, the two files that keep the user's settings: what a reader makes of
// the files people and older versions wrote, hostile or damaged files, and saves that fail.
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <QTemporaryDir>
#include <QtTest>

#include "settings/configfile.h"
#include "settings/settingsfile.h"
#include "support/recorder.h"

namespace {

QString describe(ChannelConfig& c) {
    return QStringLiteral("%1|%2|%3|%4|%5|%6|%7")
        .arg(c.cameraType)
        .arg(c.url)
        .arg(c.record)
        .arg(c.recordOnStart)
        .arg(c.recordStart)
        .arg(c.recordStop)
        .arg(c.locationCopy());
}

int fileMode(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Makes every write beyond `bytes` fail with EFBIG, as a full disk would, also for root.
class FileSizeLimit final {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit limit = saved;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved); }

private:
    rlimit saved{};
};

} // namespace

class TestConfigFile final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void init() {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        path = dir->filePath(QStringLiteral("config.xml"));
    }

    void readsCameras_data();
    void readsCameras();
    void cameraRoundTrip();
    void readsSettings_data();
    void readsSettings();
    void unreadableFileChangesNothing();
    void hostileInput_data();
    void hostileInput();
    void ownerOnlyPermissions();
    void failedSaveKeepsOldFile();

private:
    std::unique_ptr<QTemporaryDir> dir; // a fresh folder for every test
    QString path;
};

void TestConfigFile::readsCameras_data() {
    QTest::addColumn<QByteArray>("xml");
    QTest::addColumn<QString>("first"); // type|url|record|on start|start|stop|location
    QTest::addColumn<QString>("second");
    // The records start as camera 1 "Hall" recording on start from 12:34; what the file leaves
    // out keeps its value.
    QTest::newRow("flags: any case of true")
        << QByteArray("<c><camera><record>true</record><recordonstart>tRuE</recordonstart>"
                      "<location>Till 1</location></camera><camera><location>Yard</location>"
                      "</camera></c>")
        << "-1||1|1|1234|1234|Till 1"
        << "-1||0|0|0|0|Yard";
    QTest::newRow("times: leading zero, letters give 0")
        << QByteArray("<c><camera><recordstart>0830</recordstart><recordstop>1745</recordstop>"
                      "</camera><camera><cameratype>ip</cameratype><recordstart>8:30"
                      "</recordstart></camera></c>")
        << "-1||0|1|830|1745|Hall"
        << "0||0|0|0|0|";
    QTest::newRow("keys anywhere, the later wins, other root")
        << QByteArray("<?xml version=\"1.0\"?><other><url>early</url><camera><group><url>first"
                      "</url><url>second</url></group><!-- x --></camera><camera><deep><deeper>"
                      "<recordstop>915</recordstop></deeper></deep></camera></other>")
        << "-1|second|0|1|1234|1234|Hall"
        << "-1||0|0|0|915|";
    QTest::newRow("missing url stays empty")
        << QByteArray("<c><camera><cameratype>1</cameratype></camera><camera><url>http://a/2"
                      "</url></camera></c>")
        << "1||0|1|1234|1234|Hall"
        << "-1|http://a/2|0|0|0|0|";
}

void TestConfigFile::readsCameras() {
    QFETCH(QByteArray, xml);
    QVERIFY(writeBytes(path, xml));
    ChannelConfig channels[kCameraCount];
    QLineEdit edit;
    channels[0].locationEdit = &edit;
    channels[0].setLocation(QStringLiteral("Hall"));
    channels[0].recordOnStart = true;
    channels[0].recordStart = channels[0].recordStop = 1234;
    readConfigFile(path, channels, kCameraCount);
    QTEST(describe(channels[0]), "first");
    QTEST(describe(channels[1]), "second");
    if (xml.contains("Till 1"))
        QCOMPARE(edit.text(), QStringLiteral("Till 1")); // the panel shows what was read
}

void TestConfigFile::cameraRoundTrip() {
    ChannelConfig out[kCameraCount];
    QLineEdit edits[kCameraCount];
    for (int i = 0; i < kCameraCount; ++i) {
        if (i % 2)
            out[i].locationEdit = &edits[i]; // the others save the worker's copy
        out[i].cameraType = i % 3 - 1;
        // A carriage return (from "&#13;" in a file) must survive a save as it is.
        out[i].url =
            QStringLiteral("http://admin:p&w<%1>@10.0.0.%1/v.cgi?a=1&b=\"2\"]]>\r\n\r").arg(i);
        const QString location = QStringLiteral("Straße %1 – 東京 <&> ' \"").arg(i);
        i % 2 ? edits[i].setText(location) : out[i].setLocation(location);
        out[i].record = i % 2 == 0;
        out[i].recordOnStart = i % 3 == 0;
        out[i].recordStart = 100 * quint32(i) + 5;
        out[i].recordStop = 2359 - quint32(i);
    }
    QVERIFY(writeConfigFile(path, out, kCameraCount));

    LogCapture log;
    ChannelConfig in[kCameraCount];
    readConfigFile(path, in, kCameraCount);
    QCOMPARE(LogCapture::warnings(), QStringList());
    for (int i = 0; i < kCameraCount; ++i) {
        if (i % 2)
            out[i].setLocation(edits[i].text());
        QCOMPARE(describe(in[i]), describe(out[i]));
    }
}

void TestConfigFile::readsSettings_data() {
    QTest::addColumn<QByteArray>("xml");
    QTest::addColumn<QString>("dataDrive");
    QTest::addColumn<qint64>("keepFreeMiB");
    const auto row = [](const char* name, const char* body, const char* drive, qint64 keepFree) {
        QTest::newRow(name) << QByteArray(body) << QString::fromUtf8(drive) << keepFree;
    };
    // Before reading: "/old/" and the default rule.
    row("plain", "<settings><setting><datadrive>E:/</datadrive><keepfree>20480</keepfree>"
                 "</setting></settings>",
        "E:/", 20480);
    row("other root, escaped", "<prefs><datadrive>/mnt/a &amp; b/</datadrive></prefs>",
        "/mnt/a & b/", kKeepFreeDefault);
    row("off", "<s><keepfree>0</keepfree></s>", "/old/", 0);
    row("beyond 32 bits", "<s><keepfree>5000000000</keepfree></s>", "/old/", 5000000000);
    row("negative", "<s><keepfree>-300</keepfree></s>", "/old/", kKeepFreeDefault);
}

void TestConfigFile::readsSettings() {
    QFETCH(QByteArray, xml);
    QVERIFY(writeBytes(path, xml));
    ProgramSettings settings;
    settings.dataDrive = QStringLiteral("/old/");
    readSettingsFile(path, &settings);
    QTEST(settings.dataDrive, "dataDrive");
    QTEST(settings.keepFreeMiB, "keepFreeMiB");
}

// Missing, a folder, or a pipe that would wait for a writer for ever: the values stay.
void TestConfigFile::unreadableFileChangesNothing() {
    const QString folder = dir->filePath(QStringLiteral("folder.xml"));
    const QString pipe = dir->filePath(QStringLiteral("pipe.xml"));
    QVERIFY(QDir().mkpath(folder));
    QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    for (const QString& file : {path, folder, pipe}) {
        ChannelConfig channels[kCameraCount];
        channels[3].record = true;
        readConfigFile(file, channels, kCameraCount);
        QVERIFY(channels[3].record);
        QCOMPARE(channels[0].cameraType, -1);
        ProgramSettings settings;
        settings.dataDrive = QStringLiteral("/old/");
        readSettingsFile(file, &settings);
        QCOMPARE(settings.dataDrive, QStringLiteral("/old/"));
    }
    QVERIFY(!QFile::exists(path)); // reading creates nothing
}

void TestConfigFile::hostileInput_data() {
    QTest::addColumn<QByteArray>("tail");
    QTest::addColumn<QByteArray>("prolog");
    QTest::addColumn<bool>("firstKept");
    // The fuzz corpus holds more kinds of damage. The reader checks the encoding of a whole block
    // before it hands out a token, so junk that is not UTF-8 ends reading before the good value.
    QByteArray junk(4096, '\0');
    for (int i = 0; i < junk.size(); ++i)
        junk[i] = char((i * 7919 + 13) % 256);
    QByteArray bomb = "<!DOCTYPE config [<!ENTITY a0 \"dosdosdosdosdosdosdosdosdosdos\">";
    for (int n = 1; n <= 9; ++n) {
        bomb += "<!ENTITY a" + QByteArray::number(n) + " \"";
        for (int k = 0; k < 10; ++k)
            bomb += "&a" + QByteArray::number(n - 1) + ";";
        bomb += "\">";
    }
    QTest::newRow("binary junk") << junk << QByteArray() << false;
    QTest::newRow("truncated value") << QByteArray("<camera><url>rtsp://half") << QByteArray()
                                     << true;
    QTest::newRow("undeclared entity") << QByteArray("<camera><url>&evil;</url></camera>")
                                       << QByteArray() << true;
    QTest::newRow("entity bomb") << QByteArray("<camera><url>&a9;</url></camera></config>")
                                 << bomb + "]>" << true;
    QTest::newRow("huge text element")
        << QByteArray("<camera><url>" + QByteArray(8 * 1024 * 1024, 'A') + "</url></camera>")
        << QByteArray() << true;
}

// Each reader keeps what it read before the damage, stores nothing half-read, and logs one line
// with the file and the line of the damage.
void TestConfigFile::hostileInput() {
    QFETCH(QByteArray, tail);
    QFETCH(QByteArray, prolog);
    QFETCH(bool, firstKept);
    QVERIFY(writeBytes(path, prolog + "<config>\n<camera><url>http://good/</url><datadrive>/good/"
                                      "</datadrive></camera>\n" +
                                 tail));
    LogCapture log;
    ChannelConfig channels[kCameraCount];
    readConfigFile(path, channels, kCameraCount);
    ProgramSettings settings;
    readSettingsFile(path, &settings);
    if (firstKept) {
        QCOMPARE(channels[0].url, QStringLiteral("http://good/"));
        QCOMPARE(settings.dataDrive, QStringLiteral("/good/"));
    }
    QVERIFY(channels[1].url.isEmpty());
    QCOMPARE(LogCapture::warnings().size(), 2);
    for (const QString& warning : LogCapture::warnings())
        QVERIFY2(warning.contains(path) && warning.contains(QRegularExpression("line \\d+")),
                 qPrintable(warning));
}

// config.xml holds camera passwords.
void TestConfigFile::ownerOnlyPermissions() {
    ChannelConfig channels[kCameraCount];
    channels[0].url = QStringLiteral("rtsp://admin:secret@cam/");
    const mode_t oldMask = ::umask(0); // the mode must not depend on a careful umask
    QVERIFY(writeConfigFile(path, channels, kCameraCount));
    QCOMPARE(fileMode(path), 0600);
    // An older file readable by everyone is tightened too.
    QVERIFY(::chmod(QFile::encodeName(path).constData(), 0644) == 0);
    QVERIFY(writeConfigFile(path, channels, kCameraCount));
    ::umask(oldMask);
    QCOMPARE(fileMode(path), 0600);
}

// A save that fails for want of space, or for a file where the folder should be, leaves the old
// file whole and no partial file behind, and says so.
void TestConfigFile::failedSaveKeepsOldFile() {
    ChannelConfig channels[kCameraCount];
    channels[0].url = QStringLiteral("http://old/");
    ProgramSettings settings;
    settings.dataDrive = QStringLiteral("/old/");
    const QString settingsPath = dir->filePath(QStringLiteral("settings.xml"));
    QVERIFY(writeConfigFile(path, channels, kCameraCount));
    QVERIFY(writeSettingsFile(settingsPath, settings));
    const QByteArray oldConfig = readBytes(path);
    const QByteArray oldSettings = readBytes(settingsPath);
    QVERIFY(writeBytes(dir->filePath(QStringLiteral("blocker")), "x"));
    const QString blocked = dir->filePath(QStringLiteral("blocker/config.xml"));

    channels[0].url = QStringLiteral("http://new/");
    settings.dataDrive = QStringLiteral("/new/") + QString(300, QLatin1Char('x'));
    {
        LogCapture log;
        FileSizeLimit limit(200); // far less than the 2 KiB of eight cameras
        QVERIFY(!writeConfigFile(path, channels, kCameraCount));
        QVERIFY(!writeSettingsFile(settingsPath, settings));
        QVERIFY(!writeConfigFile(blocked, channels, kCameraCount));
        QVERIFY(!writeSettingsFile(blocked, settings));
        QCOMPARE(LogCapture::warnings().size(), 4);
        QVERIFY(LogCapture::warnings().at(0).contains(path));
        QVERIFY(LogCapture::warnings().at(3).contains(blocked));
    }
    QCOMPARE(readBytes(path), oldConfig);
    QCOMPARE(readBytes(settingsPath), oldSettings);
    QCOMPARE(QDir(dir->path()).entryList(QDir::Files),
             QStringList({"blocker", "config.xml", "settings.xml"}));
}

QTEST_MAIN(TestConfigFile)
#include "tst_configfile.moc"
