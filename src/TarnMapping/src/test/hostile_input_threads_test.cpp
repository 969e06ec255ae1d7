// Hostile inputs, as a new user might try them, against the built zel_mapper:
// each case checks the exit status, the last status line, the ERROR texts
// and the -9 lines.
#include "frame_records.h"
#include "testsupport/files.h"
#include "testsupport/mapper_run.h"
#include "testsupport/nested_json.h"
#include "testsupport/program_paths.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

using nlohmann::json;
using testsupport::nestedJson;

namespace {

// zel_mapper with a stand-in dense back end, so that a job can finish.
const std::string kProgram = testsupport::kZelMapperTestBackEndPath;

using mappertest::frameLine;
using mappertest::frameRecord;

// One row of the table: make prepares the folder and fills in the dataset and the live input, and
// the other fields are checked against the lines the program writes to standard error.
struct Case {
    std::string name;
    // Writes what the case needs into the folder; gives the dataset and the input.
    std::function<void(const testsupport::TempDir&, json& dataset, std::string& input)> make;
    // Compared with the state field of the last status line only; earlier status lines are not
    // looked at.
    int lastState;
    // Each text must appear whole among the text lines once {dir} is expanded; other lines may
    // appear too, and order is not checked.
    std::vector<std::string> errors;    // ERROR texts, the folder's path written as {dir}
    // Compared whole with the messages of all error lines, so an empty list demands that no error
    // line appears.
    std::vector<std::string> minus9;    // -9 messages in order
    // Checked both as a double and as the literal text 1.0 in the dumped line, so a total written
    // as the integer 1 also fails.
    bool exactlyComplete = false;       // the last progress total is exactly 1.0
};

// Replaces every {dir} with the folder's path, e.g. "Failed to open {dir}/fifo.png" with dir
// "/tmp/a" gives "Failed to open /tmp/a/fifo.png"; the next search starts after the inserted path,
// so a path that itself holds {dir} cannot loop.
std::string expand(std::string text, const std::string& dir) {
    const std::string key = "{dir}";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + dir.size()))
        text.replace(at, key.size(), dir);
    return text;
}

// The path that dir.write returns becomes the dataset's uri.
std::string writeDataset(const testsupport::TempDir& dir, const json& records) {
    return dir.write("frames.json", records.dump());
}

}  // namespace

// Each case runs the program once in its own folder, with a task of only home and dataset, and
// checks the exit code, the last state, the ERROR texts and the -9 messages.
TEST(ZelMapperHostileInput, Table) {
    // The first 200 bytes of the oversized line: the 10 bytes of {"frame":" and 190 x's, which is
    // the head the -9 message shows before "...".
    const std::string longHead = R"({"frame":")" + std::string(200 - 10, 'x');
    const std::vector<Case> cases = {
        {"image paths that are a folder, the zero device and a FIFO",
         [](const testsupport::TempDir& dir, json& dataset, std::string&) {
             // A folder named like an image, so opening it as one fails.
             std::filesystem::create_directory(dir.file("folder.png"));
             // An ASSERT inside make leaves only the lambda, which is why the loop checks
             // HasFatalFailure right after calling it.
             ASSERT_EQ(::mkfifo(dir.file("fifo.png").c_str(), 0600), 0);
             json records = json::array();
             // Seven good records first; records 1 to 3 are then overwritten, leaving four whose
             // images can be read.
             for (int i = 0; i < 7; ++i) records.push_back(frameRecord(dir, i));
             records[1] = frameRecord(dir, 1, dir.file("folder.png"));
             records[2] = frameRecord(dir, 2, "/dev/zero");
             records[3] = frameRecord(dir, 3, dir.file("fifo.png"));
             // The dataset is read from a file, not from standard input.
             dataset = {{"form", "zel_frame"}, {"uri", writeDataset(dir, records)}};
         },
         12,
         {"Failed to open {dir}/folder.png", "Failed to open /dev/zero", "Failed to open {dir}/fifo.png"},
         {}},
        {"no image can be loaded",
         [](const testsupport::TempDir& dir, json& dataset, std::string&) {
             json records = json::array();
             // Every record names a missing image, gone0.png to gone5.png.
             for (int i = 0; i < 6; ++i) records.push_back(frameRecord(dir, i, dir.file("gone" + std::to_string(i) + ".png")));
             // Record 0 now names /dev/zero, so the expected texts cover both kinds of failure and
             // the last missing file, gone5.png.
             records[0] = frameRecord(dir, 0, "/dev/zero");
             dataset = {{"form", "zel_frame"}, {"uri", writeDataset(dir, records)}};
         },
         -14,
         {"Failed to open /dev/zero", "Failed to open {dir}/gone5.png", "No frame could be loaded or located."},
         {}},
        {"a live job whose only frame has no image",
         [](const testsupport::TempDir& dir, json& dataset, std::string& input) {
             // A live dataset takes its frames as lines on standard input.
             dataset = {{"live", true}, {"form", "zel_frame"}};
             // The empty frame line is the line that closes every live input in this file.
             input = frameLine(frameRecord(dir, 0, dir.file("gone.png"))) + R"({"frame":""})" + "\n";
         },
         -14,
         {"Failed to open {dir}/gone.png", "No frame could be loaded or located."},
         {}},
        {"a dataset file that is a folder",
         [](const testsupport::TempDir& dir, json& dataset, std::string&) {
             // A folder stands where the dataset file should be.
             std::filesystem::create_directory(dir.file("frames.json"));
             dataset = {{"form", "zel_frame"}, {"uri", dir.file("frames.json")}};
         },
         -14,
         {"Failed to open {dir}/frames.json", "Insufficient frames for mapping: 0"},
         {}},
        {"a dataset file that is the zero device",
         [](const testsupport::TempDir&, json& dataset, std::string&) {
             dataset = {{"form", "zel_frame"}, {"uri", "/dev/zero"}};
         },
         -14,
         {"Failed to open /dev/zero", "Insufficient frames for mapping: 0"},
         {}},
        {"a dataset file that is a FIFO nobody writes",
         [](const testsupport::TempDir& dir, json& dataset, std::string&) {
             // Nothing ever opens this FIFO for writing; the case expects the same refusal as for
             // the other bad files, with timedOut failing the test if the run waits until the
             // limit.
             ASSERT_EQ(::mkfifo(dir.file("frames.json").c_str(), 0600), 0);
             dataset = {{"form", "zel_frame"}, {"uri", dir.file("frames.json")}};
         },
         -14,
         {"Failed to open {dir}/frames.json", "Insufficient frames for mapping: 0"},
         {}},
        {"an input line longer than 16 MiB",
         [](const testsupport::TempDir& dir, json& dataset, std::string& input) {
             // frame_cnt is set to 1 and one good frame follows.
             dataset = {{"live", true}, {"form", "zel_frame"}, {"frame_cnt", 1}};
             // (16 << 20) + 100 bytes of x exceed the 16777216-byte line bound named in the
             // expected message; the good frame after it must still map.
             input = R"({"frame":")" + std::string((size_t{16} << 20) + 100, 'x') + "\"}\n" +
                     frameLine(frameRecord(dir, 0)) + R"({"frame":""})" + "\n";
         },
         12,
         {},
         {"Exception for command: " + longHead + "... (line longer than 16777216 bytes)"},
         true},
        {"a complete run ends at exactly 1.0",
         [](const testsupport::TempDir& dir, json& dataset, std::string&) {
             // Six good frames and nothing else: the baseline against which the other rows fail.
             json records = json::array();
             for (int i = 0; i < 6; ++i) records.push_back(frameRecord(dir, i));
             dataset = {{"form", "zel_frame"}, {"uri", writeDataset(dir, records)}};
         },
         12,
         {},
         {},
         true},
    };
    // A case that fails does not stop the loop, except after a fatal failure in make.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder per case, so files of one case never reach the next.
        testsupport::TempDir dir("zel-hostile");
        json dataset;
        std::string input;
        c.make(dir, dataset, input);
        // Returns from the whole test: later cases are skipped once a case could not build its
        // files.
        if (::testing::Test::HasFatalFailure()) return;
        const json task = {{"home", dir.path()}, {"dataset", dataset}};
        // The task goes as JSON text with the input; the last argument bounds the run's time, and
        // overrunning it shows in timedOut.
        const auto run = testsupport::runMapper(kProgram, task.dump(), input, 120.0);
        const testsupport::ProcessResult& r = run.process;
        const testsupport::MapperLines& lines = run.lines;
        EXPECT_FALSE(r.timedOut);
        // The exit code is 0 even for a failed job: failures reach the test only through the
        // status and error lines on standard error.
        EXPECT_EQ(r.exitCode, 0) << r.err.substr(0, 4000);
        ASSERT_FALSE(lines.status.empty()) << r.err.substr(0, 4000);
        // Only the last status line carries the verdict the case checks.
        const json& last = lines.status.back();
        EXPECT_EQ(last["state"], c.lastState) << r.err.substr(0, 4000);
        for (const auto& text : c.errors) {
            const std::string expected = expand(text, dir.path());
            EXPECT_NE(std::find(lines.text.begin(), lines.text.end(), expected), lines.text.end())
                << expected << "\n" << r.err.substr(0, 4000);
        }
        // Collects the messages in the order the error lines came, checking on the way that each
        // one has code -9.
        std::vector<std::string> minus9;
        for (const auto& e : lines.errors) {
            EXPECT_EQ(e["code"], -9);
            minus9.push_back(e["message"]);
        }
        EXPECT_EQ(minus9, c.minus9);
        if (c.exactlyComplete) {
            // The check as a double alone would also pass for an integer 1, hence the text search
            // on the next line.
            EXPECT_EQ(last["progress"]["total"].get<double>(), 1.0);
            EXPECT_NE(last.dump().find(R"("progress":{"total":1.0})"), std::string::npos) << last.dump();
        }
    }
}

namespace {

// The WARNING texts of the home's log.txt.
std::vector<std::string> warningsOf(const testsupport::TempDir& dir) {
    // Picks the WARNING texts out of log.txt: a line counts when it starts with 'W' and holds "]
    // ", and its text is all that follows the first "] ".
    std::vector<std::string> found;
    for (const std::string& line : testsupport::splitLines(testsupport::readFile(dir.file("log.txt")))) {
        const size_t end = line.find("] ");
        if (!line.empty() && line[0] == 'W' && end != std::string::npos) found.push_back(line.substr(end + 2));
    }
    return found;
}

}  // namespace

// A host that sends long, broken or mistyped lines hears of each in a short
// line and its good frames still map.
TEST(ZelMapperHostileInput, LongAndBadLiveLines) {
    // Bad lines, ignored lines and control lines come first in one live input, then six good
    // frames; the job must still end in state 12.
    testsupport::TempDir dir("zel-hostile");
    // 15 MiB stays under the 16777216-byte line bound, so each of these lines is read whole and
    // refused for its content, yet shown cut to 200 bytes.
    const size_t big = size_t{15} << 20;
    // notJson is not JSON at all, openString opens a JSON string it never closes, bigFrame is a
    // well-formed line whose frame text is not a record, and shortBad is broken JSON short enough
    // to be shown whole.
    const std::string notJson(big, 'x');
    const std::string openString = "\"" + std::string(big, 'C');
    const std::string bigFrame = json{{"frame", std::string(big, 'C')}}.dump();
    const std::string shortBad = R"({"frame":"{\"uri\":"})";
    // Frame i's record as text with the value of key, looked up after "calibration", swapped for
    // the given raw text, so values such as 1e400 that no JSON number can hold as typed go in
    // verbatim; "fx":<value> becomes "fx":0.
    auto withCalibration = [&](int i, const char* key, const std::string& value) {
        json record = frameRecord(dir, i);
        std::string text = record.dump();
        const std::string member = "\"" + std::string(key) + "\":";
        // The search starts at "calibration", so an earlier member of the same name elsewhere in
        // the record is left alone.
        const size_t at = text.find(member, text.find("\"calibration\""));
        // The value ends at the next comma or closing brace, so only a plain number value can be
        // replaced this way.
        const size_t end = text.find_first_of(",}", at);
        text.replace(at + member.size(), end - at - member.size(), value);
        return json{{"frame", text}}.dump();
    };
    struct Bad {
        std::string line;
        // Empty for the calibration cases, which are checked by the key their message names
        // instead.
        std::string start;  // of the -9 message
        bool cut;           // the line is shown cut, with "..."
    };
    // In the order the -9 lines must come: four refused in parsing, then four with a bad
    // calibration value.
    const std::vector<Bad> bad = {
        {notJson, "Exception for command: " + notJson.substr(0, 200) + "... (", true},
        {openString, "Exception for command: " + openString.substr(0, 200) + "... (", true},
        {bigFrame, "Exception for command: " + bigFrame.substr(0, 200) + "... (", true},
        {shortBad, "Exception for command: " + shortBad + " (", false},
        {withCalibration(90, "width", "-5"), "", false},
        {withCalibration(91, "fx", "0"), "", false},
        {withCalibration(92, "fx", "1e300"), "", false},
        {withCalibration(93, "cx", "1e400"), "", false},
    };
    // Parallel to bad[4] to bad[7]: the key each of those messages must name.
    const std::vector<std::string> badKeys = {"width", "fx", "fx", "cx"};
    std::string input;
    for (const Bad& b : bad) input += b.line + "\n";
    // Three lines that are JSON but no frame: a frame given as an object, a frame given as a
    // number, and an array; each must cost one WARNING and no -9 line.
    const std::string asObject = json{{"frame", frameRecord(dir, 94)}}.dump();
    const std::vector<std::string> ignored = {asObject, R"({"frame":42})", "[]"};
    for (const std::string& line : ignored) input += line + "\n";
    // A control line and a line with an unknown key: neither may give a -9 line nor a "Command
    // ignored" WARNING, as the counts below require.
    input += R"({"control":"pause"})" "\n" R"({"other":1})" "\n";
    // Six good frames and the closing line let the job finish.
    for (int i = 0; i < 6; ++i) input += frameLine(frameRecord(dir, i));
    input += R"({"frame":""})" "\n";

    const json task = {{"home", dir.path()}, {"dataset", {{"live", true}, {"form", "zel_frame"}}}};
    const auto run = testsupport::runMapper(kProgram, task.dump(), input, 120.0);
    ASSERT_FALSE(run.process.timedOut);
    ASSERT_FALSE(run.lines.status.empty()) << run.head();
    EXPECT_EQ(run.lastState(), 12) << run.head();
    // No line on standard error exceeds 4096 bytes, whatever the size of the input.
    for (const std::string& line : testsupport::splitLines(run.process.err)) EXPECT_LE(line.size(), 4096u);

    // One -9 line per bad line and none for the ignored, control or good lines.
    ASSERT_EQ(run.lines.errors.size(), bad.size()) << run.head();
    for (size_t i = 0; i < bad.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string message = run.lines.errors[i]["message"];
        EXPECT_EQ(run.lines.errors[i]["code"], -9);
        // Every message ends with the ')' that closes its reason.
        EXPECT_EQ(message.back(), ')');
        // The first four are parse failures, shown as the line's head and a reason in parentheses.
        if (i < 4) {
            EXPECT_EQ(message.rfind(bad[i].start, 0), 0u) << message.substr(0, 500);
            // the reason is cut like the line: 200 bytes and "..." at most
            const std::string reason = message.substr(bad[i].start.size(), message.size() - bad[i].start.size() - 1);
            EXPECT_LE(reason.size(), 203u) << reason;
            // "..." appears exactly when the line was cut, so for shortBad neither the line nor
            // its reason may be cut.
            EXPECT_EQ(message.find("...") != std::string::npos, bad[i].cut) << message;
        } else {
            // The calibration reason must name the bad key both inside the -9 message and at the
            // start of a text line.
            const std::string named = "Failed to load camera calibration: " + badKeys[i - 4] + " ";
            EXPECT_NE(message.find(" (" + named), std::string::npos) << message;
            EXPECT_TRUE(std::any_of(run.lines.text.begin(), run.lines.text.end(),
                                    [&](const std::string& t) { return t.rfind(named, 0) == 0; }))
                << named;
        }
    }
    // The lines that are no frame are ignored, each with one WARNING.
    const std::vector<std::string> warnings = warningsOf(dir);
    // The object frame's line is over 200 bytes and is shown cut with "..."; the two short lines
    // are shown whole.
    const std::vector<std::string> expected = {"Command ignored: \"frame\" is not a string: " + asObject.substr(0, 200) + "...",
                                               "Command ignored: \"frame\" is not a string: {\"frame\":42}",
                                               "Command ignored: the line is not an object: []"};
    // Each expected WARNING comes exactly once, not once per look at the line.
    for (const std::string& w : expected)
        EXPECT_EQ(std::count(warnings.begin(), warnings.end(), w), 1) << w;
    // Exactly three "Command ignored" WARNINGs in all, so the control line and the unknown key
    // give none.
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [](const std::string& w) { return w.rfind("Command ignored: ", 0) == 0; }),
              3);
}

namespace {

// The texts of the home's log.txt, after each record's header; every line of
// the file is checked against the bound on the way.
std::vector<std::string> loggedTexts(const testsupport::TempDir& dir) {
    // Keeps the text after the first "] " of every line, whatever its level, unlike warningsOf.
    std::vector<std::string> found;
    for (const std::string& line : testsupport::splitLines(testsupport::readFile(dir.file("log.txt")))) {
        // The 4096-byte bound holds for log.txt as for standard error.
        EXPECT_LE(line.size(), 4096u) << line.substr(0, 300);
        const size_t end = line.find("] ");
        if (end != std::string::npos) found.push_back(line.substr(end + 2));
    }
    return found;
}

}  // namespace

// Huge input texts reach the messages cut to their first 200 bytes and "...":
// the messages keep their form and no line of standard error or log.txt is
// longer than 4096 bytes.
TEST(ZelMapperHostileInput, HugeInputTextsAreCutInEveryMessage) {
    // A 1 followed by a million zeros: valid JSON, but no finite double, which the expected
    // message names.
    const std::string digits = "1" + std::string(1000000, '0');
    // A file name of 2 MiB of 'u', far beyond what the messages may show.
    const std::string longName(size_t{2} << 20, 'u');
    const std::string method(size_t{64} << 10, 'm');
    struct Huge {
        std::string name;
        // Gives the task's sections and the input, for a job in dir.
        std::function<void(const testsupport::TempDir&, json& task, std::string& input)> make;
        // From -1 to -8 the code of the single error line of a refusal at start-up; otherwise the
        // state of the last status line.
        int code;                             // the last state, or the error line's code
        // Each text must appear both among the text lines on standard error and in log.txt.
        std::vector<std::string> logged;      // texts in stderr and log.txt; {long}: the long uri as shown
        std::vector<std::string> answers;     // error line messages, in order
    };
    const std::vector<Huge> cases = {
        {"a live cx of a million digits",
         [&](const testsupport::TempDir& dir, json& task, std::string& input) {
             task["dataset"] = {{"live", true}, {"form", "zel_frame"}};
             std::string record = frameRecord(dir, 90).dump();
             // + 5 skips the five bytes of "cx": to the start of its value.
             const size_t at = record.find("\"cx\":") + 5;
             // The value runs to the next comma or closing brace and is replaced by the million
             // digits.
             record.replace(at, record.find_first_of(",}", at) - at, digits);
             input = json{{"frame", record}}.dump() + "\n";
             for (int i = 0; i < 6; ++i) input += frameLine(frameRecord(dir, i));
             input += R"({"frame":""})" "\n";
         },
         12,
         {"Failed to load camera calibration: cx is not a finite number (" + digits.substr(0, 200) + "...)"},
         {}},
        {"a live uri of 2 MiB",
         [&](const testsupport::TempDir& dir, json& task, std::string& input) {
             task["dataset"] = {{"live", true}, {"form", "zel_frame"}};
             // Frame 0 names the long file, which does not exist; frames 1 to 6 are good, so six
             // frames still map.
             input = frameLine(frameRecord(dir, 0, dir.file(longName)));
             for (int i = 1; i < 7; ++i) input += frameLine(frameRecord(dir, i));
             input += R"({"frame":""})" "\n";
         },
         12,
         {"Failed to open {long}", "Frame 0 left out of the maps: Failed to open {long}"},
         {}},
        {"a dataset file holding an unterminated string of 15 MiB",
         [&](const testsupport::TempDir& dir, json& task, std::string&) {
             // The file opens an array and a string of 15 << 20 bytes never closed; its 9 +
             // 15728640 = 15728649 bytes put the parser's reported column one further, at
             // 15728650.
             const std::string uri = dir.write("frames.json", "[{\"uri\":\"" + std::string(size_t{15} << 20, 'C'));
             task["dataset"] = {{"form", "zel_frame"}, {"uri", uri}};
         },
         -14,
         {"Dataset refused: [json.exception.parse_error.101] parse error at line 1, column 15728650: syntax error "
          "while parsing value - invalid string: missing closing quote; last read: '\"" +
              std::string(199, 'C') + "...'",
          "Failed to create dataset."},
         {}},
        {"a locate method of 64 KiB",
         [&](const testsupport::TempDir&, json& task, std::string&) {
             task["dataset"] = {{"live", true}, {"form", "zel_frame"}};
             // A method name of 64 KiB is refused at start-up, shown cut to 200 bytes and "...".
             task["locate"] = {{"method", method}};
         },
         -7,
         {},
         {"Unsupported locate method" + method.substr(0, 200) + "..."}},
        {"a dense method of 64 KiB",
         [&](const testsupport::TempDir&, json& task, std::string&) {
             task["dataset"] = {{"live", true}, {"form", "zel_frame"}};
             task["dense"] = {{"method", method}};
         },
         -8,
         {},
         {"Unsupported dense method" + method.substr(0, 200) + "..."}},
    };
    for (const Huge& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir("zel-hostile");
        json task = {{"home", dir.path()}};
        std::string input;
        c.make(dir, task, input);
        // A longer limit than elsewhere, for the large inputs.
        const auto run = testsupport::runMapper(kProgram, task.dump(), input, 180.0);
        ASSERT_FALSE(run.process.timedOut);
        EXPECT_EQ(run.process.exitCode, 0);
        for (const std::string& line : testsupport::splitLines(run.process.err))
            EXPECT_LE(line.size(), 4096u) << line.substr(0, 300);
        // A start-up refusal writes exactly one error line, carrying the case's code, and runs no
        // job.
        if (c.code < 0 && c.code > -9) {
            // refused at startup: one error line, no job
            ASSERT_EQ(run.lines.errors.size(), 1u) << run.head();
            EXPECT_EQ(run.lines.errors[0]["code"], c.code);
        } else {
            ASSERT_FALSE(run.lines.status.empty()) << run.head();
            EXPECT_EQ(run.lastState(), c.code) << run.head();
        }
        std::vector<std::string> answers;
        for (const auto& e : run.lines.errors) answers.push_back(e["message"]);
        // Start-up refusals are compared by message; for the running jobs only the code of each
        // error line is checked.
        if (c.code > -9 && c.code < 0) {
            EXPECT_EQ(answers, c.answers);
        } else {
            // the live cx record is answered with a -9 line whose reason is cut too
            for (const auto& e : run.lines.errors) EXPECT_EQ(e["code"], -9);
        }
        // A missing log.txt gives an empty list instead of a failed read.
        const std::vector<std::string> logged =
            std::filesystem::exists(dir.file("log.txt")) ? loggedTexts(dir) : std::vector<std::string>();
        for (const std::string& text : c.logged) {
            std::string expected = text;
            const size_t at = expected.find("{long}");
            // 6 is the length of {long}, replaced by the first 200 bytes of the long path and
            // "...".
            if (at != std::string::npos) expected.replace(at, 6, dir.file(longName).substr(0, 200) + "...");
            EXPECT_NE(std::find(run.lines.text.begin(), run.lines.text.end(), expected), run.lines.text.end())
                << expected.substr(0, 400) << "\n" << run.head();
            EXPECT_NE(std::find(logged.begin(), logged.end(), expected), logged.end()) << expected.substr(0, 400);
        }
    }
}

// Texts that hold a NUL byte, where a reader would stop, or that nest deeper
// than 1,000 levels: each is refused with a reason that names it, by the
// answer, the log or the start-up's error line, and never read up to the NUL
// alone; what lies within the bounds maps.
TEST(ZelMapperHostileInput, NulBytesAndDeepNestingAreRefusedByName) {
    const std::string nulPath = ": the path holds a NUL byte";
    const std::string deep = "nests arrays and objects more than 1000 levels deep";
    // Unlike the other tables, make may return config text, and a run without status lines is
    // allowed for start-up refusals.
    struct Nul {
        std::string name;
        // Fills the task (home and dataset set to a live one) and the input; gives the config ("" for none).
        std::function<std::string(const testsupport::TempDir&, json& task, std::string& input)> make;
        int code;                          // the last state, or the start-up's error code
        std::vector<std::string> logged;   // texts on standard error, the folder's path written as {dir}
        std::vector<std::string> answers;  // -9 messages, or the start-up's error message, in order
    };
    // Six live frames, the given line between the third and the fourth.
    const auto liveWith = [](const testsupport::TempDir& dir, const std::string& line) {
        std::string input;
        for (int i = 0; i < 6; ++i)
            input += (i == 3 && !line.empty() ? line + "\n" : "") + frameLine(frameRecord(dir, i));
        return input + R"({"frame":""})" + "\n";
    };
    // Replaces the live dataset with one read from frames.json holding the given text.
    const auto fileOf = [](const testsupport::TempDir& dir, json& task, const std::string& text) {
        task["dataset"] = {{"form", "zel_frame"}, {"uri", dir.write("frames.json", text)}};
    };
    const auto sevenRecords = [](const testsupport::TempDir& dir) {
        json records = json::array();
        for (int i = 0; i < 7; ++i) records.push_back(frameRecord(dir, i));
        return records;
    };
    const std::vector<Nul> cases = {
        {"a live line holding two frames with a NUL between them",
         [&](const testsupport::TempDir& dir, json&, std::string& input) {
             // The NUL takes the place of frame 7's final byte; as liveWith adds a newline, that
             // byte is the newline, so the NUL is byte line7.size() counted from 1, e.g. byte 300
             // for a 300-byte line.
             std::string two = frameLine(frameRecord(dir, 7));
             two.back() = '\0';
             // The first 100 bytes of frame 8's line follow the NUL; neither frame may be taken
             // from this line.
             input = liveWith(dir, two + frameLine(frameRecord(dir, 8)).substr(0, 100));
             return "";
         },
         12,
         {},
         {"Exception for command: {dir7}... (the line holds a NUL byte at byte {nul7})"}},
        {"a dataset file with a NUL byte and junk after its records",
         [&](const testsupport::TempDir& dir, json& task, std::string&) {
             // The length argument keeps the NUL and the junk after it, where a plain literal
             // would end at the NUL; {nulFile} is then the records' size plus 1.
             fileOf(dir, task, sevenRecords(dir).dump() + std::string("\0 not JSON", 10));
             return "";
         },
         -14,
         {"Dataset refused: the dataset file holds a NUL byte at byte {nulFile}", "Failed to create dataset."},
         {}},
        {"a dataset uri that names a good file before its NUL",
         [&](const testsupport::TempDir& dir, json& task, std::string&) {
             fileOf(dir, task, sevenRecords(dir).dump());
             // The uri names the good frames.json up to its NUL, so reading up to the NUL would
             // find all seven records; the expected count of 0 shows it was refused whole.
             task["dataset"]["uri"] = task["dataset"]["uri"].get<std::string>() + std::string("\0.evil", 6);
             return "";
         },
         -14,
         {"Failed to open {dir}/frames.json\\u0000.evil" + nulPath, "Insufficient frames for mapping: 0"},
         {}},
        {"a home holding a NUL",
         [&](const testsupport::TempDir& dir, json& task, std::string&) {
             // The part after the NUL would name another folder.
             task["home"] = dir.path() + std::string("\0/elsewhere", 11);
             return "";
         },
         -14,
         {"Invalid home folder of task: {dir}\\u0000/elsewhere" + nulPath},
         {}},
        {"a tiling location holding a NUL",
         [&](const testsupport::TempDir& dir, json& task, std::string&) {
             task["dom"] = {{"tiling", {{"location", dir.file("dom") + std::string("\0x", 2)}}}};
             return "";
         },
         -14,
         {"Invalid tiling location: {dir}/dom\\u0000x" + nulPath},
         {}},
        {"a section's work folder holding a NUL",
         [&](const testsupport::TempDir& dir, json& task, std::string&) {
             task["locate"] = {{"method", "legacy_sfm"}, {"work_dir", dir.file("work") + std::string("\0x", 2)}};
             return "";
         },
         -14,
         {"Invalid work folder: {dir}/work\\u0000x" + nulPath},
         {}},
        {"a live frame whose uri holds a NUL",
         [&](const testsupport::TempDir& dir, json&, std::string& input) {
             // Frame 7's uri is a real image path followed by a NUL and more bytes.
             std::string line = frameLine(frameRecord(dir, 7, dir.file("img0.png") + std::string("\0.x", 3)));
             // Drops frameLine's newline, since liveWith adds its own.
             line.pop_back();
             input = liveWith(dir, line);
             return "";
         },
         12,
         {"Failed to load frame: uri holds a NUL byte"},
         {"Exception for command: {dir7}... (Failed to load frame: uri holds a NUL byte)"}},
        {"10,000 nested levels in dense.specific",
         [&](const testsupport::TempDir&, json& task, std::string&) {
             // The task is built from text, and the expected refusal names the task, not the
             // config.
             task["dense"] = json::parse(R"({"method":"legacy_pf","specific":)" + nestedJson(10000) + "}");
             return "";
         },
         -4,
         {},
         {"Invalid task or config format: the task " + deep}},
        {"10,000 nested levels in locate.specific",
         [&](const testsupport::TempDir&, json& task, std::string&) {
             task["locate"] = json::parse(R"({"method":"legacy_sfm","specific":)" + nestedJson(10000) + "}");
             return "";
         },
         -4,
         {},
         {"Invalid task or config format: the task " + deep}},
        {"10,000 nested levels in the config",
         [&](const testsupport::TempDir&, json&, std::string&) { return nestedJson(10000); },
         -4,
         {},
         {"Invalid task or config format: the config " + deep}},
        {"a live line of 10,000 nested levels",
         [&](const testsupport::TempDir& dir, json&, std::string& input) {
             input = liveWith(dir, R"({"control":)" + nestedJson(10000) + "}");
             return "";
         },
         12,
         {},
         {"Exception for command: {\"control\":" + nestedJson(10000).substr(0, 189) + "... (the line " + deep + ")"}},
        {"a dataset record of 10,000 nested levels",
         [&](const testsupport::TempDir& dir, json& task, std::string&) {
             json records = sevenRecords(dir);
             // A placeholder member, so its text can be found and swapped for the nesting below.
             records[1]["extra"] = "deep";
             std::string text = records.dump();
             // 6 is the length of "deep" with its quotes; only record 1 becomes too deep, so the
             // other six still map and the job ends in state 12.
             text.replace(text.find("\"deep\""), 6, nestedJson(10000));
             fileOf(dir, task, text);
             return "";
         },
         12,
         {"Record 1 of the dataset file (uri {dir}/img1.png): Failed to load frame: the record " + deep},
         {}},
        {"1,000 nested levels in dense.specific, the bound",
         [&](const testsupport::TempDir& dir, json& task, std::string& input) {
             // 998 levels inside dense.specific, under the task's and dense's own objects, reach
             // the bound of 1000; the config returned below has exactly 1000, and both must be
             // accepted.
             task["dense"] = json::parse(R"({"method":"legacy_pf","specific":)" + nestedJson(998) + "}");
             input = liveWith(dir, "");
             return nestedJson(1000);
         },
         12,
         {},
         {}},
    };
    for (const Nul& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir("zel-hostile");
        // Every case starts from a live dataset, which make may replace.
        json task = {{"home", dir.path()}, {"dataset", {{"live", true}, {"form", "zel_frame"}}}};
        std::string input;
        const std::string config = c.make(dir, task, input);
        // The task goes base64-encoded after --task, so the whole text stays one argument of argv.
        std::vector<std::string> argv = {kProgram, "--task", testsupport::base64Encode(task.dump())};
        if (!config.empty()) argv.insert(argv.end(), {"--config", testsupport::base64Encode(config)});
        const testsupport::ProcessResult r = testsupport::runProcess(argv, input, 120.0);
        // Status, error and text lines are all read from standard error.
        const testsupport::MapperLines lines = testsupport::parseMapperLines(r.err);
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 0) << r.err.substr(0, 3000);
        // Expands the placeholders: {dir7} to the first 200 bytes of frame 7's line, {nul7} to
        // that line's size, {nulFile} to the records' size plus 1, {dir} to the folder.
        const auto fill = [&](std::string text) {
            const std::string line7 = frameLine(frameRecord(dir, 7));
            const std::vector<std::pair<std::string, std::string>> keys = {
                {"{dir7}", line7.substr(0, 200)},
                {"{nul7}", std::to_string(line7.size())},
                {"{nulFile}", std::to_string(sevenRecords(dir).dump().size() + 1)},
                {"{dir}", dir.path()}};
            for (const auto& [key, value] : keys)
                for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
                    text.replace(at, key.size(), value);
            return text;
        };
        std::vector<std::string> answers;
        for (const auto& e : lines.errors) answers.push_back(e["message"]);
        // A start-up refusal writes no status line and exactly one error line.
        if (c.code < 0 && c.code > -9) {
            EXPECT_TRUE(lines.status.empty()) << r.err.substr(0, 3000);
            ASSERT_EQ(lines.errors.size(), 1u) << r.err.substr(0, 3000);
            EXPECT_EQ(lines.errors[0]["code"], c.code);
        } else {
            ASSERT_FALSE(lines.status.empty()) << r.err.substr(0, 3000);
            EXPECT_EQ(lines.status.back()["state"], c.code) << r.err.substr(0, 3000);
            for (const auto& e : lines.errors) EXPECT_EQ(e["code"], -9);
        }
        std::vector<std::string> expected;
        for (const std::string& a : c.answers) expected.push_back(fill(a));
        // Compared whole and in order, so a case with no answers demands that no error line
        // appears.
        EXPECT_EQ(answers, expected);
        for (const std::string& text : c.logged)
            EXPECT_NE(std::find(lines.text.begin(), lines.text.end(), fill(text)), lines.text.end())
                << fill(text) << "\n"
                << r.err.substr(0, 3000);
    }
}
