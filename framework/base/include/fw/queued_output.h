#pragma once
// Output streams that never hold their writers back: whole lines are queued
// for a writer thread of the stream's own, which writes them to the
// descriptor. While the descriptor's reader takes nothing, lines are queued
// up to a bound, then dropped and counted.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

namespace fw {

// What a line is, for what happens to it when the queue is full.
enum class LineKind {
    Text,    // dropped once the queue is full
    Answer,  // dropped as a text is; post says so, so that the caller can keep it elsewhere
    Status,  // never dropped for an older one: it replaces the status lines still queued
};

// A stream buffer that queues whole lines (bytes up to and with a line end)
// for one writer thread, which writes them in order to a descriptor with
// blocking writes. A writer never waits for the descriptor:
// - while the queue holds less than its bound of bytes, a line is queued;
// - beyond it, a text or answer line is dropped, and a status line replaces
//   the status lines still queued;
// - a line that a write fails on (a reader that has gone, a full disk) is
//   dropped too.
// Every line dropped is counted. No call fails, so an ostream on the buffer
// is never marked bad. Lines written through the stream (not post) are
// texts; a line left without its end is queued by drain, or once it holds
// kLongestPending bytes.
//
// Threads: post, the stream calls (through one ostream or several) and the
// counters from any thread. The object owns its writer thread; its
// destructor waits for the write in progress and drops the lines still
// queued. So destroy it only when the descriptor's reader takes what is
// written, or has gone; a process whose reader has stopped reading ends with
// _exit instead (see QueuedStandardStreams).
class QueuedOutput : public std::streambuf {
public:
    // The largest part of a line held before it is queued without its end.
    static constexpr size_t kLongestPending = 64 * 1024;

    QueuedOutput(int fd, size_t boundBytes);
    ~QueuedOutput() override;
    QueuedOutput(const QueuedOutput&) = delete;
    QueuedOutput& operator=(const QueuedOutput&) = delete;

    // Queues one line, its line end included; false when it was dropped.
    bool post(std::string line, LineKind kind);
    // The lines dropped so far.
    uint64_t dropped() const;
    // The lines queued or being written.
    size_t waiting() const;
    // How long the descriptor has taken no byte of the line being written;
    // zero when no write is in progress.
    std::chrono::steady_clock::duration stalled() const;
    // Queues a line left without its end, then waits until every line queued
    // is written or dropped: true. Gives up, false, once the descriptor has
    // taken no byte for idle (counted from the call at the earliest).
    bool drain(std::chrono::steady_clock::duration idle);

protected:
    std::streamsize xsputn(const char* data, std::streamsize size) override;
    int_type overflow(int_type c) override;

private:
    struct Line {
        std::string text;
        LineKind kind;
    };
    using Clock = std::chrono::steady_clock;

    bool queueLocked(std::string line, LineKind kind);
    void writeLines();
    bool writeAll(const std::string& text);

    const int fd_;
    const size_t bound_;
    mutable std::mutex mutex_;
    std::condition_variable queued_;   // a line was queued, or the writer is to stop
    std::condition_variable written_;  // a line left the queue's writer, or a byte was taken
    std::deque<Line> lines_;
    size_t queuedBytes_ = 0;
    std::string pending_;  // the start of a line written through the stream
    uint64_t dropped_ = 0;
    bool writing_ = false;
    Clock::time_point lastTaken_;  // the start of the write in progress, or its last byte taken
    bool stop_ = false;
    std::thread writer_;  // last: it starts once the members above are made
};

// The byte bound of each standard stream's queue.
constexpr size_t kStandardStreamBound = size_t{1} << 20;

// std::cout and std::cerr on a QueuedOutput each, for descriptors 1 and 2,
// while the object lives; their own buffers come back when it is destroyed.
// Threads: made and destroyed by one thread while no other writes to the
// streams; the queues themselves from any thread.
class QueuedStandardStreams {
public:
    explicit QueuedStandardStreams(size_t boundBytes = kStandardStreamBound);
    // Gives the streams their own buffers back, then destroys the queues:
    // only once drain has succeeded, or while both readers read.
    ~QueuedStandardStreams();
    QueuedStandardStreams(const QueuedStandardStreams&) = delete;
    QueuedStandardStreams& operator=(const QueuedStandardStreams&) = delete;

    // Drains standard output, then standard error (each as QueuedOutput::drain);
    // whether both were written whole.
    bool drain(std::chrono::steady_clock::duration idle);

private:
    std::unique_ptr<QueuedOutput> out_, err_;
    std::streambuf* ownOut_;
    std::streambuf* ownErr_;
};

// For std::cout and std::cerr while they are queued: one text for each that
// has dropped lines, or whose write has taken no byte for a second, saying
// so ("Standard error dropped 12 lines; 230 lines are waiting, no byte taken
// for 4 s."). Empty when the streams are not queued or are read.
std::vector<std::string> standardStreamReports();

}  // namespace fw
