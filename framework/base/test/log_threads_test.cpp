#include "fw/file_log_sink.h"
#include "fw/log.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
class CountingSink : public fw::LogSink {
public:
    void send(int, const char*, const char*, int, const tm*, const char*, size_t) override { ++count; }
    void flush() override {}
    std::atomic<int> count{0};
};
}  // namespace

// Sinks are added and removed (and destroyed) while other threads log.
TEST(LogThreads, SinksComeAndGoWhileThreadsLog) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 4; ++i) {
        loggers.emplace_back([&stop, i] {
            while (!stop.load()) FW_LOG(Info) << "thread " << i;
        });
    }
    for (int round = 0; round < 200; ++round) {
        auto sink = std::make_unique<CountingSink>();
        fw::getLogSinks()->insert(sink.get());
        std::this_thread::yield();
        fw::getLogSinks()->erase(sink.get());
        sink.reset();
    }
    stop = true;
    for (auto& t : loggers) t.join();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(fw::getLogSinks()->size(), 0u);
}

// Lines written from several threads at once stay whole, and reach the
// file in the order standard error got them.
TEST(LogThreads, FileSinkKeepsLinesWhole) {
    const auto dir = std::filesystem::temp_directory_path() / ("zel_logthreads_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "log.txt";
    std::string err;
    {
        LogSink sink;
        ASSERT_TRUE(sink.open(file.string()));
        fw::getLogSinks()->insert(&sink);
        testing::internal::CaptureStderr();
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([i] {
                for (int n = 0; n < 200; ++n) FW_LOG(Info) << "thread-" << i << "-line-" << n << "-end";
            });
        for (auto& t : threads) t.join();
        err = testing::internal::GetCapturedStderr();
        fw::getLogSinks()->erase(&sink);
    }
    std::istringstream errLines(err);
    std::ifstream in(file);
    std::string line, errLine;
    int lines = 0;
    const std::regex shape("I\\d{4} \\d\\d:\\d\\d:\\d\\d [ \\d]{4}\\d+\\] (thread-\\d-line-\\d+-end)");
    while (std::getline(in, line)) {
        ++lines;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        ASSERT_TRUE(std::getline(errLines, errLine));
        ASSERT_EQ(m[1].str(), errLine) << "line " << lines << " of the file is not that of standard error";
    }
    EXPECT_EQ(lines, 800);
    std::filesystem::remove_all(dir);
}

namespace {

// What the test's writer does with the writes of a line.
enum class Turn {
    Work,                // writes them
    Refuse,              // fails them with ENOSPC
    TakePartThenRefuse,  // writes half of the first, then fails with ENOSPC
    TakePartThenWork,    // writes half of the first, then the rest
};

// The file's write as the test drives it: pwrite(2) where it works.
class DrivenWrite {
public:
    LogWrite write() {
        return [this](int fd, const void* data, size_t size, off_t offset) -> ssize_t {
            const Turn now = turn.load();
            if (now == Turn::Refuse) {
                errno = ENOSPC;
                return -1;
            }
            if (now == Turn::TakePartThenRefuse || now == Turn::TakePartThenWork) {
                turn.store(now == Turn::TakePartThenRefuse ? Turn::Refuse : Turn::Work);
                size = size > 1 ? size / 2 : size;
            }
            return ::pwrite(fd, data, size, offset);
        };
    }
    std::atomic<Turn> turn{Turn::Work};
};

// Each line of a log: its text after the prefix, whole lines alone (a
// last line without its newline is "(torn)"); a line without a prefix is
// "(no prefix)".
std::vector<std::string> logTexts(const std::string& log) {
    static const std::regex line("[IWEF]\\d{4} \\d\\d:\\d\\d:\\d\\d [ \\d]{4}\\d+\\] (.*)");
    std::vector<std::string> texts;
    std::istringstream in(log);
    std::string text;
    while (std::getline(in, text)) {
        std::smatch m;
        texts.push_back(std::regex_match(text, m, line) ? m[1].str() : "(no prefix)");
    }
    if (!log.empty() && log.back() != '\n') texts.back() = "(torn)";
    return texts;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct LossRow {
    const char* id;
    std::vector<std::pair<Turn, std::string>> lines;  // each logged after its turn is set
    std::vector<std::string> file;                    // what log.txt holds then
    int reports;                                      // ENOSPC reports
};

const char* const kReport = "report: No space left on device";

const std::vector<LossRow>& lossRows() {
    static const std::vector<LossRow> table = {
        // The report's own line is lost with the one refused.
        {"RefusedThenWorking",
         {{Turn::Work, "one"}, {Turn::Refuse, "two"}, {Turn::Work, "three"}, {Turn::Work, "four"}},
         {"one", "2 lines of this log were lost: its file system was full.", "three", "four"},
         1},
        // The part taken is longer than what is written after it.
        {"PartTakenThenRefusedThenWorking",
         {{Turn::Work, "one"},
          {Turn::TakePartThenRefuse, "two" + std::string(400, '-')},
          {Turn::Refuse, "three"},
          {Turn::Work, "four"},
          {Turn::Work, "five"}},
         {"one", "3 lines of this log were lost: its file system was full.", "four", "five"},
         1},
        {"RefusedToTheEnd", {{Turn::Work, "one"}, {Turn::Refuse, "two"}, {Turn::Refuse, "three"}}, {"one"}, 1},
        {"PartTakenThenRefusedToTheEnd",
         {{Turn::Work, "one"}, {Turn::TakePartThenRefuse, "two"}, {Turn::Refuse, "three"}},
         {"one"},
         1},
        // A short write is finished by the next: nothing is lost.
        {"PartTakenThenTheRest",
         {{Turn::Work, "one"}, {Turn::TakePartThenWork, "two"}, {Turn::Work, "three"}},
         {"one", "two", "three"},
         0},
    };
    return table;
}

}  // namespace

class LogFileLoss : public ::testing::TestWithParam<size_t> {};

// log.txt holds whole lines alone, the count of a loss before the first
// line after it; the failure is reported once, outside the sinks' locks (the
// report logs), and standard error has every line but the count.
TEST_P(LogFileLoss, WholeLinesAndTheCountOfTheLost) {
    const LossRow& row = lossRows()[GetParam()];
    testsupport::TempDir dir("log-loss");
    const std::string file = dir.file("log.txt");
    DrivenWrite driven;
    std::vector<int> reports;
    std::string err;
    {
        LogSink sink(driven.write());
        sink.setWriteFailed([&reports](int error) {
            reports.push_back(error);
            FW_LOG(Error) << "report: " << std::strerror(error);
        });
        ASSERT_TRUE(sink.open(file));
        fw::getLogSinks()->insert(&sink);
        testing::internal::CaptureStderr();
        for (const auto& [turn, text] : row.lines) {
            driven.turn.store(turn);
            FW_LOG(Info) << text;
        }
        err = testing::internal::GetCapturedStderr();
        fw::getLogSinks()->erase(&sink);
    }
    const std::string log = readAll(file);
    EXPECT_EQ(logTexts(log), row.file) << log;
    EXPECT_EQ(reports, std::vector<int>(static_cast<size_t>(row.reports), ENOSPC));
    // The loss starts at the second line of each row, the report's line after it.
    std::string said;
    for (size_t i = 0; i < row.lines.size(); ++i) {
        said += row.lines[i].second + "\n";
        if (i == 1 && row.reports > 0) said += std::string(kReport) + "\n";
    }
    EXPECT_EQ(err, said);
}

INSTANTIATE_TEST_SUITE_P(Rows, LogFileLoss, ::testing::Range<size_t>(0, lossRows().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return lossRows()[info.param].id; });

// Threads log while the writer refuses some writes and takes part of others:
// every line is whole, and each one logged is in log.txt or counted as lost.
TEST(LogThreads, FileSinkCountsEveryLostLine) {
    testsupport::TempDir dir("log-loss-threads");
    const std::string file = dir.file("log.txt");
    std::atomic<int> calls{0}, reports{0};
    std::atomic<bool> refusing{true};
    constexpr int kThreads = 4, kLines = 200;
    {
        LogSink sink([&](int fd, const void* data, size_t size, off_t offset) -> ssize_t {
            const int n = calls.fetch_add(1);
            if (refusing.load() && n % 5 == 1) {
                errno = ENOSPC;
                return -1;
            }
            if (refusing.load() && n % 7 == 3 && size > 1) size /= 2;
            return ::pwrite(fd, data, size, offset);
        });
        sink.setWriteFailed([&reports](int) {
            ++reports;
            FW_LOG(Warning) << "report";
        });
        ASSERT_TRUE(sink.open(file));
        fw::getLogSinks()->insert(&sink);
        testing::internal::CaptureStderr();
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([i] {
                for (int n = 0; n < kLines; ++n) FW_LOG(Info) << "thread-" << i << "-line-" << n;
            });
        for (auto& t : threads) t.join();
        refusing = false;
        FW_LOG(Info) << "last";
        testing::internal::GetCapturedStderr();
        fw::getLogSinks()->erase(&sink);
    }
    const std::vector<std::string> texts = logTexts(readAll(file));
    const std::regex lost("(\\d+) lines of this log were lost: its file system was full\\.");
    long written = 0, counted = 0;
    for (const std::string& text : texts) {
        std::smatch m;
        if (std::regex_match(text, m, lost)) {
            counted += std::stol(m[1].str());
            continue;
        }
        EXPECT_TRUE(std::regex_match(text, std::regex("thread-\\d-line-\\d+|report|last"))) << text;
        ++written;
    }
    EXPECT_GT(reports.load(), 0);
    EXPECT_EQ(written + counted, kThreads * kLines + reports.load() + 1);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "last");
}

// Another module's sink set may be adopted while threads log.
TEST(LogThreads, SinkSetIsReplacedWhileThreadsLog) {
    std::shared_ptr<fw::LogSinkSet> original = std::atomic_load(&fw::getLogSinks());
    auto other = std::make_shared<fw::LogSinkSet>();
    CountingSink sink;
    other->insert(&sink);
    std::atomic<bool> stop{false};
    testing::internal::CaptureStderr();
    std::vector<std::thread> loggers;
    for (int i = 0; i < 3; ++i)
        loggers.emplace_back([&stop] {
            while (!stop.load()) FW_LOG(Info) << "x";
        });
    for (int round = 0; round < 100; ++round) {
        std::atomic_store(&fw::getLogSinks(), round % 2 ? original : other);
        std::this_thread::yield();
    }
    // Keep the other set until a record has reached it (bounded).
    std::atomic_store(&fw::getLogSinks(), other);
    testsupport::waitUntil([&] { return sink.count.load() != 0; }, std::chrono::seconds(5));
    std::atomic_store(&fw::getLogSinks(), original);
    stop = true;
    for (auto& t : loggers) t.join();
    testing::internal::GetCapturedStderr();
    other->erase(&sink);
    EXPECT_GT(sink.count.load(), 0);
}
