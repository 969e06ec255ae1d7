// The standard-input reader on a pipe; the main loop's pause and a signal.
#include "tarn/main_loop.h"
#include "testsupport/gate.h"
#include "testsupport/run_process.h"
#include "testsupport/wait_until.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

using tarn::CommandQueue;
using tarn::CommandReader;

namespace {

// Loops because a write to a pipe may take fewer bytes than asked. ASSERT_GT fails the test on an
// error or a zero-byte write, but it returns only from this helper, so the calling test goes on
// after it.
void writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        ASSERT_GT(n, 0);
        done += static_cast<size_t>(n);
    }
}

}  // namespace

// The input holds four lines: "first", an empty line that is kept, 10000 'x' bytes, and a last
// line with no newline. Closing the write end gives the reader end of file, which must still queue
// that last line and then set ended.
TEST(CommandReaderThreads, QueuesEveryLineAndNotesTheEnd) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    CommandQueue queue;
    {
        // The inner block ends the reader's life before fds[0] is closed, so the read end is never
        // closed while the reader may still read it.
        CommandReader reader(queue, fds[0]);
        writeAll(fds[1], "first\n\n");
        std::string big(10000, 'x');
        writeAll(fds[1], big + "\nlast without end");
        ::close(fds[1]);
        ASSERT_TRUE(testsupport::waitUntil([&] { return queue.ended.load(); }));
    }
    ::close(fds[0]);
    // The queue's mutex is held to read the lines, as the reader threads do when they write them.
    std::lock_guard<std::mutex> lock(queue.mutex);
    ASSERT_EQ(queue.lines.size(), 4u);
    EXPECT_EQ(queue.lines[0].text, "first");
    EXPECT_EQ(queue.lines[1].text, "");
    EXPECT_EQ(queue.lines[2].text.size(), 10000u);
    EXPECT_EQ(queue.lines[3].text, "last without end");
}

// The write end stays open, so the reader never sees end of file. Destroying it must still end its
// thread, and ended stays false, because being stopped is not the end of the input.
TEST(CommandReaderThreads, StopsWhileTheInputStaysOpen) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    CommandQueue queue;
    {
        CommandReader reader(queue, fds[0]);
        writeAll(fds[1], "one\n");
        // Polls under the queue's mutex until "one" is queued, so the reader is destroyed only
        // after it has taken the line.
        ASSERT_TRUE(testsupport::waitUntil([&] {
            std::lock_guard<std::mutex> lock(queue.mutex);
            return !queue.lines.empty();
        }));
    }  // joins without the input having ended
    EXPECT_FALSE(queue.ended.load());
    EXPECT_EQ(queue.lines.size(), 1u);
    ::close(fds[0]);
    ::close(fds[1]);
}

// readStdinCommands runs directly here, with a 4096-byte limit and a stop flag that is never set.
// The first line is 300013 bytes and the last, with no newline, is 5000: both are refused and keep
// a 200-byte head. The 1000-byte line and "after" in between are read whole.
TEST(CommandReaderThreads, OverlongLineKeepsOnlyItsHeadAndReadingGoesOn) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    CommandQueue queue;
    std::atomic<bool> stop{false};
    // Returns at the end of the input.
    std::thread reader([&] { tarn::readStdinCommands(queue, stop, fds[0], 4096); });
    const std::string head = "{\"frame\":\"";
    writeAll(fds[1], head + std::string(300000, 'x') + "\"}\n" + std::string(1000, 'y') + "\nafter\n" +
                         std::string(5000, 'z'));
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    ASSERT_TRUE(queue.ended.load());
    ASSERT_EQ(queue.lines.size(), 4u);
    EXPECT_EQ(queue.lines[0].refused, "line longer than 4096 bytes");
    // The 10-byte head plus 190 'x' bytes makes the 200 bytes kept.
    EXPECT_EQ(queue.lines[0].text, head + std::string(200 - head.size(), 'x'));
    EXPECT_EQ(queue.lines[1].text, std::string(1000, 'y'));
    EXPECT_TRUE(queue.lines[1].refused.empty());
    EXPECT_EQ(queue.lines[2].text, "after");
    EXPECT_EQ(queue.lines[3].refused, "line longer than 4096 bytes");  // the last line, without its end
    EXPECT_EQ(queue.lines[3].text.size(), 200u);
}

namespace {

// Running until it is stopped, then in state 13; its first update opens a gate.
class JobUntilStopped : public TarnMapper {
public:
    void start() override {}
    // exchange is true for every call but the first, so the gate opens once. A change is reported
    // only when the state flips, so the loop writes two lines: the first state, then Stopped.
    bool update(MapperStatus& status) override {
        if (!updated_.exchange(true)) firstUpdate.open();
        const zel::JobState state = stopped_.load() ? zel::JobState::Stopped : zel::JobState::Running;
        if (state == status.state) return false;
        status.state = state;
        return true;
    }
    bool feedFrame(const std::string&, std::string&) override { return true; }
    void stop() override { stopped_.store(true); }

    testsupport::Gate firstUpdate;

private:
    std::atomic<bool> updated_{false};
    std::atomic<bool> stopped_{false};
};

}  // namespace

// A signal that comes while the main loop pauses for an hour ends the pause:
// the job is stopped and the loop ends with its state 13, well before the
// hour (a plain sleep fails here, by the watchdog).
TEST(MainLoopThreads, AStopSignalCutsTheLongestPauseShort) {
    JobUntilStopped job;
    CommandQueue queue;
    std::atomic<int> stopSignal{0};
    // The signal is stored only after the first update, so it arrives while the loop is in its
    // pause, not before the loop has started.
    std::thread signaller([&] {
        job.firstUpdate.wait();
        stopSignal.store(SIGTERM);
    });
    std::atomic<bool> done{false};
    // If done is not set within two minutes, _Exit ends the whole process without unwinding.
    // Otherwise the main thread could stay blocked for the hour.
    std::thread watchdog([&] {
        if (testsupport::waitUntil([&] { return done.load(); }, std::chrono::minutes(2))) return;
        std::fprintf(stderr, "The main loop slept through the stop signal.\n");
        std::_Exit(1);
    });
    std::ostringstream err;
    tarn::runMainLoop(job, queue, err, std::chrono::hours(1), &stopSignal);
    done.store(true);
    watchdog.join();
    signaller.join();
    const std::vector<std::string> lines = testsupport::splitLines(err.str());
    // One line for the first update's state and one for the state after the stop.
    ASSERT_EQ(lines.size(), 2u) << err.str();
    EXPECT_EQ(nlohmann::json::parse(lines[1])["state"], 13);
}
