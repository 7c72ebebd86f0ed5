// ctest-labels: threaded
// What a user meets around the recording itself: a panel whose source was changed or removed,
// texts that must fit their widgets, passwords kept out of the log, the log file, and damaged
// configuration files that must not be lost.
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QtTest>

#include "app/camera.h"
#include "capture/capturethread.h"
#include "capture/messagelog.h"
#include "settings/configfile.h"
#include "settings/datasettings.h"
#include "settings/settingsfile.h"
#include "settings/videosettings.h"
#include "support/capturerig.h"
#include "support/windowfixture.h"

namespace {

constexpr int kOpenTimeoutMs = 30000;

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeAll(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// The room a text has inside its widget, measured without the program's own fitting: the text
// must stay clear of a button's frame, a label's contents, a box's indicator.
int roomFor(const QWidget* w) {
    const QStyle* style = w->style();
    if (qobject_cast<const QPushButton*>(w))
        return w->width() - 2 * style->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, w);
    if (qobject_cast<const QCheckBox*>(w))
        return w->width() - style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, w) -
               style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, w);
    if (qobject_cast<const QRadioButton*>(w))
        return w->width() - style->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth, nullptr, w) -
               style->pixelMetric(QStyle::PM_RadioButtonLabelSpacing, nullptr, w);
    return static_cast<const QLabel*>(w)->contentsRect().width();
}

// Every text each visible label and button of `form` shows now, and the extra texts given for
// the widgets that change theirs, that does not fit.
QStringList cutOffTexts(QWidget* form, const QHash<QWidget*, QStringList>& extra) {
    QStringList cut;
    for (QWidget* w : form->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(form))
            continue;
        QStringList texts = extra.value(w);
        if (auto* label = qobject_cast<QLabel*>(w))
            texts << label->text();
        else if (auto* button = qobject_cast<QAbstractButton*>(w))
            texts << button->text().remove(QLatin1Char('&'));
        else
            continue;
        const QFontMetrics metrics(w->font());
        for (const QString& text : texts) {
            const int need = metrics.horizontalAdvance(text);
            if (need > roomFor(w))
                cut << QStringLiteral("%1 \"%2\" needs %3 px of %4 (font %5 px)")
                           .arg(w->objectName(), text)
                           .arg(need)
                           .arg(roomFor(w))
                           .arg(QFontInfo(w->font()).pixelSize());
        }
    }
    return cut;
}

// Collects what reaches the handler installed before the message log, as stderr would.
QStringList passedOn;
void collect(QtMsgType, const QMessageLogContext&, const QString& message) {
    passedOn << message;
}

} // namespace

class UsabilityTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();

    void setCameraEndsPreviewOfOldSource_data();
    void setCameraEndsPreviewOfOldSource();
    void textsFit_data();
    void textsFit();
    void maskPasswords_data();
    void maskPasswords();
    void logFileKeepsMaskedStampedLines();
    void workerLogsUrlWithoutPassword();
    void unreadableFileIsKept_data();
    void unreadableFileIsKept();

private:
    WindowTestEnvironment env;
};

void UsabilityTest::initTestCase() {
    QString error;
    QVERIFY2(env.setUp(&error), qPrintable(error));
}

void UsabilityTest::cleanup() {
    WindowFixture::removeFiles();
}

void UsabilityTest::setCameraEndsPreviewOfOldSource_data() {
    QTest::addColumn<QString>("newUrl");
    QTest::newRow("url cleared") << QString();
    QTest::newRow("url changed") << env.streamUrl() + QStringLiteral("&other=1");
}

// On a previewing IP camera, Set Camera is accepted with another URL or none: the old preview
// must end (else it records the old stream at the next Record), the buttons must be usable at
// once, and Record on a panel without a source must change nothing.
void UsabilityTest::setCameraEndsPreviewOfOldSource() {
    QFETCH(QString, newUrl);
    WindowFixture::Cameras cameras;
    env.streamOn(cameras, 0);
    auto window = env.openWindow(cameras);
    QVERIFY(window);
    ChannelConfig& c = window->channel(0);
    QMetaObject::invokeMethod(window.get(), "checkRecordingTime");
    QVERIFY(c.thread);
    QTRY_COMPARE_WITH_TIMEOUT(c.previewLabel->text(), QString(kTextConnected), kOpenTimeoutMs);
    const QPointer<CaptureThread> preview = c.thread;

    WindowFixture::answerNextDialog(true, [newUrl](QDialog* dialog) {
        dialog->findChild<QLineEdit*>(QStringLiteral("lineEdit"))->setText(newUrl);
    });
    c.setCameraButton->click();
    QCOMPARE(c.url, newUrl);
    QVERIFY2(preview.isNull(), "the preview of the old source still runs");
    QVERIFY(c.setCameraButton->isEnabled());
    QCOMPARE(c.recordButton->isEnabled(), !newUrl.isEmpty());
    QVERIFY(!c.stopButton->isEnabled());

    QMetaObject::invokeMethod(window.get(), "checkRecordingTime");
    QCOMPARE(c.thread != nullptr, !newUrl.isEmpty());
    if (!newUrl.isEmpty()) {
        QTRY_COMPARE_WITH_TIMEOUT(c.previewLabel->text(), QString(kTextConnected), kOpenTimeoutMs);
        return;
    }
    window->startRecording(0);
    QVERIFY(!c.recording);
    QVERIFY(!c.thread);
    QVERIFY(c.setCameraButton->isEnabled());
    QVERIFY(!c.recordButton->isEnabled());
}

void UsabilityTest::textsFit_data() {
    QTest::addColumn<QString>("form");
    QTest::newRow("main window") << QStringLiteral("Camera");
    QTest::newRow("camera settings") << QStringLiteral("VideoSettings");
    QTest::newRow("data settings") << QStringLiteral("DataSettings");
}

// Every text that the window and the two dialogs can show fits its widget, in the fonts in use.
void UsabilityTest::textsFit() {
    QFETCH(QString, form);
    std::unique_ptr<QWidget> shown;
    QHash<QWidget*, QStringList> extra;
    ChannelConfig record;
    if (form == QLatin1String("Camera")) {
        auto window = env.openWindow({});
        QVERIFY(window);
        for (int i = 0; i < kCameraCount; ++i) {
            const ChannelConfig& c = window->channel(i);
            extra[c.statusLabel] = QStringList{"* RECORDING *", "* STOPPING... *"};
            extra[c.previewLabel] = QStringList{"CONNECTING TO SITE...", kTextConnected,
                                                kTextCannotConnect, kTextCannotWrite};
        }
        shown = std::move(window);
    } else if (form == QLatin1String("VideoSettings")) {
        auto* dialog = new VideoSettings;
        dialog->loadConfig(&record);
        shown.reset(dialog);
    } else {
        shown = std::make_unique<DataSettings>();
    }
    shown->show();
    QVERIFY(QTest::qWaitForWindowExposed(shown.get()));
    const QStringList cut = cutOffTexts(shown.get(), extra);
    QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QLatin1String("; "))));

    if (auto* dialog = qobject_cast<DataSettings*>(shown.get())) {
        auto* drives = dialog->findChild<QComboBox*>(QStringLiteral("drivesBox"));
        QVERIFY(drives->count() > 0);
        QCOMPARE(drives->toolTip(), drives->currentData().toString());
    }
}

void UsabilityTest::maskPasswords_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("masked");
    QTest::newRow("password") << "open http://admin:s3cret@cam/v.cgi?a=1"
                              << "open http://admin:***@cam/v.cgi?a=1";
    QTest::newRow("@ in password") << "rtsp://u:p@ss@10.0.0.1:554/s"
                                   << "rtsp://u:***@10.0.0.1:554/s";
    QTest::newRow("quoted, two urls") << "\"http://a:b@h/x\" and https://c:d@k:8080/"
                                      << "\"http://a:***@h/x\" and https://c:***@k:8080/";
    QTest::newRow("user only") << "http://admin@cam/"
                               << "http://admin@cam/";
    QTest::newRow("port, no user") << "http://cam:8080/a@b"
                                   << "http://cam:8080/a@b";
}

void UsabilityTest::maskPasswords() {
    QFETCH(QString, text);
    QFETCH(QString, masked);
    QCOMPARE(::maskPasswords(text), masked);
}

// Lines are stamped and masked in the file and on the way on to stderr; the files stay bounded.
void UsabilityTest::logFileKeepsMaskedStampedLines() {
    QTemporaryDir folder;
    FakeClock clock(QDateTime(QDate(2026, 12, 7), QTime(3, 0, 1, 250)));
    passedOn.clear();
    const std::shared_ptr<void> restore(nullptr, [before = qInstallMessageHandler(collect)](void*) {
        qInstallMessageHandler(before);
    });
    {
        MessageLogFile log(folder.path(), 2000, 2);
        qWarning() << "Camera 3 cannot open"
                   << QStringLiteral("http://admin:hunter2@10.0.0.5/video.cgi");
        const QString line = QString::fromUtf8(readAll(log.filePath()));
        QCOMPARE(line, "2026-12-07 03:00:01.250 W Camera 3 cannot open "
                       "\"http://admin:***@10.0.0.5/video.cgi\"\n");
        QCOMPARE(passedOn, QStringList{line.mid(26).trimmed()});
        for (int i = 0; i < 100; ++i)
            qInfo("line %03d %s", i, QByteArray(60, 'x').constData());
        QVERIFY(readAll(log.filePath()).contains("line 099"));
        QVERIFY(!QFile::exists(log.filePath() + ".3"));
        for (const QString& name : {log.filePath(), log.filePath() + ".1", log.filePath() + ".2"})
            QVERIFY2(QFileInfo(name).size() > 0 && QFileInfo(name).size() <= 2000,
                     qPrintable(name));
    }
    qInfo("after");
    QCOMPARE(passedOn.last(), QStringLiteral("after")); // the handler before is back
}

// A real worker on a URL with a password logs its connect without it.
void UsabilityTest::workerLogsUrlWithoutPassword() {
    QTemporaryDir folder;
    QString url = env.streamUrl();
    url.replace(QLatin1String("://"), QLatin1String("://viewer:pa55word@"));
    MessageLogFile log(folder.path());
    CapturePanel panel(1, url);
    CaptureWorker worker(panel, env.drive(), false);
    QTRY_COMPARE_WITH_TIMEOUT(panel.preview.text(), QString(kTextConnected), kOpenTimeoutMs);
    worker.stop();
    const QString text = QString::fromUtf8(readAll(log.filePath()));
    QVERIFY2(text.contains("Camera") && text.contains("connected to") &&
                 text.contains("viewer:***@"),
             qPrintable(text));
    QVERIFY(!text.contains("pa55word"));
}

void UsabilityTest::unreadableFileIsKept_data() {
    QTest::addColumn<bool>("config");
    QTest::addColumn<QByteArray>("openTag"); // empty: the file is cut short instead
    QTest::newRow("config.xml cut short") << true << QByteArray();
    QTest::newRow("config.xml tag left open") << true << QByteArray("</location>");
    QTest::newRow("settings.xml cut short") << false << QByteArray();
    QTest::newRow("settings.xml tag left open") << false << QByteArray("</datadrive>");
}

// A file that cannot be read to its end stays, whole, beside it, also after the next save.
void UsabilityTest::unreadableFileIsKept() {
    QFETCH(bool, config);
    QFETCH(QByteArray, openTag);
    QTemporaryDir folder;
    const QString name = config ? QStringLiteral("config.xml") : QStringLiteral("settings.xml");
    const QString path = folder.filePath(name);
    QByteArray damaged = readAll(QStringLiteral(IPS_TEST_DATA_DIR "/") +
                                 (config ? "config-fresh.xml" : "settings-plain.xml"));
    if (openTag.isEmpty())
        damaged.chop(damaged.size() / 2);
    else
        damaged.replace(openTag, "");
    QVERIFY(writeAll(path, damaged));

    FakeClock clock(QDateTime(QDate(2026, 12, 7), QTime(4, 55)));
    const QString kept = path + QStringLiteral(".unreadable-2026-12-07_04-55-00");
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(kept)));
    std::array<ChannelConfig, kCameraCount> channels;
    ProgramSettings settings;
    auto readAndSave = [&] {
        if (config) {
            readConfigFile(path, channels.data(), kCameraCount);
            return writeConfigFile(path, channels.data(), kCameraCount);
        }
        readSettingsFile(path, &settings);
        return writeSettingsFile(path, settings);
    };
    QVERIFY(readAndSave());
    QCOMPARE(readAll(kept), damaged);
    QVERIFY(readAll(path) != damaged);

    // Damaged the same way again (the settings file is saved only from its dialog): no second copy.
    QVERIFY(writeAll(path, damaged));
    clock.setTime(5, 0);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(kept)));
    QVERIFY(readAndSave());
    QCOMPARE(QDir(folder.path()).entryList({name + ".unreadable-*"}).size(), 1);
}

QTEST_MAIN(UsabilityTest)
#include "tst_usability.moc"
