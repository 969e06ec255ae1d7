// zel_mapper as a host runs it: datasets that cannot be mapped, the home
// folder, the log file, a live stream with bad lines, image_meta's line as a
// live frame, a missing image.
#include "frame_records.h"
#include "testsupport/mapper_run.h"
#include "testsupport/program_paths.h"
#include "testsupport/temp_dir.h"
#include "testsupport/run_process.h"
#include "testsupport/xmp_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

using nlohmann::json;
using testsupport::base64Encode;
using testsupport::runMapper;
using testsupport::runProcess;
using testsupport::splitLines;
namespace fs = std::filesystem;

namespace {

struct TempDir : testsupport::TempDir {
    TempDir() : testsupport::TempDir("zel-mapper-test") {}
};

const std::string kProgram = testsupport::kZelMapperPath;
// The same program with a stand-in dense back end, so that a job can finish.
const std::string kProgramWithBackEnd = testsupport::kZelMapperTestBackEndPath;

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Records whose image is written unless writeImage is false.
json frameRecord(const TempDir& dir, int i, bool writeImage = true) {
    return mappertest::frameRecord(dir, i, writeImage ? "" : dir.file("img" + std::to_string(i) + ".png"));
}

std::string writeDataset(const TempDir& dir, const std::string& text) {
    static int count = 0;
    const std::string path = dir.file("frames" + std::to_string(count++) + ".json");
    std::ofstream(path) << text;
    return path;
}

// The text of a task.
std::string task(const std::string& home, const json& dataset) {
    return json{{"home", home}, {"dataset", dataset}}.dump();
}

// The time limit of one run.
constexpr double kLimit = 120.0;

// A build under ThreadSanitizer (GCC says so by __SANITIZE_THREAD__, clang by
// __has_feature).
#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif
#else
constexpr bool kUnderThreadSanitizer = false;
#endif

bool hasLine(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

}  // namespace

TEST(ZelMapperDatasets, UnmappableDatasetsEndInMinus14) {
    TempDir dir;
    json five = json::array();
    for (int i = 0; i < 5; ++i) five.push_back(frameRecord(dir, i, false));
    struct Case {
        json dataset;
        std::vector<std::string> errors;
    };
    const std::string missing = dir.file("missing.json");
    const std::vector<Case> cases = {
        {{{"form", "zel_frame"}, {"uri", writeDataset(dir, "[]")}}, {"Insufficient frames for mapping: 0"}},
        {{{"form", "zel_frame"}, {"uri", missing}}, {"Failed to open " + missing, "Insufficient frames for mapping: 0"}},
        {{{"form", "zel_frame"}, {"uri", writeDataset(dir, five.dump())}}, {"Insufficient frames for mapping: 5"}},
        {{{"form", "zel_frame"}, {"uri", writeDataset(dir, "null")}}, {"Insufficient frames for mapping: 0"}},
        {{{"form", "zel_frame"}, {"uri", writeDataset(dir, "[{")}}, {"Failed to create dataset."}},
        {{{"form", "json"}, {"uri", writeDataset(dir, "[]")}}, {"Failed to create dataset."}},
        {{{"live", false}}, {"Failed to create dataset."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dataset.dump());
        const auto r = runMapper(kProgram, task(dir.path(), c.dataset), "", kLimit);
        EXPECT_EQ(r.process.exitCode, 0);
        const testsupport::MapperLines& lines = r.lines;
        ASSERT_EQ(lines.status.size(), 1u) << r.process.err;
        EXPECT_EQ(lines.status[0].dump(), R"({"output":[],"progress":{"total":-1.0},"state":-14})");
        EXPECT_TRUE(lines.errors.empty());
        for (const auto& e : c.errors) {
            EXPECT_TRUE(hasLine(lines.text, e)) << e << "\n" << r.process.err;
            EXPECT_NE(readFile(dir.file("log.txt")).find(e), std::string::npos) << e;
        }
    }
}

TEST(ZelMapperHome, MissingOrPlainFileHome) {
    TempDir dir;
    const std::string plain = dir.file("plain");
    std::ofstream(plain) << "x";
    for (const std::string& home : {dir.file("nowhere"), plain}) {
        SCOPED_TRACE(home);
        const auto r = runMapper(kProgram, task(home, {{"form", "zel_frame"}, {"uri", "x"}}), "", kLimit);
        EXPECT_EQ(r.process.exitCode, 0);
        const testsupport::MapperLines& lines = r.lines;
        ASSERT_EQ(lines.status.size(), 1u);
        EXPECT_EQ(lines.status[0]["state"], -14);
        EXPECT_TRUE(hasLine(lines.text, "Invalid home folder of task: " + home)) << r.process.err;
    }
    EXPECT_FALSE(fs::exists(dir.file("nowhere")));
}

TEST(ZelMapperLog, LogFileLinesArePrefixed) {
    TempDir dir;
    std::ofstream(dir.file("log.txt")) << "left from before\n";
    runMapper(kProgram, task(dir.path(), {{"form", "zel_frame"}, {"uri", dir.file("missing.json")}}), "", kLimit);
    auto lines = splitLines(readFile(dir.file("log.txt")));
    // severity letter, month and day, time, thread id, then the text
    const std::regex prefix(R"(^([IWEF])(\d{2})(\d{2}) (\d{2}):(\d{2}):(\d{2}) +\d+\] (.*)$)");
    // The earlier log was set aside, not truncated.
    const std::string setAside = "The previous run's products were set aside in " + dir.file("previous_runs/");
    ASSERT_FALSE(lines.empty());
    std::smatch first;
    ASSERT_TRUE(std::regex_match(lines[0], first, prefix)) << lines[0];
    ASSERT_EQ(first[7].str().rfind(setAside, 0), 0u) << lines[0];
    const std::string folder = first[7].str().substr(0, first[7].str().rfind(": log.txt")).substr(46);
    EXPECT_EQ(readFile(folder + "/log.txt"), "left from before\n");
    lines.erase(lines.begin());
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"E", "Failed to open " + dir.file("missing.json")},
        {"E", "Insufficient frames for mapping: 0"},
        {"I", "TarnMapperImpl instance destroyed."},
        {"I", "Job ended in state -14: failed."},
    };
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, prefix)) << lines[i];
        EXPECT_EQ(m[1].str(), expected[i].first);
        EXPECT_EQ(m[7].str(), expected[i].second);
        EXPECT_GE(std::stoi(m[2].str()), 1);
        EXPECT_LE(std::stoi(m[2].str()), 12);
        EXPECT_LE(std::stoi(m[4].str()), 23);
    }
}

TEST(ZelMapperLive, BadLinesGiveMinus9InOrderAndTheJobEnds) {
    TempDir dir;
    std::string input;
    auto frameLine = [&](int i) { return mappertest::frameLine(frameRecord(dir, i)); };
    input += frameLine(0);
    input += "not json\n";
    input += frameLine(1);
    input += "\n";
    input += R"({"frame":"{\"uri\":"})" "\n";
    input += R"({"control":"pause"})" "\n";
    input += R"({"something":"else"})" "\n";
    input += frameLine(2);
    input += R"({"frame":""})" "\n";
    const auto r =
        runMapper(kProgramWithBackEnd, task(dir.path(), {{"live", true}, {"form", "zel_frame"}, {"frame_cnt", 3}}),
                  input, kLimit);
    EXPECT_FALSE(r.process.timedOut);
    EXPECT_EQ(r.process.exitCode, 0);
    const testsupport::MapperLines& lines = r.lines;
    ASSERT_EQ(lines.errors.size(), 3u) << r.process.err;
    for (const auto& e : lines.errors) EXPECT_EQ(e["code"], -9);
    const std::vector<std::string> prefixes = {"Exception for command: not json (", "Exception for command:  (",
                                               "Exception for command: {\"frame\":\"{\\\"uri\\\":\"} ("};
    for (size_t i = 0; i < prefixes.size(); ++i) {
        const std::string message = lines.errors[i]["message"];
        EXPECT_EQ(message.rfind(prefixes[i], 0), 0u) << message;
        EXPECT_EQ(message.back(), ')');
    }
    ASSERT_FALSE(lines.status.empty());
    EXPECT_EQ(lines.status.back()["state"], 12);
    const int first = lines.status.front()["state"];
    EXPECT_TRUE(first == 100 || first == 4) << first;  // the run thread may already have started
    for (size_t i = 1; i < lines.status.size(); ++i) EXPECT_NE(lines.status[i], lines.status[i - 1]) << "repeated line";
    // the stand-in back end's tile sets have been finished
    const json& output = lines.status.back()["output"];
    ASSERT_EQ(output.size(), 3u) << output.dump();
    for (size_t i = 0; i < output.size(); ++i) {
        EXPECT_EQ(output[i]["id"], std::vector<std::string>({"dom_01", "dsm_01", "pointcloud_01"})[i]);
        EXPECT_EQ(output[i]["state"], 12) << output[i].dump();
    }
    EXPECT_NE(readFile(dir.file("log.txt")).find("Task processed in "), std::string::npos);
}

// The end of input ends a live stream: a host that dies mid-flight leaves no
// job waiting. Where {"frame":""} did not come first, one WARNING names the
// last frame taken, so that a cut flight reads apart from a finished one;
// none after a stop. The host writes its lines, then (for the stop) sends
// SIGTERM once they are read and waits for the log to name it, then closes
// the input; a signal not named within 10 s fails the row (under
// ThreadSanitizer it is sent again).
TEST(ZelMapperLive, EndOfInputEndsTheStreamAndACutStreamIsNamed) {
    struct Case {
        const char* name;
        int frames;           // frame lines, then a refused one
        bool endLine;         // {"frame":""} before the input ends
        bool stop;            // SIGTERM once the job runs
        int state;            // of the last status line
        const char* warning;  // about the input's end, or none
    };
    const Case cases[] = {
        {"with the end line", 3, true, false, 12, nullptr},
        {"cut after three frames", 3, false, false, 12,
         R"(The input ended without {"frame":""} after frame 2: the stream is taken as ended there.)"},
        {"cut before any frame", 0, false, false, -14,
         R"(The input ended without {"frame":""} before any frame: the stream is taken as ended there.)"},
        {"cut after a stop", 3, false, true, 13, nullptr},
    };
    const std::string said = R"(The input ended without {"frame":""})";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string input;
        for (int i = 0; i < c.frames; ++i) input += mappertest::frameLine(frameRecord(dir, i));
        input += R"({"frame":"{\"uri\":\"no-calibration.png\"}"})"
                 "\n";
        if (c.endLine)
            input += R"({"frame":""})"
                     "\n";
        bool written = false, signalled = false;
        std::chrono::steady_clock::time_point signalledAt;
        const auto r = testsupport::runHostedProcess(
            {kProgramWithBackEnd, "--task", base64Encode(task(dir.path(), {{"live", true}, {"form", "zel_frame"}}))},
            [&](testsupport::ProcessHost& host, const std::string& err) {
                if (!written) {
                    host.input = input;
                    written = true;
                    if (!c.stop) host.closeInput = true;
                    return;
                }
                // Every frame line was dispatched once the refused one is answered.
                if (host.closeInput || err.find("\"code\":-9") == std::string::npos) return;
                if (err.find("Stop requested by SIGTERM") != std::string::npos) {
                    host.closeInput = true;
                    return;
                }
                const auto now = std::chrono::steady_clock::now();
                if (!signalled) {
                    ::kill(host.pid, SIGTERM);
                    signalled = true;
                    signalledAt = now;
                    return;
                }
                if (now - signalledAt < std::chrono::seconds(10)) return;
                if (kUnderThreadSanitizer) {
                    // ThreadSanitizer's own miss: its wrapper takes the signal
                    // and now and then never runs the program's handler (a
                    // second signal is always named). It is sent again; a
                    // named one never is, as a second ends the program.
                    ::kill(host.pid, SIGTERM);
                    signalledAt = now;
                    return;
                }
                ADD_FAILURE() << "SIGTERM not named within 10 s";
                host.closeInput = true;
            },
            kLimit);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const testsupport::MapperLines lines = testsupport::parseMapperLines(r.err);
        ASSERT_FALSE(lines.status.empty()) << r.err;
        EXPECT_EQ(lines.status.back()["state"], c.state) << r.err;
        ASSERT_EQ(lines.errors.size(), 1u) << r.err;  // the refused record's answer
        size_t warnings = 0;
        for (const std::string& line : lines.text)
            if (line.find(said) != std::string::npos) {
                ++warnings;
                EXPECT_EQ(line, c.warning ? c.warning : "") << r.err;
            }
        EXPECT_EQ(warnings, c.warning ? 1u : 0u) << r.err;
        // log.txt keeps it, as a WARNING.
        size_t logged = 0;
        for (const std::string& line : splitLines(readFile(dir.file("log.txt"))))
            if (line.find(said) != std::string::npos) {
                ++logged;
                EXPECT_EQ(line[0], 'W') << line;
            }
        EXPECT_EQ(logged, warnings);
    }
}

// The host carries image_meta's line for a photograph, unchanged, to a live
// job: the frame is read, located and handed to the back end.
TEST(ZelMapperLive, ImageMetaLineIsALiveFrame) {
    ASSERT_STRNE(testsupport::kExiftoolPath, "") << "exiftool is needed (scripts/setup.sh installs it)";
    TempDir dir;
    const std::string photo = dir.file("DJI_0001.JPG");
    cv::Mat pixels(120, 160, CV_8UC3);
    cv::RNG(5).fill(pixels, cv::RNG::UNIFORM, 0, 256);
    ASSERT_TRUE(cv::imwrite(photo, pixels));
    const std::string xmp = dir.write("dji.xmp", testsupport::djiXmpPacket());
    const auto tagged =
        runProcess({testsupport::kExiftoolPath, "-q", "-overwrite_original", "-ExifByteOrder=Little-endian",
                    "-Make=DJI", "-Model=FC6310", "-ExifIFD:ExifImageWidth=160", "-ExifIFD:ExifImageHeight=120",
                    "-ModifyDate=2024:12:08 09:10:11", "-xmp<=" + xmp, photo});
    ASSERT_EQ(tagged.exitCode, 0) << tagged.err;

    const auto meta = runProcess({testsupport::kImageMetaPath, base64Encode(photo)}, readFile(photo));
    ASSERT_EQ(meta.exitCode, 0) << meta.err;
    const auto printed = splitLines(meta.out);
    ASSERT_EQ(printed.size(), 1u) << meta.out;
    // What the job needs to locate the frame is in the record.
    const json record = json::parse(json::parse(printed[0])["frame"].get<std::string>());
    for (const char* key : {"uri", "gps", "attitude", "calibration"}) EXPECT_TRUE(record.contains(key)) << key;

    const std::string input = printed[0] + "\n" + R"({"frame":""})" + "\n";
    const auto r =
        runMapper(kProgramWithBackEnd, task(dir.path(), {{"live", true}, {"form", "zel_frame"}}), input, kLimit);
    EXPECT_FALSE(r.process.timedOut);
    EXPECT_EQ(r.process.exitCode, 0) << r.process.err;
    const testsupport::MapperLines& lines = r.lines;
    EXPECT_TRUE(lines.errors.empty()) << r.process.err;
    ASSERT_FALSE(lines.status.empty()) << r.process.err;
    const json& last = lines.status.back();
    EXPECT_EQ(last["state"], 12);
    // "Locate" (0.7) and the stand-in's "Map Fusion" (0.3) are both complete:
    // the frame was tracked, located and fed to the back end.
    EXPECT_NEAR(last["progress"]["total"].get<double>(), 1.0, 1e-6) << r.process.err;
    ASSERT_EQ(last["output"].size(), 3u) << last.dump();
    for (const json& item : last["output"]) EXPECT_EQ(item["state"], 12) << item.dump();
    // Nothing went wrong on the way: no refused record, no unreadable image,
    // no frame left out. A lone frame has no neighbour to match: it keeps
    // its recorded pose, and says so.
    for (const auto& line : splitLines(readFile(dir.file("log.txt"))))
        EXPECT_TRUE(line[0] == 'I' ||
                    line.find("Frame 0 could not be matched with its neighbours: it keeps its recorded pose.") !=
                        std::string::npos)
            << line;
}

TEST(ZelMapperFile, MissingImageDoesNotHang) {
    TempDir dir;
    json records = json::array();
    for (int i = 0; i < 7; ++i) records.push_back(frameRecord(dir, i, i != 3));
    const auto r =
        runMapper(kProgramWithBackEnd,
                  task(dir.path(), {{"form", "zel_frame"}, {"uri", writeDataset(dir, records.dump())}}), "", kLimit);
    EXPECT_FALSE(r.process.timedOut);
    EXPECT_EQ(r.process.exitCode, 0);
    const testsupport::MapperLines& lines = r.lines;
    ASSERT_FALSE(lines.status.empty());
    EXPECT_EQ(lines.status.back()["state"], 12);
    EXPECT_TRUE(hasLine(lines.text, "Failed to open " + dir.file("img3.png"))) << r.process.err;
    // every frame was tracked, so the "Locate" stage is complete
    EXPECT_GE(lines.status.back()["progress"]["total"].get<double>(), 0.7 - 1e-6);
}

// A dense section nested to the bound on input texts (1,000 levels with the
// task) reaches the back end, whose settings loader walks it to the end.
TEST(ZelMapperLive, BackEndTakesASectionNestedToTheBound) {
    TempDir dir;
    std::string specific;
    for (int i = 0; i < 998; ++i) specific += "{\"a\":";
    specific += "1" + std::string(998, '}');
    json taskJson = {{"home", dir.path()}, {"dataset", {{"live", true}, {"form", "zel_frame"}}}};
    taskJson["dense"] = json::parse(R"({"method":"legacy_pf","specific":)" + specific + "}");
    const auto r = runMapper(kProgram, taskJson.dump(),
                             R"({"frame":""})"
                             "\n",
                             kLimit);
    EXPECT_FALSE(r.process.timedOut);
    EXPECT_EQ(r.process.exitCode, 0) << r.process.err.substr(0, 3000);
    ASSERT_FALSE(r.lines.status.empty()) << r.process.err.substr(0, 3000);
    EXPECT_EQ(r.lines.status.back()["state"], -14);
    // The job ran, so its chain, the back end included, was built.
    EXPECT_TRUE(hasLine(r.lines.text, "No frame could be loaded or located.")) << r.process.err.substr(0, 3000);
}

// A host that never reads standard error (a pipe full before the program
// starts) while a live job answers 6,000 bad lines, about 2 MB of -9 answers,
// twice the queue's bound: the job takes every frame and ends in 12, log.txt
// keeps each answer dropped as a record, counts the dropped lines and ends
// with the final state, and the process exits by itself.
TEST(ZelMapperStreams, AHostThatNeverReadsStandardErrorHoldsNothingBack) {
    TempDir dir;
    std::string input;
    for (int i = 0; i < 3; ++i) input += mappertest::frameLine(frameRecord(dir, i));
    constexpr int kBadLines = 6000;
    for (int i = 0; i < kBadLines; ++i) input += "not json " + std::to_string(i) + ' ' + std::string(180, '.') + '\n';
    input += R"({"frame":""})"
             "\n";
    const std::string taskText = task(dir.path(), {{"live", true}, {"form", "zel_frame"}});
    const auto r = testsupport::runHostedProcess(
        {kProgramWithBackEnd, "--task", base64Encode(taskText)},
        [&](testsupport::ProcessHost& host, const std::string&) {
            if (input.empty()) return;
            host.input = std::move(input);
            input.clear();
            host.closeInput = true;
        },
        kLimit, 2);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.err.empty());
    const std::string log = readFile(dir.file("log.txt"));
    const std::vector<std::string> lines = splitLines(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("] Job ended in state 12: done."), std::string::npos) << lines.back();
    size_t answersKept = 0, dropReports = 0;
    for (const std::string& line : lines) {
        if (line.find("] Answer dropped, standard error is full: {\"code\":-9,\"message\":\"Exception for command: "
                      "not json ") != std::string::npos)
            ++answersKept;
        if (line.rfind("W", 0) == 0 && line.find("] Standard error dropped ") != std::string::npos) ++dropReports;
    }
    // What the queue holds of 2 MB of answers is at most its bound of 1 MiB.
    EXPECT_GT(answersKept, static_cast<size_t>(kBadLines) / 3) << log.substr(0, 3000);
    EXPECT_EQ(dropReports, 1u);
    EXPECT_EQ(log.find("Frame 0 left out"), std::string::npos);
}

namespace {

// The signals that /proc/PID/status lists under key ("SigIgn:", "SigCgt:").
uint64_t signalMask(pid_t pid, const std::string& key) {
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size()), nullptr, 16);
    return 0;
}

bool inMask(uint64_t mask, int signal) { return (mask >> (signal - 1)) & 1; }

}  // namespace

// Once the job runs, SIGTERM, SIGINT and SIGHUP are caught, even where the
// host started the program with SIGTERM or SIGINT ignored; a SIGHUP inherited
// ignored (nohup) stays ignored.
TEST(ZelMapperSignals, StopSignalsCaughtAndAHangUpInheritedIgnoredStaysIgnored) {
    for (const int ignored : {0, SIGHUP, SIGINT, SIGTERM}) {
        SCOPED_TRACE(ignored == 0 ? std::string("none ignored") : "ignored: " + std::string(strsignal(ignored)));
        TempDir dir;
        struct sigaction ignore {
        }, own{};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        if (ignored != 0) ::sigaction(ignored, &ignore, &own);
        uint64_t caught = 0, ignoredMask = 0;
        const auto r = testsupport::runHostedProcess(
            {kProgramWithBackEnd, "--task", base64Encode(task(dir.path(), {{"live", true}, {"form", "zel_frame"}}))},
            [&](testsupport::ProcessHost& host, const std::string& err) {
                if (host.closeInput || err.find("\"state\"") == std::string::npos) return;
                caught = signalMask(host.pid, "SigCgt:");
                ignoredMask = signalMask(host.pid, "SigIgn:");
                host.closeInput = true;
            },
            kLimit);
        if (ignored != 0) ::sigaction(ignored, &own, nullptr);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_TRUE(inMask(caught, SIGTERM));
        EXPECT_TRUE(inMask(caught, SIGINT));
        EXPECT_EQ(inMask(caught, SIGHUP), ignored != SIGHUP);
        EXPECT_EQ(inMask(ignoredMask, SIGHUP), ignored == SIGHUP);
    }
}
