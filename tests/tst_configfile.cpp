#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <memory>

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include "app/channelconfig.h"
#include "settings/configfile.h"

namespace {

constexpr int kCameras = 8;

// Collects warnings and debug messages while it lives.
class MessageLog final {
public:
    MessageLog() { previous = qInstallMessageHandler(&MessageLog::handle); }
    ~MessageLog() {
        qInstallMessageHandler(previous);
        warnings.clear();
        debugs.clear();
    }
    static inline QStringList warnings;
    static inline QStringList debugs;

private:
    static void handle(QtMsgType type, const QMessageLogContext&, const QString& message) {
        if (type == QtWarningMsg)
            warnings << message;
        else if (type == QtDebugMsg)
            debugs << message;
    }
    QtMessageHandler previous = nullptr;
};

QByteArray cameraXml(const QByteArray& body) {
    return "<camera>" + body + "</camera>";
}

void writeBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

QByteArray readBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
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

long maxRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

class TestConfigFile final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void init() {
        dirHolder = std::make_unique<QTemporaryDir>();
        QVERIFY(dirHolder->isValid());
        dir.setPath(dirHolder->path());
        path = dir.filePath(QStringLiteral("config.xml"));
    }

    void missingFileKeepsValues();
    void unopenableFileIsLogged();
    void tenCamerasReadEightWriteEight();
    void missingUrlStaysEmpty();
    void valueParsing_data();
    void valueParsing();
    void keysAnywhereLaterWins();
    void missingKeysKeepValues();
    void locationGoesToEditAndCopy();
    void shortArrayIsNotOverrun();
    void freshFileMatchesGolden();
    void roundTrip();
    void locationFromCopyWithoutEdit();
    void ownerOnlyPermissions();
    void unwritableFolderFails();
    void failedSaveKeepsOldFile();
    void hostileInput_data();
    void hostileInput();
    void hugeFileIsCapped();

private:
    std::unique_ptr<QTemporaryDir> dirHolder; // a fresh folder for every test
    QDir dir;
    QString path;
};

void TestConfigFile::missingFileKeepsValues() {
    MessageLog log;
    ChannelConfig channels[kCameras];
    channels[3].record = true;
    readConfigFile(path, channels, kCameras);
    QVERIFY(!QFile::exists(path));
    for (ChannelConfig& channel : channels) {
        QCOMPARE(channel.cameraType, -1);
        QVERIFY(channel.url.isEmpty());
        QCOMPARE(channel.recordStart, 0u);
    }
    QVERIFY(channels[3].record);
    QVERIFY(MessageLog::warnings.isEmpty());
    QVERIFY(MessageLog::debugs.isEmpty());
}

void TestConfigFile::unopenableFileIsLogged() {
    // A folder in the file's place cannot be opened as a file, even by root.
    QVERIFY(QDir().mkpath(path));
    MessageLog log;
    ChannelConfig channels[kCameras];
    readConfigFile(path, channels, kCameras);
    QCOMPARE(MessageLog::debugs.size(), 1);
    QVERIFY2(MessageLog::debugs.first().startsWith(
                 QStringLiteral("Error: Cannot read file %1 ").arg(path)),
             qPrintable(MessageLog::debugs.first()));
    QVERIFY(MessageLog::debugs.first().size() > path.size() + 26); // the error string follows
    QCOMPARE(channels[0].cameraType, -1);

    // Opening a pipe would wait for a writer for ever.
    const QString pipe = dir.filePath(QStringLiteral("pipe.xml"));
    QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    readConfigFile(pipe, channels, kCameras);
    QCOMPARE(MessageLog::debugs.size(), 2);
    QVERIFY(MessageLog::debugs.last().startsWith(
        QStringLiteral("Error: Cannot read file %1 ").arg(pipe)));
}

void TestConfigFile::tenCamerasReadEightWriteEight() {
    QByteArray xml = "<config>";
    for (int n = 1; n <= 10; ++n)
        xml += cameraXml("<cameratype>1</cameratype><url>rtsp://cam" + QByteArray::number(n) +
                         "</url>");
    writeBytes(path, xml + "</config>");

    ChannelConfig channels[kCameras];
    readConfigFile(path, channels, kCameras);
    for (int i = 0; i < kCameras; ++i)
        QCOMPARE(channels[i].url, QStringLiteral("rtsp://cam%1").arg(i + 1));

    QVERIFY(writeConfigFile(path, channels, kCameras));
    const QByteArray written = readBytes(path);
    QCOMPARE(written.count("<camera>"), kCameras);
    QVERIFY(!written.contains("cam9"));
}

void TestConfigFile::missingUrlStaysEmpty() {
    writeBytes(path, "<config>" + cameraXml("<url>http://a/1</url>") +
                         cameraXml("<cameratype>1</cameratype>") +
                         cameraXml("<url>http://a/3</url>") + "</config>");
    ChannelConfig channels[kCameras];
    readConfigFile(path, channels, kCameras);
    QCOMPARE(channels[0].url, QStringLiteral("http://a/1"));
    QCOMPARE(channels[1].url, QString());
    QCOMPARE(channels[1].cameraType, 1);
    QCOMPARE(channels[2].url, QStringLiteral("http://a/3"));
}

void TestConfigFile::valueParsing_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("cameraType");
    QTest::addColumn<bool>("record");
    QTest::addColumn<bool>("recordOnStart");
    QTest::addColumn<uint>("recordStart");
    QTest::addColumn<uint>("recordStop");

    QTest::newRow("lowercase true") << QByteArray("<record>true</record>"
                                                  "<recordonstart>tRuE</recordonstart>")
                                    << -1 << true << true << 1234u << 1234u;
    QTest::newRow("1 and empty are false") << QByteArray("<record>1</record>"
                                                         "<recordonstart></recordonstart>")
                                           << -1 << false << false << 1234u << 1234u;
    QTest::newRow("leading zero") << QByteArray("<recordstart>0830</recordstart>"
                                                "<recordstop>1745</recordstop>")
                                  << -1 << false << false << 830u << 1745u;
    QTest::newRow("letters in numbers")
        << QByteArray("<cameratype>ip</cameratype><recordstart>8:30</recordstart>"
                      "<recordstop>x</recordstop>")
        << 0 << false << false << 0u << 0u;
    QTest::newRow("negative type")
        << QByteArray("<cameratype>-1</cameratype>") << -1 << false << false << 1234u << 1234u;
}

void TestConfigFile::valueParsing() {
    QFETCH(QByteArray, body);
    writeBytes(path, "<config>" + cameraXml(body) + "</config>");
    ChannelConfig channels[kCameras];
    // A number that does not parse gives 0, not the old value; a missing one keeps it.
    channels[0].recordStart = 1234;
    channels[0].recordStop = 1234;
    readConfigFile(path, channels, kCameras);
    QTEST(channels[0].cameraType, "cameraType");
    QTEST(channels[0].record, "record");
    QTEST(channels[0].recordOnStart, "recordOnStart");
    QTEST(channels[0].recordStart, "recordStart");
    QTEST(channels[0].recordStop, "recordStop");

    // Flags go back in capitals.
    QVERIFY(writeConfigFile(path, channels, kCameras));
    const QByteArray written = readBytes(path);
    QCOMPARE(written.contains("<record>TRUE</record>"), channels[0].record);
    QCOMPARE(written.contains("<recordonstart>TRUE</recordonstart>"), channels[0].recordOnStart);
}

void TestConfigFile::keysAnywhereLaterWins() {
    // Another root name, keys before the first camera and nested deeper, a repeated key.
    writeBytes(path, "<?xml version=\"1.0\"?><other><url>early</url><camera><group>"
                     "<url>first</url><url>second</url></group><!-- x --></camera>"
                     "<camera><deep><deeper><recordstop>915</recordstop></deeper></deep>"
                     "</camera></other>");
    ChannelConfig channels[kCameras];
    readConfigFile(path, channels, kCameras);
    QCOMPARE(channels[0].url, QStringLiteral("second"));
    QCOMPARE(channels[1].recordStop, 915u);
    QCOMPARE(channels[1].url, QString());
}

void TestConfigFile::missingKeysKeepValues() {
    writeBytes(path, "<config>" + cameraXml("<url>u</url>") + "</config>");
    ChannelConfig channels[kCameras];
    channels[0].record = true;
    channels[0].recordOnStart = true;
    channels[0].setLocation(QStringLiteral("Back door"));
    readConfigFile(path, channels, kCameras);
    QVERIFY(channels[0].record);
    QVERIFY(channels[0].recordOnStart);
    QCOMPARE(channels[0].locationCopy(), QStringLiteral("Back door"));
}

void TestConfigFile::locationGoesToEditAndCopy() {
    writeBytes(path, "<config>" + cameraXml("<location>Till 1</location>") +
                         cameraXml("<location>Yard</location>") + "</config>");
    ChannelConfig channels[kCameras];
    QLineEdit edit;
    channels[0].locationEdit = &edit;
    readConfigFile(path, channels, kCameras);
    QCOMPARE(edit.text(), QStringLiteral("Till 1"));
    QCOMPARE(channels[0].locationCopy(), QStringLiteral("Till 1"));
    QCOMPARE(channels[1].locationCopy(), QStringLiteral("Yard"));
}

void TestConfigFile::shortArrayIsNotOverrun() {
    QByteArray xml = "<config>";
    for (int n = 1; n <= 8; ++n)
        xml += cameraXml("<url>" + QByteArray::number(n) + "</url>");
    writeBytes(path, xml + "</config>");
    auto channels = std::make_unique<ChannelConfig[]>(3); // the sanitizer build sees overruns
    readConfigFile(path, channels.get(), 3);
    QCOMPARE(channels[2].url, QStringLiteral("3"));
}

void TestConfigFile::freshFileMatchesGolden() {
    // What a first start followed by a close writes.
    ChannelConfig channels[kCameras];
    QVERIFY(writeConfigFile(path, channels, kCameras));
    QCOMPARE(readBytes(path), readBytes(QStringLiteral(IPS_TEST_DATA_DIR "/config-fresh.xml")));

    QLineEdit edits[kCameras];
    for (int i = 0; i < kCameras; ++i)
        channels[i].locationEdit = &edits[i];
    QVERIFY(writeConfigFile(path, channels, kCameras));
    QCOMPARE(readBytes(path), readBytes(QStringLiteral(IPS_TEST_DATA_DIR "/config-fresh.xml")));
}

void TestConfigFile::roundTrip() {
    ChannelConfig out[kCameras];
    QLineEdit outEdits[kCameras];
    for (int i = 0; i < kCameras; ++i) {
        out[i].locationEdit = &outEdits[i];
        out[i].cameraType = i % 3 - 1;
        // A carriage return (from "&#13;" in a file) must survive a save as it is.
        out[i].url =
            QStringLiteral("http://admin:p&w<%1>@10.0.0.%1/v.cgi?a=1&b=\"2\"]]>\r\n\r").arg(i);
        outEdits[i].setText(QStringLiteral("Straße %1 – 東京 <&> ' \"").arg(i));
        out[i].record = i % 2 == 0;
        out[i].recordOnStart = i % 3 == 0;
        out[i].recordStart = 100 * quint32(i) + 5;
        out[i].recordStop = 2359 - quint32(i);
    }
    QVERIFY(writeConfigFile(path, out, kCameras));

    MessageLog log;
    ChannelConfig in[kCameras];
    QLineEdit inEdits[kCameras];
    for (int i = 0; i < kCameras; ++i)
        in[i].locationEdit = &inEdits[i];
    readConfigFile(path, in, kCameras);
    QVERIFY(MessageLog::warnings.isEmpty());
    for (int i = 0; i < kCameras; ++i) {
        QCOMPARE(in[i].cameraType, out[i].cameraType);
        QCOMPARE(in[i].url, out[i].url);
        QCOMPARE(inEdits[i].text(), outEdits[i].text());
        QCOMPARE(in[i].locationCopy(), outEdits[i].text());
        QCOMPARE(in[i].record, out[i].record);
        QCOMPARE(in[i].recordOnStart, out[i].recordOnStart);
        QCOMPARE(in[i].recordStart, out[i].recordStart);
        QCOMPARE(in[i].recordStop, out[i].recordStop);
    }
}

void TestConfigFile::locationFromCopyWithoutEdit() {
    ChannelConfig channels[kCameras];
    channels[4].setLocation(QStringLiteral("Car park"));
    QVERIFY(writeConfigFile(path, channels, kCameras));
    ChannelConfig in[kCameras];
    readConfigFile(path, in, kCameras);
    QCOMPARE(in[4].locationCopy(), QStringLiteral("Car park"));
}

void TestConfigFile::ownerOnlyPermissions() {
    ChannelConfig channels[kCameras];
    channels[0].url = QStringLiteral("rtsp://admin:secret@cam/");
    const mode_t oldMask = ::umask(0); // the mode must not depend on a careful umask
    QVERIFY(writeConfigFile(path, channels, kCameras));
    QCOMPARE(fileMode(path), 0600);

    // An older file readable by everyone is tightened too.
    QVERIFY(::chmod(QFile::encodeName(path).constData(), 0644) == 0);
    QVERIFY(writeConfigFile(path, channels, kCameras));
    ::umask(oldMask);
    QCOMPARE(fileMode(path), 0600);
    QCOMPARE(dir.entryList(QDir::Files), QStringList{QStringLiteral("config.xml")});
}

void TestConfigFile::unwritableFolderFails() {
    ChannelConfig channels[kCameras];
    // A file where the folder should be stops root as well as anyone else.
    const QString blocker = dir.filePath(QStringLiteral("notafolder"));
    writeBytes(blocker, "x");
    const QString target = blocker + QStringLiteral("/config.xml");
    {
        MessageLog log;
        QVERIFY(!writeConfigFile(target, channels, kCameras));
        QCOMPARE(MessageLog::warnings.size(), 1);
        QVERIFY2(MessageLog::warnings.first().contains(target),
                 qPrintable(MessageLog::warnings.first()));
    }
    if (::geteuid() != 0) {
        const QString locked = dir.filePath(QStringLiteral("locked"));
        QVERIFY(QDir().mkpath(locked));
        QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        MessageLog log;
        QVERIFY(!writeConfigFile(locked + QStringLiteral("/config.xml"), channels, kCameras));
        QCOMPARE(MessageLog::warnings.size(), 1);
        QVERIFY(!QFile::exists(locked + QStringLiteral("/config.xml")));
        QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ExeOwner);
    }
}

void TestConfigFile::failedSaveKeepsOldFile() {
    ChannelConfig channels[kCameras];
    channels[0].url = QStringLiteral("http://old/");
    QVERIFY(writeConfigFile(path, channels, kCameras));
    const QByteArray old = readBytes(path);

    channels[0].url = QStringLiteral("http://new/");
    const QString fresh = dir.filePath(QStringLiteral("fresh/config.xml"));
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("fresh"))));
    {
        MessageLog log;
        FileSizeLimit limit(200); // far less than the 2 KiB of eight cameras
        QVERIFY(!writeConfigFile(path, channels, kCameras));
        QVERIFY(!writeConfigFile(fresh, channels, kCameras));
        QCOMPARE(MessageLog::warnings.size(), 2);
        QVERIFY(MessageLog::warnings.at(0).contains(path));
    }
    QCOMPARE(readBytes(path), old);
    QCOMPARE(dir.entryList(QDir::Files), QStringList{QStringLiteral("config.xml")});
    // No empty or partial file is left where there was none.
    QVERIFY(QDir(dir.filePath(QStringLiteral("fresh"))).entryList(QDir::Files).isEmpty());
}

void TestConfigFile::hostileInput_data() {
    QTest::addColumn<QByteArray>("tail");
    QTest::addColumn<QByteArray>("prolog");
    QTest::addColumn<bool>("firstKept");

    // The reader checks the encoding of a whole block before it hands out a token, so junk
    // that is not UTF-8 ends reading before camera 1.
    QByteArray junk(4096, '\0');
    for (int i = 0; i < junk.size(); ++i)
        junk[i] = char((i * 7919 + 13) % 256);
    QTest::newRow("binary junk") << junk << QByteArray() << false;
    QTest::newRow("zero-filled tail") << QByteArray(4096, '\0') << QByteArray() << true;
    QTest::newRow("truncated value")
        << QByteArray("<camera><url>rtsp://half") << QByteArray() << true;
    QTest::newRow("truncated tag") << QByteArray("<camera><url>x</u") << QByteArray() << true;
    QTest::newRow("child element")
        << QByteArray("<camera><url>a<b>x</b></url></camera>") << QByteArray() << true;
    QTest::newRow("mismatched tag")
        << QByteArray("<camera><url>x</location></camera>") << QByteArray() << true;
    QTest::newRow("undeclared entity")
        << QByteArray("<camera><url>&evil;</url></camera>") << QByteArray() << true;
    QByteArray bomb = "<!DOCTYPE config [<!ENTITY a0 \"dosdosdosdosdosdosdosdosdosdos\">";
    for (int n = 1; n <= 9; ++n) {
        bomb += "<!ENTITY a" + QByteArray::number(n) + " \"";
        for (int k = 0; k < 10; ++k)
            bomb += "&a" + QByteArray::number(n - 1) + ";";
        bomb += "\">";
    }
    bomb += "]>";
    QTest::newRow("entity bomb") << QByteArray("<camera><url>&a9;</url></camera></config>") << bomb
                                 << true;
    QTest::newRow("huge text element")
        << QByteArray("<camera><url>" + QByteArray(8 * 1024 * 1024, 'A') + "</url></camera>")
        << QByteArray() << true;
}

void TestConfigFile::hostileInput() {
    QFETCH(QByteArray, tail);
    QFETCH(QByteArray, prolog);
    QFETCH(bool, firstKept);
    // Camera 1 is stored before the damage and must survive it.
    writeBytes(path, prolog + "<config>\n" +
                         cameraXml("<url>http://good/</url><location>Shop</location>") + "\n" +
                         tail);
    ChannelConfig channels[kCameras];
    MessageLog log;
    readConfigFile(path, channels, kCameras);
    if (firstKept) {
        QCOMPARE(channels[0].url, QStringLiteral("http://good/"));
        QCOMPARE(channels[0].locationCopy(), QStringLiteral("Shop"));
    }
    QVERIFY(channels[1].url.isEmpty()); // nothing half-read is stored
    QCOMPARE(MessageLog::warnings.size(), 1);
    const QString warning = MessageLog::warnings.first();
    QVERIFY2(warning.contains(path), qPrintable(warning));
    QVERIFY2(warning.contains(QRegularExpression(QStringLiteral("line \\d+"))),
             qPrintable(warning));
}

void TestConfigFile::hugeFileIsCapped() {
    // 100 MB: valid cameras, then a location that never ends.
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("<config>" + cameraXml("<url>http://good/</url>") + "<camera><location>");
        const QByteArray chunk(1024 * 1024, 'x');
        for (int i = 0; i < 100; ++i)
            QCOMPARE(file.write(chunk), qint64(chunk.size()));
    }
    const long rssBeforeKiB = maxRssKiB();
    ChannelConfig channels[kCameras];
    MessageLog log;
    readConfigFile(path, channels, kCameras);
    QCOMPARE(channels[0].url, QStringLiteral("http://good/"));
    QVERIFY(channels[1].locationCopy().isEmpty());
    QCOMPARE(MessageLog::warnings.size(), 1);
    QVERIFY(MessageLog::warnings.first().contains(path));
    QVERIFY(MessageLog::warnings.first().contains(QStringLiteral("line")));
    // Reading the whole file would take hundreds of MiB (bytes plus UTF-16 text).
    const long grownKiB = maxRssKiB() - rssBeforeKiB;
    QVERIFY2(grownKiB < 64 * 1024, qPrintable(QString::number(grownKiB)));
}

QTEST_MAIN(TestConfigFile)
#include "tst_configfile.moc"
