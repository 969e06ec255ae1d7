// Queued output on pipes that the test reads, reads late or never: lines
// whole and in order from several threads, no writer held back by a full
// pipe, the bound and what it drops, the newest status line kept, failed
// writes, the drain, and std::cout and std::cerr queued.
#include "fw/queued_output.h"
#include "testsupport/wait_until.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using fw::LineKind;
using fw::QueuedOutput;
using namespace std::chrono_literals;

namespace {

// A pipe whose ends close with it.
struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        if (::pipe(fds) == 0) read = fds[0], write = fds[1];
    }
    ~Pipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
    // Fills the pipe to its capacity; the write end stays blocking. The bytes written.
    size_t fill() const {
        const int flags = ::fcntl(write, F_GETFL);
        ::fcntl(write, F_SETFL, flags | O_NONBLOCK);
        const std::string block(4096, '#');
        size_t filled = 0;
        for (;;) {
            const ssize_t n = ::write(write, block.data(), block.size());
            if (n <= 0) break;
            filled += static_cast<size_t>(n);
        }
        // a write of less than a block may still fit
        for (ssize_t n; (n = ::write(write, block.data(), 1)) > 0;) filled += 1;
        ::fcntl(write, F_SETFL, flags);
        return filled;
    }
};

// Reads a descriptor to its end on a thread of its own.
class Reader {
public:
    explicit Reader(int fd)
        : thread_([this, fd] {
              char buffer[65536];
              for (;;) {
                  const ssize_t n = ::read(fd, buffer, sizeof buffer);
                  if (n > 0) {
                      text_.append(buffer, static_cast<size_t>(n));
                  } else if (n == 0 || errno != EINTR) {
                      break;
                  }
              }
          }) {}
    ~Reader() {
        if (thread_.joinable()) thread_.join();
    }
    // Waits for the end of the input (every write end closed).
    const std::string& text() {
        if (thread_.joinable()) thread_.join();
        return text_;
    }

private:
    std::string text_;
    std::thread thread_;
};

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

// Four threads write lines through one ostream each, in pieces and whole:
// every line comes out whole, each thread's in its order, and the status
// lines posted meanwhile are all written while the queue has room.
TEST(QueuedOutputThreads, LinesFromSeveralThreadsComeOutWholeAndInOrder) {
    Pipe pipe;
    Reader reader(pipe.read);
    constexpr int kThreads = 4, kLines = 2000;
    {
        QueuedOutput queue(pipe.write, 1 << 20);
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t)
            writers.emplace_back([&queue, t] {
                std::ostream out(&queue);
                for (int i = 0; i < kLines; ++i)
                    out << ("thread " + std::to_string(t) + " line " + std::to_string(i) + "\n");
            });
        for (int i = 0; i < 50; ++i)
            EXPECT_TRUE(queue.post("{\"status\":" + std::to_string(i) + "}\n", LineKind::Status));
        for (auto& w : writers) w.join();
        std::ostream out(&queue);
        out << "in " << 3 << " pieces" << std::endl;
        out << "without its end";
        EXPECT_TRUE(queue.drain(600s));
        EXPECT_EQ(queue.dropped(), 0u);
        EXPECT_TRUE(out.good());
    }
    ::close(pipe.write);
    pipe.write = -1;
    std::map<int, int> next;
    int statuses = 0;
    const std::vector<std::string> lines = linesOf(reader.text());
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines + 50 + 2));
    for (const std::string& line : lines) {
        if (line.rfind("{\"status\":", 0) == 0) {
            EXPECT_EQ(line, "{\"status\":" + std::to_string(statuses++) + "}");
            continue;
        }
        int t = -1, i = -1;
        if (std::sscanf(line.c_str(), "thread %d line %d", &t, &i) == 2) {
            EXPECT_EQ(line, "thread " + std::to_string(t) + " line " + std::to_string(i));
            EXPECT_EQ(i, next[t]++) << line;
        }
    }
    EXPECT_EQ(statuses, 50);
    EXPECT_EQ(lines[lines.size() - 2], "in 3 pieces");
    EXPECT_EQ(lines.back(), "without its end");
}

// A pipe full before the first line and read only later: no post waits for
// it; the lines beyond the bound are dropped and counted, answers say so,
// and each status line replaces the older ones still queued. Once the pipe
// is read, the queued lines come out in order and the newest status line
// last; the stream was never marked bad.
TEST(QueuedOutputThreads, AFullPipeHoldsNoWriterAndKeepsTheNewestStatusLine) {
    Pipe pipe;
    const size_t filled = pipe.fill();
    ASSERT_GT(filled, 0u);
    constexpr size_t kBound = 64 * 1024;
    constexpr int kTexts = 10000;
    QueuedOutput queue(pipe.write, kBound);
    std::ostream out(&queue);
    const std::string padding(90, '.');
    out << "text 0 " << padding << '\n';
    // The writer has taken the first line and waits for the pipe.
    ASSERT_TRUE(testsupport::waitUntil([&] { return queue.stalled() > 0s; }));
    for (int i = 1; i < kTexts; ++i) out << "text " << i << ' ' << padding << '\n';
    // Lines longer than any text, so that what room the texts left holds none.
    const std::string longer(200, '-');
    auto status = [&](int n) { return "{\"status\":" + std::to_string(n) + ",\"pad\":\"" + longer + "\"}"; };
    EXPECT_TRUE(queue.post(status(1) + "\n", LineKind::Status));
    EXPECT_FALSE(queue.post("{\"code\":-9,\"message\":\"" + longer + "\"}\n", LineKind::Answer));
    EXPECT_TRUE(queue.post(status(2) + "\n", LineKind::Status));
    out << "text after the bound " << longer << '\n';
    EXPECT_TRUE(queue.post(status(3) + "\n", LineKind::Status));
    EXPECT_TRUE(out.good());
    EXPECT_FALSE(queue.drain(50ms));  // nobody reads
    EXPECT_GT(queue.stalled(), 0s);
    EXPECT_GT(queue.waiting(), 1u);

    Reader reader(pipe.read);
    EXPECT_TRUE(queue.drain(600s));
    EXPECT_EQ(queue.waiting(), 0u);
    EXPECT_EQ(queue.stalled(), 0s);
    out << "after the drain\n";
    EXPECT_TRUE(queue.drain(600s));
    EXPECT_TRUE(out.good());
    ::close(pipe.write);
    pipe.write = -1;
    const std::string& text = reader.text();
    ASSERT_GE(text.size(), filled);
    EXPECT_EQ(text.find_first_not_of('#'), filled);
    const std::vector<std::string> lines = linesOf(text.substr(filled));
    ASSERT_GE(lines.size(), 3u);
    const size_t texts = lines.size() - 2;

    size_t queuedBytes = 0;  // the first text was being written, the others queued
    for (size_t i = 0; i < texts; ++i) {
        ASSERT_EQ(lines[i], "text " + std::to_string(i) + ' ' + padding);
        if (i > 0) queuedBytes += lines[i].size() + 1;
    }
    EXPECT_LE(queuedBytes, kBound);
    EXPECT_GT(queuedBytes, kBound - 200);
    EXPECT_EQ(lines[texts], status(3));
    EXPECT_EQ(lines[texts + 1], "after the drain");
    // The texts beyond the bound, the answer, one more text, two status lines.
    EXPECT_EQ(queue.dropped(), kTexts - texts + 4);
}

// Writes that fail (a full device, a pipe whose reader has gone) drop their
// lines, counted; the stream stays good and the drain ends.
TEST(QueuedOutputThreads, FailedWritesDropTheirLinesAndLeaveTheStreamGood) {
    std::signal(SIGPIPE, SIG_IGN);
    const int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    Pipe gone;
    ::close(gone.read);
    gone.read = -1;
    for (const int fd : {full, gone.write}) {
        QueuedOutput queue(fd, 1 << 20);
        std::ostream out(&queue);
        for (int i = 0; i < 3; ++i) out << "line " << i << std::endl;
        EXPECT_TRUE(queue.post("{\"status\":1}\n", LineKind::Status));
        EXPECT_TRUE(queue.drain(600s));
        EXPECT_EQ(queue.dropped(), 4u);
        EXPECT_TRUE(out.good());
    }
    ::close(full);
}

// std::cout and std::cerr queued while the object lives: standard error on a
// full pipe holds no writer, its drops are reported, and both streams get
// their own buffers back.
TEST(QueuedOutputThreads, StandardStreamsQueuedAndReported) {
    std::cout.flush();
    std::cerr.flush();
    std::streambuf* const ownOut = std::cout.rdbuf();
    std::streambuf* const ownErr = std::cerr.rdbuf();
    const int savedErr = ::dup(2);
    ASSERT_GE(savedErr, 0);
    Pipe pipe;
    const size_t filled = pipe.fill();
    ::dup2(pipe.write, 2);
    std::vector<std::string> reports;
    {
        fw::QueuedStandardStreams streams(4096);
        EXPECT_NE(std::cerr.rdbuf(), ownErr);
        EXPECT_NE(std::cout.rdbuf(), ownOut);
        EXPECT_TRUE(fw::standardStreamReports().empty());
        for (int i = 0; i < 200; ++i) std::cerr << "record " << i << " of a log that nobody reads\n";
        // The write in progress has taken no byte for more than a second.
        std::this_thread::sleep_for(1100ms);
        reports = fw::standardStreamReports();
        std::cerr << "last\n";
        Reader reader(pipe.read);
        EXPECT_TRUE(streams.drain(600s));
        ::dup2(savedErr, 2);
        ::close(pipe.write);
        pipe.write = -1;
        const std::vector<std::string> lines = linesOf(reader.text().substr(filled));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "record 0 of a log that nobody reads");
        EXPECT_EQ(lines.back(), "last");
        EXPECT_LT(lines.size(), 200u);
    }
    ::close(savedErr);
    EXPECT_EQ(std::cout.rdbuf(), ownOut);
    EXPECT_EQ(std::cerr.rdbuf(), ownErr);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].rfind("Standard error dropped ", 0), 0u) << reports[0];
    EXPECT_NE(reports[0].find(" lines are waiting, no byte taken for "), std::string::npos) << reports[0];
    EXPECT_TRUE(std::cerr.good());
}
