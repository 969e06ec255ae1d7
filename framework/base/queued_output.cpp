/*
 * Queues whole lines for a writer thread owned by each object, so producers never block on the
 * descriptor. xsputn splits stream output at newlines through pending_ and hands each finished
 * line to queueLocked. queueLocked enforces the byte bound by dropping the line, or, for a status
 * line, by removing the older status lines. writeLines pops lines in order and writes them outside
 * the mutex, setting writing_ and lastTaken_ so that stalled and drain can tell progress from a
 * stall. QueuedStandardStreams puts std::cout and std::cerr on two such queues, and
 * standardStreamReports reads their counters.
 */
#include "fw/queued_output.h"

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <poll.h>
#include <unistd.h>

namespace fw {

// writer_ is initialised last, so the thread starts only after every member it reads exists.
QueuedOutput::QueuedOutput(int fd, size_t boundBytes)
    : fd_(fd), bound_(boundBytes), writer_(&QueuedOutput::writeLines, this) {}

// stop_ is set under the mutex so the writer's wait predicate cannot miss it; the writer leaves
// the queued lines unwritten, and join waits for a write already in progress.
QueuedOutput::~QueuedOutput() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    queued_.notify_all();
    writer_.join();
}

bool QueuedOutput::post(std::string line, LineKind kind) {
    bool queued;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queued = queueLocked(std::move(line), kind);
    }
    if (queued) queued_.notify_one();
    return queued;
}

bool QueuedOutput::queueLocked(std::string line, LineKind kind) {
    // Example: with a bound of 100 and 90 bytes queued, a 20-byte text line is dropped and a
    // 10-byte one is queued.
    if (queuedBytes_ + line.size() > bound_) {
        if (kind != LineKind::Status) {
            ++dropped_;
            return false;
        }
        // The newest status line stays: the older ones still queued go.
        const auto older = std::remove_if(lines_.begin(), lines_.end(), [this](const Line& l) {
            if (l.kind != LineKind::Status) return false;
            queuedBytes_ -= l.text.size();
            ++dropped_;
            return true;
        });
        lines_.erase(older, lines_.end());
    }
    queuedBytes_ += line.size();
    lines_.push_back({std::move(line), kind});
    return true;
}

uint64_t QueuedOutput::dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

size_t QueuedOutput::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The line the writer has popped counts as waiting until its write ends.
    return lines_.size() + (writing_ ? 1 : 0);
}

std::chrono::steady_clock::duration QueuedOutput::stalled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writing_ ? Clock::now() - lastTaken_ : Clock::duration::zero();
}

bool QueuedOutput::drain(std::chrono::steady_clock::duration idle) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A partial line is queued as a text, so the bound applies to it like any other line.
    if (!pending_.empty()) {
        queueLocked(std::move(pending_), LineKind::Text);
        pending_.clear();
        queued_.notify_one();
    }
    const Clock::time_point start = Clock::now();
    for (;;) {
        if (lines_.empty() && !writing_) return true;
        // The deadline moves with each byte taken: drain gives up only after idle passes with no
        // progress, counted from the later of the call and the last byte taken.
        const Clock::time_point giveUp = std::max(start, lastTaken_) + idle;
        if (Clock::now() >= giveUp) return false;
        written_.wait_until(lock, giveUp);
    }
}

std::streamsize QueuedOutput::xsputn(const char* data, std::streamsize size) {
    if (size <= 0) return 0;
    size_t queued = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const char* end = data + size;
        for (const char* at = data; at < end;) {
            // Each newline closes a line, which is queued with its newline; bytes after the last
            // newline stay in pending_, so writing a, a newline and bc queues the first line and
            // keeps bc.
            const char* lineEnd = std::find(at, end, '\n');
            const bool whole = lineEnd != end;
            pending_.append(at, whole ? lineEnd + 1 : end);
            at = whole ? lineEnd + 1 : end;
            // A line with no end is queued in pieces of kLongestPending bytes or more, so pending_
            // stays bounded.
            if (whole || pending_.size() >= kLongestPending) {
                queueLocked(std::move(pending_), LineKind::Text);
                pending_.clear();
                ++queued;
            }
        }
    }
    if (queued > 0) queued_.notify_one();
    // The whole size is reported as taken, dropped lines included, so the ostream is never marked
    // bad.
    return size;
}

QueuedOutput::int_type QueuedOutput::overflow(int_type c) {
    // EOF is no byte to store; not_eof reports success without queuing anything.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    xsputn(&byte, 1);
    return c;
}

void QueuedOutput::writeLines() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        queued_.wait(lock, [this] { return stop_ || !lines_.empty(); });
        if (stop_) return;
        Line line = std::move(lines_.front());
        lines_.pop_front();
        // Bytes leave the count once popped, so the bound covers only the lines not yet handed to
        // the writer.
        queuedBytes_ -= line.text.size();
        writing_ = true;
        lastTaken_ = Clock::now();
        // The write runs without the mutex, so producers and drain are not held while the
        // descriptor blocks.
        lock.unlock();
        const bool written = writeAll(line.text);
        lock.lock();
        writing_ = false;
        // A line that failed is dropped and counted, and the writer goes on with the next line.
        if (!written) ++dropped_;
        written_.notify_all();
    }
}

bool QueuedOutput::writeAll(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            // Each write that takes bytes refreshes lastTaken_ and wakes drain, which moves its
            // idle deadline.
            std::lock_guard<std::mutex> lock(mutex_);
            lastTaken_ = Clock::now();
            written_.notify_all();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A descriptor inherited non-blocking: wait for room as a
            // blocking write would.
            pollfd p{fd_, POLLOUT, 0};
            // poll's result only decides whether to retry; on any other error the line is given
            // up.
            if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
        }
        return false;
    }
    return true;
}

QueuedStandardStreams::QueuedStandardStreams(size_t boundBytes)
    : out_(std::make_unique<QueuedOutput>(1, boundBytes)), err_(std::make_unique<QueuedOutput>(2, boundBytes)),
      ownOut_(std::cout.rdbuf(out_.get())), ownErr_(std::cerr.rdbuf(err_.get())) {}

QueuedStandardStreams::~QueuedStandardStreams() {
    std::cout.rdbuf(ownOut_);
    std::cerr.rdbuf(ownErr_);
}

bool QueuedStandardStreams::drain(std::chrono::steady_clock::duration idle) {
    // Standard error is drained even when standard output gave up.
    const bool outWritten = out_->drain(idle);
    return err_->drain(idle) && outWritten;
}

std::vector<std::string> standardStreamReports() {
    std::vector<std::string> reports;
    for (const auto& [name, stream] : {std::make_pair("Standard output", &std::cout), {"Standard error", &std::cerr}}) {
        // A stream on any other buffer is not queued and is skipped.
        const auto* queue = dynamic_cast<const QueuedOutput*>(stream->rdbuf());
        if (!queue) continue;
        const uint64_t dropped = queue->dropped();
        const auto stalled = std::chrono::duration_cast<std::chrono::seconds>(queue->stalled());
        // Example: no lines dropped and 4 s stalled still gives a report, which says 0 lines were
        // dropped, then how many wait and the 4 s.
        if (dropped == 0 && stalled.count() < 1) continue;
        std::string report = std::string(name) + " dropped " + std::to_string(dropped) + " lines";
        if (stalled.count() >= 1)
            report += "; " + std::to_string(queue->waiting()) + " lines are waiting, no byte taken for " +
                      std::to_string(stalled.count()) + " s";
        reports.push_back(report + ".");
    }
    return reports;
}

}  // namespace fw
