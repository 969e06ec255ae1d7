/*
 * Tests the logging core and its file sink. It checks the prefix each line gets, the severity
 * names, and how a source path is cut to its base name. Every record must reach standard error and
 * each registered sink in the order of the sinks' addresses, and an erased sink must hear nothing.
 * The file sink must write only after open and must have a fatal record on disk before the process
 * aborts. RecordingSink and ScopedSink share one log vector, so the order across sinks can be
 * checked.
 */
#include "fw/file_log_sink.h"
#include "fw/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

namespace {

// The brace list in RecordingSink::send fills these fields in declaration order, so line, though
// passed earlier, sits last.
struct Received {
    int severity;
    std::string path, base, text;
    int line;
};

class RecordingSink : public fw::LogSink {
public:
    explicit RecordingSink(std::vector<std::pair<RecordingSink*, Received>>* log) : log_(log) {}
    void send(int severity, const char* fullPath, const char* baseName, int line, const tm*,
              const char* text, size_t length) override {
        // Tagging each entry with this lets a test see which sink got a record and in what order
        // relative to the other sink.
        log_->push_back({this, {severity, fullPath, baseName, std::string(text, length), line}});
    }
    void flush() override { ++flushes; }
    int flushes = 0;

private:
    std::vector<std::pair<RecordingSink*, Received>>* log_;
};

// Registers a sink for the lifetime of a test.
class ScopedSink {
public:
    explicit ScopedSink(fw::LogSink* sink) : sink_(sink) { fw::getLogSinks()->insert(sink_); }
    // Erasing in the destructor keeps the global set from holding a pointer to a dead sink when an
    // assertion returns early.
    ~ScopedSink() { fw::getLogSinks()->erase(sink_); }

private:
    fw::LogSink* sink_;
};

std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

tm makeTime(int mon, int day, int h, int m, int s) {
    tm t{};
    // Months are taken 1-based and stored 0-based as tm expects; the year stays 0, since the line
    // shows no year.
    t.tm_mon = mon - 1;
    t.tm_mday = day;
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    return t;
}

}  // namespace

TEST(LogLineFormat, FieldsArePaddedAndOrdered) {
    struct Case {
        int severity;
        tm time;
        long tid;
        std::string text, expected;
    };
    // The prefix is the severity letter, month and day, the time, a space, then the thread id
    // right-aligned in five columns. So 7 becomes "    7", while 1234567 is wider and kept whole.
    // The text after "] " is copied as is, newlines included.
    const std::vector<Case> cases = {
        {fw::kError, makeTime(3, 7, 9, 5, 3), 4242, "Failed to create dataset.\n",
         "E0307 09:05:03  4242] Failed to create dataset.\n"},
        {fw::kInfo, makeTime(12, 31, 23, 59, 59), 7, "x\n", "I1231 23:59:59     7] x\n"},
        {fw::kWarning, makeTime(1, 1, 0, 0, 0), 1234567, "w\n", "W0101 00:00:00 1234567] w\n"},
        {fw::kFatal, makeTime(10, 10, 10, 10, 10), 12345, "\n", "F1010 10:10:10 12345] \n"},
        {fw::kInfo, makeTime(2, 3, 4, 5, 6), 1, "a\nb\n", "I0203 04:05:06     1] a\nb\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LogSink::formatLine(c.severity, c.time, c.tid, c.text.data(), c.text.size()), c.expected);
    }
}

TEST(LogLineFormat, SeverityNames) {
    EXPECT_STREQ(fw::severityName(0), "INFO");
    EXPECT_STREQ(fw::severityName(-1), "WARNING");
    EXPECT_STREQ(fw::severityName(-2), "ERROR");
    EXPECT_STREQ(fw::severityName(-3), "FATAL");
    EXPECT_STREQ(fw::severityName(1), "UNKNOWN");
    EXPECT_STREQ(fw::severityName(-4), "UNKNOWN");
}

TEST(LogRecordTest, BaseName) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a/b/c.cpp", "c.cpp"}, {"c.cpp", "c.cpp"}, {"dir/", ""}, {"x\\y\\z.cpp", "x\\y\\z.cpp"}, {"", ""}};
    for (const auto& [path, base] : cases) {
        std::string out = "junk";
        fw::LogRecord::baseName(path, out);
        EXPECT_EQ(out, base) << path;
    }
}

TEST(LogRecordTest, EveryRecordReachesStderrAndSinksInPointerOrder) {
    std::vector<std::pair<RecordingSink*, Received>> got;
    RecordingSink sinks[2] = {RecordingSink(&got), RecordingSink(&got)};
    // sinks[1] is inserted first, yet got starts with sinks[0], which has the lower address.
    ScopedSink a(&sinks[1]), b(&sinks[0]);

    testing::internal::CaptureStderr();
    { fw::LogRecord("some/dir/file.cpp", 42, "native", fw::kWarning).stream() << "value " << 7; }
    FW_LOG(Info) << "";
    const std::string err = testing::internal::GetCapturedStderr();

    // Standard error gets each text with a newline added, so the empty message yields a bare "\n".
    EXPECT_EQ(err, "value 7\n\n");
    // Two records times two sinks; each sink is flushed once per record, hence two flushes each.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].first, &sinks[0]);
    EXPECT_EQ(got[1].first, &sinks[1]);
    EXPECT_EQ(got[0].second.severity, fw::kWarning);
    EXPECT_EQ(got[0].second.path, "some/dir/file.cpp");
    EXPECT_EQ(got[0].second.base, "file.cpp");
    EXPECT_EQ(got[0].second.line, 42);
    EXPECT_EQ(got[0].second.text, "value 7\n");
    EXPECT_EQ(got[2].second.text, "\n");
    EXPECT_EQ(sinks[0].flushes, 2);
    EXPECT_EQ(sinks[1].flushes, 2);
}

TEST(LogRecordTest, ErasedSinkReceivesNothing) {
    std::vector<std::pair<RecordingSink*, Received>> got;
    RecordingSink sink(&got);
    fw::getLogSinks()->insert(&sink);
    fw::getLogSinks()->erase(&sink);
    testing::internal::CaptureStderr();
    FW_LOG(Error) << "gone";
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(got.empty());
}

class FileSinkTest : public testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep the directories of concurrent runs and of separate
        // tests apart.
        dir_ = std::filesystem::temp_directory_path() /
               ("zel_log_" + std::to_string(::getpid()) + "_" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        file_ = dir_ / "log.txt";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_, file_;
};

TEST_F(FileSinkTest, WritesPrefixedLinesOnlyOnceFileIsOpen) {
    LogSink sink;
    ScopedSink scoped(&sink);
    testing::internal::CaptureStderr();
    FW_LOG(Info) << "before the file";
    ASSERT_TRUE(sink.open(file_.string()));
    FW_LOG(Error) << "Failed to create dataset.";
    FW_LOG(Info) << "two\nlines";
    FW_LOG(Warning) << "";
    testing::internal::GetCapturedStderr();

    const std::string text = readFile(file_);
    // The pattern [ \d]{4}\d+ takes the five-column thread id, whether padded or wider.
    const std::regex expected(
        "E\\d{4} \\d\\d:\\d\\d:\\d\\d [ \\d]{4}\\d+\\] Failed to create dataset\\.\n"
        "I\\d{4} \\d\\d:\\d\\d:\\d\\d [ \\d]{4}\\d+\\] two\nlines\n"
        "W\\d{4} \\d\\d:\\d\\d:\\d\\d [ \\d]{4}\\d+\\] \n");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
    EXPECT_EQ(text.find("before the file"), std::string::npos);
}

TEST_F(FileSinkTest, FatalRecordIsInTheFileBeforeAbort) {
    const auto file = file_;
    // The death statement runs in a child process, where the static sink outlives the block until
    // the abort. The parent then reads the file the child wrote.
    EXPECT_DEATH(
        {
            static LogSink sink;
            sink.open(file.string());
            fw::getLogSinks()->insert(&sink);
            FW_LOG(Fatal) << "fatal text";
        },
        "fatal text");
    const std::string text = readFile(file_);
    EXPECT_TRUE(std::regex_match(text, std::regex("F\\d{4} \\d\\d:\\d\\d:\\d\\d [ \\d]{4}\\d+\\] fatal text\n")))
        << text;
}
