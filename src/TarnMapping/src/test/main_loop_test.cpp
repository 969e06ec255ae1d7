// The main loop against a scripted job: status lines only on change, command
// dispatch and the -9 lines, the end of input, a stop signal.
#include "tarn/main_loop.h"
#include "zel/tileset.h"

#include "testsupport/captured_log.h"
#include "testsupport/run_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <sstream>
#include <stdexcept>

using nlohmann::json;
using tarn::CommandQueue;
using tarn::runMainLoop;

namespace {

// Moves through its states, one per update call; the last one stays. Once
// stopped, it is in state 13. With reportsEveryCall, update says that
// something changed whether it did or not.
class ScriptedJob : public TarnMapper {
public:
    explicit ScriptedJob(std::vector<int> states) : states_(std::move(states)) {}
    void start() override {}
    bool update(MapperStatus& status) override {
        const auto state = stops > 0 ? zel::JobState::Stopped
                                     : static_cast<zel::JobState>(states_[std::min(calls_, states_.size() - 1)]);
        ++calls_;
        bool changed = reportsEveryCall;
        if (state != status.state) {
            status.state = state;
            changed = true;
        }
        if (progressAt_ == calls_) {
            status.progress.value = 0.5;
            status.progress.time = 1.0;
            auto dom = std::make_shared<TfTileset>("dom");
            dom->name = "dom_01";
            status.outputs.push_back(dom);
            status.outputs.push_back(std::make_shared<zel::OutputItem>());  // has no JSON form
            changed = true;
        }
        return changed;
    }
    bool feedFrame(const std::string& text, std::string& refusal) override {
        fed.push_back(text);
        if (onFeed) onFeed(text);
        if (text == "bad") throw std::runtime_error("boom");
        if (text.rfind("refused", 0) == 0) {
            refusal = "a key with a tab: c\tx";
            return false;
        }
        return true;
    }
    void stop() override { ++stops; }
    void endInput() override { fed.push_back(kEndOfInput); }

    static constexpr const char* kEndOfInput = "(end of input)";
    std::vector<std::string> fed;  // frame texts, and kEndOfInput
    std::function<void(const std::string&)> onFeed;
    int stops = 0;
    size_t progressAt_ = 0;
    bool reportsEveryCall = false;

private:
    std::vector<int> states_;
    size_t calls_ = 0;
};

std::vector<json> jsonLines(const std::string& text) {
    std::vector<json> lines;
    for (const auto& l : testsupport::splitLines(text)) lines.push_back(json::parse(l));
    return lines;
}

}  // namespace

TEST(MainLoop, FailedJobGivesOneLineAndEnds) {
    ScriptedJob job({-14});
    CommandQueue queue;
    queue.lines.emplace_back(R"({"frame":"never"})");
    std::ostringstream err;
    runMainLoop(job, queue, err, std::chrono::milliseconds(1));
    EXPECT_EQ(err.str(), "{\"output\":[],\"progress\":{\"total\":-1.0},\"state\":-14}\n");
    EXPECT_TRUE(job.fed.empty());  // queued commands are not run after the end
}

TEST(MainLoop, LinesOnlyWhenSomethingChanged) {
    ScriptedJob job({100, 100, 4, 4, 4, 4, 12});
    job.progressAt_ = 4;
    CommandQueue queue;
    std::ostringstream err;
    runMainLoop(job, queue, err, std::chrono::milliseconds(1));
    const auto lines = jsonLines(err.str());
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0]["state"], 100);
    EXPECT_EQ(lines[1]["state"], 4);
    EXPECT_EQ(lines[2]["state"], 4);
    EXPECT_EQ(lines[2]["progress"]["total"], 0.5);
    ASSERT_EQ(lines[2]["output"].size(), 1u);
    EXPECT_EQ(lines[2]["output"][0]["id"], "dom_01");
    EXPECT_EQ(lines[3]["state"], 12);
}

// A job that reports a change on every call while its status stays the
// same (a newer progress record of the same value) gets no repeated line.
TEST(MainLoop, NoLineRepeatsTheLastOne) {
    ScriptedJob job({100, 4, 4, 4, 4, 4, 4, 12});
    job.reportsEveryCall = true;
    job.progressAt_ = 5;
    CommandQueue queue;
    std::ostringstream err;
    runMainLoop(job, queue, err, std::chrono::milliseconds(1));
    const auto lines = jsonLines(err.str());
    ASSERT_EQ(lines.size(), 4u) << err.str();
    EXPECT_EQ(lines[0]["state"], 100);
    EXPECT_EQ(lines[1]["state"], 4);
    EXPECT_EQ(lines[2]["progress"]["total"], 0.5);
    EXPECT_EQ(lines[3]["state"], 12);
}

TEST(MainLoop, CommandsAndTheirErrorLines) {
    ScriptedJob job({4, 4, 12});
    CommandQueue queue;
    for (const char* line : {"", "not json", R"({"frame":"a"})", R"({"control":"pause"})", R"({"other":1})", "[1,2]",
                             R"({"frame":5,"control":"x"})", R"({"frame":"bad"})", R"({"frame":""})"})
        queue.lines.emplace_back(line);
    std::ostringstream err;
    runMainLoop(job, queue, err, std::chrono::milliseconds(1));
    const auto lines = jsonLines(err.str());
    std::vector<json> errors;
    for (const auto& l : lines)
        if (l.contains("code")) errors.push_back(l);
    ASSERT_EQ(errors.size(), 3u);
    for (const auto& e : errors) EXPECT_EQ(e["code"], -9);
    const std::string empty = errors[0]["message"];
    EXPECT_EQ(empty.rfind("Exception for command:  (", 0), 0u) << empty;
    EXPECT_NE(empty.find("parse error"), std::string::npos);
    EXPECT_EQ(empty.back(), ')');
    EXPECT_EQ(errors[1]["message"].get<std::string>().rfind("Exception for command: not json (", 0), 0u);
    EXPECT_EQ(errors[2]["message"], "Exception for command: {\"frame\":\"bad\"} (boom)");
    EXPECT_EQ(job.fed, (std::vector<std::string>{"a", "bad", ""}));
    // the error lines come between the first and the last status line
    EXPECT_TRUE(lines.front().contains("state"));
    EXPECT_EQ(lines.back()["state"], 12);
}

// The end of input reaches the job as such, not as an empty frame text, so
// that the job can tell it from {"frame":""}.
TEST(MainLoop, EndOfInputEndsTheStreamOnceAfterQueuedLines) {
    ScriptedJob job({4, 4, 4, 4, 13});
    CommandQueue queue;
    queue.lines.emplace_back(R"({"frame":"last"})");
    queue.lines.emplace_back(R"({"frame":""})");
    queue.ended = true;
    std::ostringstream err;
    runMainLoop(job, queue, err, std::chrono::milliseconds(1));
    EXPECT_EQ(job.fed, (std::vector<std::string>{"last", "", ScriptedJob::kEndOfInput}));
}

TEST(MainLoop, InvalidUtf8InABadLineStillGivesOneLine) {
    ScriptedJob job({4, 12});
    CommandQueue queue;
    queue.lines.emplace_back("\xff\xfe{");
    std::ostringstream err;
    runMainLoop(job, queue, err, std::chrono::milliseconds(1));
    const auto lines = testsupport::splitLines(err.str());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(json::parse(lines[1])["code"], -9);
}

TEST(MainLoop, RefusedLongLineGivesItsOwnMinus9Line) {
    ScriptedJob job({4, 12});
    CommandQueue queue;
    queue.lines.emplace_back(std::string(200, 'a'), "line longer than 16777216 bytes");
    queue.lines.emplace_back(R"({"frame":"next"})");
    std::ostringstream err;
    runMainLoop(job, queue, err, std::chrono::milliseconds(1));
    const auto lines = jsonLines(err.str());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], json({{"code", -9},
                              {"message", "Exception for command: " + std::string(200, 'a') +
                                              "... (line longer than 16777216 bytes)"}}));
    EXPECT_EQ(job.fed, (std::vector<std::string>{"next"}));  // the refused line is never dispatched
}

// A signal noted while the lines of a pass are dispatched: the next line is
// not taken before the loop has logged the signal and stopped the job, once;
// later frame lines and the end of input reach the job no more and get no
// answer, but an INFO counts them at the end; a line that is no command, or
// too long, still gets its -9 line. The job would run on without the stop.
TEST(MainLoop, StopSignalStopsTheJobOnceAndLaterFramesGetNoAnswer) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(tarn::signalName(signal));
        ScriptedJob job({4});
        std::atomic<int> stopSignal{0};
        job.onFeed = [&](const std::string& text) {
            if (text == "signalled") stopSignal.store(signal);
        };
        CommandQueue queue;
        for (const char* line : {R"({"frame":"first"})", R"({"frame":"signalled"})", R"({"frame":"after"})",
                                 R"({"frame":5})", "not json", R"({"frame":"later"})", R"({"frame":""})"})
            queue.lines.emplace_back(line);
        queue.lines.emplace_back(R"({"frame":"long)", "line longer than 16777216 bytes");
        queue.ended = true;
        testsupport::CapturedLog log;
        std::ostringstream err;
        runMainLoop(job, queue, err, std::chrono::milliseconds(1), &stopSignal);
        EXPECT_EQ(job.fed, (std::vector<std::string>{"first", "signalled"}));
        EXPECT_EQ(job.stops, 1);
        const auto lines = jsonLines(err.str());
        std::vector<std::string> answers;
        for (const auto& l : lines)
            if (l.contains("code")) answers.push_back(l["message"]);
        ASSERT_EQ(answers.size(), 2u) << err.str();
        EXPECT_EQ(answers[0].rfind("Exception for command: not json (", 0), 0u) << answers[0];
        EXPECT_EQ(answers[1], "Exception for command: {\"frame\":\"long... (line longer than 16777216 bytes)");
        EXPECT_EQ(lines.back()["state"], 13);
        EXPECT_EQ(log.count("Stop requested by " + tarn::signalName(signal) + ": ", fw::kInfo), 1u);
        // "after", "later" and the empty frame that ends the stream
        EXPECT_EQ(log.count("3 frame lines that came after the stop were ignored.", fw::kInfo), 1u);
    }
}

TEST(MainLoop, NoStopWithoutASignal) {
    ScriptedJob job({4, 4, 12});
    std::atomic<int> stopSignal{0};
    CommandQueue queue;
    queue.lines.emplace_back(R"({"frame":"a"})");
    std::ostringstream err;
    runMainLoop(job, queue, err, std::chrono::milliseconds(1), &stopSignal);
    EXPECT_EQ(job.stops, 0);
    EXPECT_EQ(job.fed, (std::vector<std::string>{"a"}));
    EXPECT_EQ(tarn::signalName(SIGUSR1), "signal " + std::to_string(SIGUSR1));
}

// The -9 message holds the line and the reason as they are: the JSON writer
// escapes a tab once, as \t, and nothing escapes it twice.
TEST(MainLoop, Minus9TextsAreEscapedOnlyByTheJsonWriter) {
    ScriptedJob job({4, 12});
    CommandQueue queue;
    queue.lines.emplace_back("{\"frame\":\"refused\\tone\"}");  // the frame text holds a tab
    queue.lines.emplace_back("{\"frame\":\"a\tb\"}");           // a raw tab: no JSON
    std::ostringstream err;
    runMainLoop(job, queue, err, std::chrono::milliseconds(1));
    const auto lines = jsonLines(err.str());
    ASSERT_EQ(lines.size(), 4u) << err.str();
    EXPECT_EQ(lines[1]["message"], "Exception for command: {\"frame\":\"refused\\tone\"} (a key with a tab: c\tx)");
    const std::string second = lines[2]["message"];
    EXPECT_EQ(second.rfind("Exception for command: {\"frame\":\"a\tb\"} (", 0), 0u) << second;
    EXPECT_EQ(job.fed, (std::vector<std::string>{"refused\tone"}));
    // On the line itself: each tab written once as \t, never as \\t but for
    // the backslash that the input line holds.
    const std::vector<std::string> raw = testsupport::splitLines(err.str());
    EXPECT_NE(raw[1].find("(a key with a tab: c\\tx)"), std::string::npos) << raw[1];
    EXPECT_NE(raw[1].find("refused\\\\tone"), std::string::npos) << raw[1];
    EXPECT_NE(raw[2].find("{\\\"frame\\\":\\\"a\\tb\\\"} ("), std::string::npos) << raw[2];
}

// A line holding a NUL byte, where a parser would stop reading, or nested
// beyond 1,000 levels gets its -9 line naming why, before and after a stop;
// no frame of it reaches the job.
TEST(MainLoop, NulByteOrDeepNestingGetsMinus9BeforeAndAfterAStop) {
    ScriptedJob job({4, 4, 4, 4, 13});
    std::atomic<int> stopSignal{0};
    job.onFeed = [&](const std::string& text) {
        if (text == "signalled") stopSignal.store(SIGTERM);
    };
    const std::string twoFrames("{\"frame\":\"x\"}\0{\"frame\":\"y\"}", 27);
    const std::string deep = std::string(1001, '[') + std::string(1001, ']');
    const std::string bound = std::string(1000, '[') + std::string(1000, ']');  // no object: ignored
    CommandQueue queue;
    for (const std::string& line : {twoFrames, bound, std::string(R"({"frame":"signalled"})"), twoFrames, deep,
                                    std::string(R"({"frame":"after"})")})
        queue.lines.emplace_back(line);
    queue.ended = true;
    std::ostringstream err;
    runMainLoop(job, queue, err, std::chrono::milliseconds(1), &stopSignal);
    EXPECT_EQ(job.fed, (std::vector<std::string>{"signalled"}));
    std::vector<std::string> answers;
    for (const auto& l : jsonLines(err.str()))
        if (l.contains("code")) answers.push_back(l["message"]);
    const std::string nul = "Exception for command: " + twoFrames + " (the line holds a NUL byte at byte 14)";
    EXPECT_EQ(answers,
              (std::vector<std::string>{nul, nul,
                                        "Exception for command: " + deep.substr(0, 200) +
                                            "... (the line nests arrays and objects more than 1000 levels deep)"}));
    EXPECT_NE(err.str().find(R"({\"frame\":\"x\"}\u0000{\"frame\":\"y\"})"), std::string::npos) << err.str();
}
