/*
 * Writes each log record as one prefixed line at a tracked file offset, so the file holds only
 * whole lines. send formats the line, then under the mutex writes it through writeAt starting at
 * end_, and advances end_ only when every byte was taken. On failure cutBack truncates the file
 * back to end_ and the loss is counted in lost_. The next successful send first writes a warning
 * with that count. The failure report is taken only for the first lost line of a run and runs
 * through fw::afterSinks, outside the lock.
 */
#include "fw/file_log_sink.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

// An empty write falls back to ::pwrite, which lets writeAt place each line at end_ whatever the
// descriptor's own offset is.
LogSink::LogSink(LogWrite write)
    : write_(write ? std::move(write) : LogWrite([](int fd, const void* data, size_t size, off_t offset) {
          return ::pwrite(fd, data, size, offset);
      })) {}

LogSink::~LogSink() { close(); }

std::string LogSink::formatLine(int severity, const tm& t, long threadId, const char* text, size_t length) {
    char prefix[64];
    const int n = std::snprintf(prefix, sizeof prefix, "%c%02d%02d %02d:%02d:%02d %5ld] ",
                                fw::severityName(severity)[0], t.tm_mon + 1, t.tm_mday, t.tm_hour,
                                t.tm_min, t.tm_sec, threadId);
    // A negative n from snprintf gives an empty prefix and leaves the text alone.
    std::string line(prefix, n > 0 ? static_cast<size_t>(n) : 0);
    line.append(text, length);
    return line;
}

std::string LogSink::lostLines(size_t count, int error) {
    // ENOSPC and EDQUOT both read as a full file system; any other error is quoted in parentheses
    // with the text strerror gives for it.
    const std::string why = error == ENOSPC || error == EDQUOT
                                ? std::string("its file system was full")
                                : std::string("it could not be written (") + std::strerror(error) + ")";
    return std::to_string(count) + " lines of this log were lost: " + why + ".\n";
}

void LogSink::send(int severity, const char*, const char*, int, const tm* localTime,
                   const char* text, size_t length) {
    // Without a time no prefix can be built, so the record is not written.
    if (!localTime) return;
    const long thread = static_cast<long>(gettid());
    const std::string line = formatLine(severity, *localTime, thread, text, length);
    LogWriteFailed report;
    int error = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ < 0) return;
        // The count of a loss goes with the line after it, or is lost with it.
        std::string bytes;
        // Example: after three failed sends lost_ is 3, and this write carries a WARNING line
        // saying 3 lines were lost, joined before the record's own line.
        if (lost_ > 0) {
            const std::string count = lostLines(lost_, lostError_);
            bytes = formatLine(fw::kWarning, *localTime, thread, count.data(), count.size());
        }
        bytes += line;
        error = writeAt(bytes);
        if (error == 0) {
            end_ += static_cast<off_t>(bytes.size());
            lost_ = 0;
            // The new line overwrote from end_, but bytes left past it by an earlier failed cut
            // may remain, so the cut is tried again here.
            if (tail_) cutBack();
            return;
        }
        // If ftruncate fails, tail_ stays set, and a later successful send or close retries the
        // cut.
        cutBack();
        // Only the first failure of a run records its errno and takes the report; later ones only
        // count.
        if (lost_++ == 0) {
            lostError_ = error;
            report = report_;
        }
    }
    // Outside this sink's lock, and after the sink set's.
    if (report) fw::afterSinks([report = std::move(report), error] { report(error); });
}

int LogSink::writeAt(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        errno = 0;
        const ssize_t n = write_(fd_, bytes.data() + done, bytes.size() - done, end_ + static_cast<off_t>(done));
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // A write that takes zero bytes, or fails without setting errno, is reported as EIO,
            // so a failure never returns 0.
            return n < 0 && errno != 0 ? errno : EIO;
        }
    }
    return 0;
}

void LogSink::cutBack() { tail_ = ::ftruncate(fd_, end_) != 0; }

bool LogSink::open(const std::string& path) {
    // The new file is opened before the old one is closed, so a failed open leaves the current
    // file in use.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    // close takes the mutex itself, so it has to run before the lock below is taken.
    close();
    std::lock_guard<std::mutex> lock(mutex_);
    fd_ = fd;
    end_ = 0;
    tail_ = false;
    lost_ = 0;
    return true;
}

void LogSink::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0) return;
    if (tail_) cutBack();
    ::close(fd_);
    fd_ = -1;
}

bool LogSink::isOpen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fd_ >= 0;
}

void LogSink::setWriteFailed(LogWriteFailed report) {
    std::lock_guard<std::mutex> lock(mutex_);
    report_ = std::move(report);
}
