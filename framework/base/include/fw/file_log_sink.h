#pragma once
// The mapping job's sink: one prefixed line per record in its log file.
//
// The file holds whole lines only. A line that a write takes only part of
// is cut back (ftruncate) to the end of the last whole line, which frees the
// space it took; a line that cannot be written is dropped, and the next one
// tries again. Before the first line written after a loss comes one line,
// in the file only: "N lines of this log were lost: ...". Nothing dropped is
// written later.

#include "fw/log.h"

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>

// The file's write, with pwrite(2)'s arguments and result (errno set when
// it returns -1); tests put their own here.
using LogWrite = std::function<ssize_t(int fd, const void* data, size_t size, off_t offset)>;
// Told the errno of a write that failed, once for each run of lines lost.
using LogWriteFailed = std::function<void(int error)>;

class LogSink : public fw::LogSink {
public:
    // write: ::pwrite when empty.
    explicit LogSink(LogWrite write = {});
    ~LogSink() override;

    void send(int severity, const char* fullPath, const char* baseName, int line,
              const tm* localTime, const char* text, size_t length) override;
    void flush() override {}

    // Opens path, emptied, in place of the file open before; false (errno
    // set) when it cannot be opened.
    bool open(const std::string& path);
    // Closes the file: later records reach none.
    void close();
    bool isOpen() const;
    // The report of a failed write. It is called on the thread that logged,
    // once the record has reached every sink and no lock of the logging is
    // held (fw::afterSinks): it may log.
    void setWriteFailed(LogWriteFailed report);

    // "E0307 09:05:03  4242] text": severity letter, month, day, time, thread id.
    static std::string formatLine(int severity, const tm& localTime, long threadId,
                                  const char* text, size_t length);
    // "N lines of this log were lost: its file system was full.", with a
    // newline; error: that of the write that started the loss.
    static std::string lostLines(size_t count, int error);

private:
    // Writes bytes from end_ on: 0 once all are written, else the errno.
    int writeAt(const std::string& bytes);
    // Cuts the file back to end_.
    void cutBack();

    const LogWrite write_;
    mutable std::mutex mutex_;  // guards what follows
    int fd_ = -1;
    off_t end_ = 0;      // the end of the last whole line
    bool tail_ = false;  // bytes past end_ may be in the file: a cut back failed
    size_t lost_ = 0;    // lines dropped since the last one written
    int lostError_ = 0;  // the error of the write that started the loss
    LogWriteFailed report_;
};
