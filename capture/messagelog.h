#pragma once

#include <QString>

// Hides the password of every URL in `text`: "scheme://user:secret@host" becomes
// "scheme://user:***@host". Camera URLs often carry one, and logs get pasted into reports.
QString maskPasswords(const QString& text);

// While it lives, every Qt message, from any thread, is also appended time-stamped and with
// passwords masked to `folder`/ip-surveillance.log, so that what happened overnight can still be
// read after a start from the menu (no terminal). The file is rotated to .1, .2 ... when it
// would pass `fileLimitBytes`; `keptFiles` older files are kept. Messages still go on, masked,
// to the handler installed before (stderr). One at a time; the destructor restores the previous
// handler.
class MessageLogFile final {
public:
    static constexpr qint64 kDefaultFileLimitBytes = 1024 * 1024;
    static constexpr int kDefaultKeptFiles = 3;

    explicit MessageLogFile(const QString& folder, qint64 fileLimitBytes = kDefaultFileLimitBytes,
                            int keptFiles = kDefaultKeptFiles);
    ~MessageLogFile();
    MessageLogFile(const MessageLogFile&) = delete;
    MessageLogFile& operator=(const MessageLogFile&) = delete;

    QString filePath() const { return path; }

private:
    const QString path;
};
