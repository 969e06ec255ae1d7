// zel_mapper on the small survey against hostile text: a live frame whose uri
// holds a forged status line between newlines, or between U+2028, U+2029 and
// U+0085, a home whose path holds a newline, an image path holding a tab and
// a calibration key holding a tab;
// and tiling locations so long that their errors once printed lines of more
// than 4096 bytes. No input makes a line that the job did not write.
#include "mapper_runs.h"
#include "testsupport/files.h"
#include "testsupport/mapper_run.h"
#include "testsupport/program_paths.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

using nlohmann::json;
using testsupport::readFile;
using testsupport::splitLines;
namespace fs = std::filesystem;

namespace {

// What a line of standard error or log.txt may hold at most.
constexpr size_t kLongestLine = 4096;

// The status line that the forged uri carries.
const std::string kForged = R"({"output":[],"progress":{"total":1.0},"state":12})";

// Newlines and tabs written as JSON writes them in a string.
std::string escapedText(const std::string& text) {
    std::string out;
    for (const char c : text) out += c == '\n' ? "\\n" : c == '\t' ? "\\t" : std::string(1, c);
    return out;
}

// The log.txt lines that are no record's first line: the Undistorter writes
// its record over two lines on purpose, and is the only one allowed to.
std::vector<std::string> linesWithoutPrefix(const std::vector<std::string>& log) {
    static const std::regex prefix(R"(^[IWEF]\d{4} \d{2}:\d{2}:\d{2} +\d+\] )");
    std::vector<std::string> out;
    for (size_t i = 0; i < log.size(); ++i) {
        if (std::regex_search(log[i], prefix)) continue;
        const bool undistorter = i > 0 && log[i - 1].size() >= 14 &&
                                 log[i - 1].compare(log[i - 1].size() - 14, 14, "] Undistorter:") == 0 &&
                                 log[i].rfind("    Camera IN : ", 0) == 0;
        if (!undistorter) out.push_back(log[i]);
    }
    return out;
}

// Every line of standard error and of log.txt at most kLongestLine bytes;
// returns the longest.
size_t expectLinesBounded(const testsupport::MapperRun& run, const fs::path& home) {
    size_t longest = 0;
    const std::pair<const char*, std::string> outputs[] = {{"stderr", run.process.err},
                                                           {"log.txt", readFile(home / "log.txt")}};
    for (const auto& [name, text] : outputs) {
        for (const std::string& line : splitLines(text)) {
            longest = std::max(longest, line.size());
            EXPECT_LE(line.size(), kLongestLine) << name << ": " << line.substr(0, 300);
        }
    }
    return longest;
}

// A folder path of exactly length bytes below base, in parts of 250 bytes at most.
fs::path folderOfLength(const std::string& base, size_t length) {
    std::string path = base;
    while (path.size() < length) {
        const size_t part = std::min<size_t>(250, length - path.size() - 1);
        path += "/" + std::string(std::max<size_t>(part, 1), 'p');
    }
    EXPECT_EQ(path.size(), length);
    fs::create_directories(path);
    return path;
}

bool anyLineHas(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

}  // namespace

// One live run: frame 3's uri holds a forged state-12 line, the home's path
// a newline, frame 7's image path a tab, one extra line a calibration key
// with a tab and a number too large, and two more a uri holding U+2028,
// U+2029 and U+0085 around forged lines.
TEST(HostileTextMaps, InputTextMakesNoLineOfItsOwn) {
    testsupport::TempDir dir("hostile-text");
    const fs::path survey = e2e::writeSurvey(dir, false);
    const json records = json::parse(readFile(survey / "frames.json"));
    ASSERT_EQ(records.size(), 12u);
    const fs::path home = dir.file("home\nof the job");
    fs::create_directories(home);
    // A log of an earlier run: it is set aside, and the home's path shown.
    std::ofstream(home / "log.txt") << "an earlier run\n";

    const std::string forgedUri = "/nonexistent/x\n" + kForged + "\n.jpg";
    const fs::path tabbed = dir.file("frame\t7.jpg");
    fs::copy_file(records[7]["uri"].get<std::string>(), tabbed);
    std::string input;
    for (size_t i = 0; i < records.size(); ++i) {
        json record = records[i];
        if (i == 3) record["uri"] = forgedUri;
        if (i == 7) record["uri"] = tabbed.string();
        input += json{{"frame", record.dump()}}.dump() + "\n";
        if (i == 5) {
            std::string text = records[i].dump();
            const std::string calibration = "\"calibration\":{";
            const size_t at = text.find(calibration);
            ASSERT_NE(at, std::string::npos);
            text.insert(at + calibration.size(), "\"c\\tx\":1e400,");
            input += json{{"frame", text}}.dump() + "\n";
        }
    }
    // After the survey: a frame whose missing image's uri holds the characters
    // that some readers take for line ends, around the forged line, and a
    // short record with that uri refused for its calibration, whose -9 answer
    // echoes the line.
    const std::string nel = "\xC2\x85", ls = "\xE2\x80\xA8", ps = "\xE2\x80\xA9";
    const std::string lineEndsUri = "/nonexistent/y" + ls + kForged + ps + "z" + nel + kForged + nel + ".jpg";
    json lineEnds = records[0];
    lineEnds["uri"] = lineEndsUri;
    input += json{{"frame", lineEnds.dump()}}.dump() + "\n";
    const json shortRefused = {{"calibration", {{"width", 1}}},
                               {"uri", lineEndsUri}};  // the uri in the echo's 200 bytes
    input += json{{"frame", shortRefused.dump()}}.dump() + "\n";
    input += R"({"frame":""})"
             "\n";
    const e2e::MapperRun run = e2e::runMapper(home, {{"live", true}, {"form", "zel_frame"}}, input);
    ASSERT_FALSE(run.lines.status.empty()) << run.head();
    EXPECT_EQ(run.lastState(), 12) << run.head();
    EXPECT_EQ(run.process.exitCode, 0);

    const std::vector<std::string> err = splitLines(run.process.err);
    const std::vector<std::string> log = splitLines(readFile(home / "log.txt"));
    EXPECT_EQ(std::count(err.begin(), err.end(), kForged), 0) << "forged line on standard error";
    EXPECT_EQ(std::count(log.begin(), log.end(), kForged), 0) << "forged line in log.txt";
    const std::vector<std::string> stray = linesWithoutPrefix(log);
    EXPECT_TRUE(stray.empty()) << stray.size() << " lines without a prefix, the first: " << stray.front();
    for (const std::vector<std::string>* lines : {&err, &log}) {
        EXPECT_FALSE(anyLineHas(*lines, "\t")) << "a raw tab in a line";
        for (const std::string& raw : {nel, ls, ps})
            EXPECT_FALSE(anyLineHas(*lines, raw)) << "a raw line-end character in a line";
    }
    // Shown escaped as JSON escapes them, in the log records and the answer.
    const std::string lineEndsShown = "/nonexistent/y\\u2028" + kForged + "\\u2029z\\u0085" + kForged + "\\u0085.jpg";
    EXPECT_TRUE(anyLineHas(log, "] Frame 12 left out of the maps: Failed to open " + lineEndsShown)) << lineEndsShown;
    EXPECT_TRUE(std::any_of(err.begin(), err.end(), [](const std::string& line) {
        return line.rfind("{\"code\":-9,", 0) == 0 && line.find("y\\u2028{") != std::string::npos &&
               line.find("\\u2029z\\u0085{") != std::string::npos;
    })) << "the -9 answer's echo";

    // The texts are shown with their newlines and tabs escaped.
    const std::string failed = "Failed to open " + escapedText(forgedUri);
    EXPECT_TRUE(anyLineHas(log, "] " + failed)) << failed;
    EXPECT_TRUE(anyLineHas(log, "] Frame 3 left out of the maps: " + failed));
    EXPECT_TRUE(anyLineHas(err, "Frame 3 left out of the maps: " + failed));
    EXPECT_TRUE(anyLineHas(
        log, "] The previous run's products were set aside in " + escapedText(home.string()) + "/previous_runs/"));
    const std::string refusal = "Failed to load camera calibration: c\tx is not a finite number (1e400)";
    EXPECT_TRUE(anyLineHas(log, "] " + escapedText(refusal)));
    // The -9 answers hold the refusals as they are; the JSON writer escapes a tab once.
    ASSERT_EQ(run.lines.errors.size(), 2u) << run.head();
    EXPECT_EQ(run.lines.errors[0]["code"], -9);
    EXPECT_EQ(run.lines.errors[1]["code"], -9);
    const std::string echo = run.lines.errors[1]["message"];
    EXPECT_NE(echo.find("y" + ls + "{"), std::string::npos) << echo;
    EXPECT_NE(echo.find("(Failed to load camera calibration: height is missing)"), std::string::npos) << echo;
    const std::string message = run.lines.errors[0]["message"];
    EXPECT_EQ(message.substr(message.size() - refusal.size() - 2), "(" + refusal + ")") << message;

    // Frame 7, read from the path with the tab, reaches the maps.
    EXPECT_TRUE(fs::is_directory(home / "dense" / "7"));
    EXPECT_FALSE(fs::exists(home / "dense" / "3"));
    expectLinesBounded(run, home);
}

// One run with a DOM location of 2,276 bytes outside the home whose folder
// 19 is a file, and a point-cloud location of 4,064 bytes holding files 0 to
// 11: the tiles and frames cannot be written, and every error says so on a
// line of at most 4096 bytes.
TEST(HostileTextMaps, LongLocationsThatCannotBeWrittenGiveBoundedLines) {
    testsupport::TempDir dir("hostile-text");
    const fs::path survey = e2e::writeSurvey(dir, false);
    const fs::path dom = folderOfLength(dir.file("dom"), 2276);
    const fs::path dense = folderOfLength(dir.file("dense"), 4064);
    std::ofstream(dom / "19") << "a file";
    for (int i = 0; i < 12; ++i) std::ofstream(dense / std::to_string(i)) << "a file";
    ASSERT_TRUE(fs::is_regular_file(dom / "19"));
    ASSERT_TRUE(fs::is_regular_file(dense / "11"));

    const fs::path home = dir.file("home");
    fs::create_directories(home);
    const json task = {{"home", home.string()},
                       {"dataset", {{"form", "zel_frame"}, {"uri", (survey / "frames.json").string()}}},
                       {"locate", e2e::frontEndMethod()},
                       {"dense", {{"method", "legacy_pf"}, {"tiling", {{"location", dense.string()}}}}},
                       {"dom", {{"tiling", {{"location", dom.string()}}}}},
                       {"dsm", json::object()}};
    const testsupport::MapperRun run = testsupport::runMapper(testsupport::kZelMapperPath, task.dump(), "", 600.0);
    ASSERT_FALSE(run.lines.status.empty()) << run.head();
    EXPECT_EQ(run.lastState(), -14) << run.head();
    const size_t longest = expectLinesBounded(run, home);
    std::printf("longest line: %zu bytes\n", longest);
    // Both faults were met, and said.
    EXPECT_TRUE(anyLineHas(run.lines.text, "Can't write dom png file ")) << run.head();
    EXPECT_TRUE(anyLineHas(run.lines.text, "PointCloudTiles: failed to create ")) << run.head();
    EXPECT_TRUE(run.loggedStart("No map could be made: ") || run.loggedStart("Maps not written whole: ")) << run.head();
    EXPECT_TRUE(run.loggedStart("dom_01 was not written whole: ")) << run.head();
    EXPECT_TRUE(run.loggedStart("pointcloud_01 was not written whole: ")) << run.head();
}
