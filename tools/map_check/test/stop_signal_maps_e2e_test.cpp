// zel_mapper on the small survey stopped by a signal, as a service manager, a
// terminal or a dropped connection stops it: a live run with its input held
// open, signalled after 6 frames are located (SIGTERM, SIGINT, SIGHUP), ends
// in 13 with the maps of the frames handed on whole and marked 12, and the
// frames sent after the signal in no map; frames pushed but never taken, live
// or from a file, are named; a second SIGTERM while tiles are written ends the
// program at once and leaves no tile cut short.
#include "mapper_runs.h"
#include "testsupport/files.h"
#include "testsupport/mapper_lines.h"
#include "testsupport/program_paths.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using e2e::MapperRun;
using e2e::outputItem;
using nlohmann::json;
using testsupport::findOnPath;
using testsupport::readFile;
using testsupport::runProcess;
using testsupport::splitLines;
namespace fs = std::filesystem;
using testsupport::filesEndingIn;

namespace {

// The small survey with metadata in its JPEGs, written once, and its frames
// as live lines.
struct Survey {
    testsupport::TempDir dir{"stop-signal"};
    fs::path folder;
    json records;
    std::vector<std::string> lines;  // one {"frame":...} line per frame, with its line end
};
const Survey& survey() {
    static Survey s;
    static const bool written = [] {
        s.folder = e2e::writeSurvey(s.dir, true);
        s.records = json::parse(readFile(s.folder / "frames.json"));
        for (const std::string& l : splitLines(e2e::liveLines(s.folder, s.records.size()))) s.lines.push_back(l + "\n");
        return true;
    }();
    (void)written;
    return s;
}

// What the host does as the run's standard error grows.
using Host = std::function<void(testsupport::ProcessHost&, const testsupport::MapperLines&)>;

// zel_mapper on the survey in home (live or from frames.json) with its input
// held open, host reacting to its lines.
MapperRun runHosted(const fs::path& home, bool live, const Host& host,
                    const std::vector<std::string>& environment = {}) {
    fs::create_directories(home);
    const json dataset = live ? json{{"live", true}, {"form", "zel_frame"}}
                              : json{{"form", "zel_frame"}, {"uri", (survey().folder / "frames.json").string()}};
    const json task = {{"home", home.string()},           {"dataset", dataset},
                       {"locate", e2e::frontEndMethod()}, {"dense", {{"method", "legacy_pf"}}},
                       {"dom", json::object()},           {"dsm", json::object()}};
    MapperRun run;
    run.home = home;
    std::vector<std::string> argv;
    if (!environment.empty()) {
        argv.push_back(findOnPath("env"));
        argv.insert(argv.end(), environment.begin(), environment.end());
    }
    argv.insert(argv.end(), {testsupport::kZelMapperPath, "--task", testsupport::base64Encode(task.dump())});
    run.process = testsupport::runHostedProcess(
        argv, [&](testsupport::ProcessHost& h, const std::string& err) { host(h, testsupport::parseMapperLines(err)); },
        600.0);
    run.lines = testsupport::parseMapperLines(run.process.err);
    return run;
}

size_t countLogLines(const testsupport::MapperLines& lines, const std::string& start, const std::string& part = "") {
    return static_cast<size_t>(std::count_if(lines.text.begin(), lines.text.end(), [&](const std::string& t) {
        return t.rfind(start, 0) == 0 && t.find(part) != std::string::npos;
    }));
}

size_t framesLocated(const testsupport::MapperLines& lines) { return countLogLines(lines, "Frame ", " located"); }

bool stopLogged(const testsupport::MapperLines& lines, const std::string& signal) {
    return countLogLines(lines, "Stop requested by " + signal + ": ") > 0;
}

// Every tile on disk read whole by OpenCV; how many there are.
size_t expectTilesWhole(const fs::path& home) {
    size_t tiles = 0;
    for (const auto& png : filesEndingIn(home / "dom", ".png")) {
        const cv::Mat tile = cv::imread(png.string(), cv::IMREAD_UNCHANGED);
        EXPECT_EQ(tile.type(), CV_8UC4) << png;
        EXPECT_EQ(tile.size(), cv::Size(256, 256)) << png;
        ++tiles;
    }
    for (const auto& tiff : filesEndingIn(home / "dsm", ".tiff")) {
        const cv::Mat tile = cv::imread(tiff.string(), cv::IMREAD_UNCHANGED);
        EXPECT_EQ(tile.type(), CV_32FC1) << tiff;
        EXPECT_EQ(tile.size(), cv::Size(64, 64)) << tiff;
        ++tiles;
    }
    return tiles;
}

// A stopped run's word and maps: a last status line of state 13 with the
// three tilesets at 12, exit status 0, log.txt naming the signal, every tile
// whole, DSM heights at zoom 19 on the survey's ground (read by gdalinfo) and
// a point cloud of fewer frames than the survey's, read by loaders.gl.
void expectStoppedWithMaps(const MapperRun& run, const std::string& signal) {
    EXPECT_FALSE(run.process.timedOut);
    EXPECT_EQ(run.process.signal, 0);
    EXPECT_EQ(run.process.exitCode, 0) << run.head();
    ASSERT_FALSE(run.lines.status.empty()) << run.head();
    const json& last = run.lines.status.back();
    EXPECT_EQ(last["state"], 13) << last.dump();
    for (const char* id : {"dom_01", "dsm_01", "pointcloud_01"}) {
        const json* item = outputItem(last, id);
        ASSERT_NE(item, nullptr) << id << " missing from " << last.dump();
        EXPECT_EQ((*item)["state"], 12) << item->dump();
    }
    EXPECT_NE(readFile(run.home / "log.txt").find("] Stop requested by " + signal + ": "), std::string::npos);
    EXPECT_GT(expectTilesWhole(run.home), 0u);

    // The survey's ground lies between the take-off point's height (the
    // camera's altitude less its height above it) less 10 m and the camera.
    const json& first = survey().records[0];
    const double camera = first["gps"]["altitude"], takeOff = camera - first["relative_altitude"].get<double>();
    const std::string gdalinfo = findOnPath("gdalinfo");
    ASSERT_FALSE(gdalinfo.empty()) << "gdalinfo is missing (scripts/setup.sh installs gdal-bin)";
    const auto tiffs = filesEndingIn(run.home / "dsm" / "19", ".tiff");
    ASSERT_FALSE(tiffs.empty());
    double highest = -1e9;
    for (const auto& tiff : tiffs) {
        const auto r = runProcess({gdalinfo, "-json", "-mm", tiff.string()});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const json info = json::parse(r.out, nullptr, false);
        ASSERT_TRUE(info.is_object()) << r.out;
        highest = std::max(highest, info["bands"][0].value("computedMax", -1e9));
    }
    EXPECT_GT(highest, takeOff - 10.0);
    EXPECT_LT(highest, camera);

    const json cloud = e2e::readPointCloud(run.home / "dense", 1000);
    ASSERT_TRUE(cloud.is_object());
    EXPECT_FALSE(cloud["frames"].empty());
    EXPECT_LT(cloud["frames"].size(), survey().records.size());
}

// The frames of the point cloud, by their folders.
std::vector<uint64_t> framesInCloud(const MapperRun& run) {
    const e2e::FrameAccount a = e2e::accountFrames(run);
    return std::vector<uint64_t>(a.mapped.begin(), a.mapped.end());
}

// Every frame of the survey (ids 0 to 11, pushed or read) is located, by the
// INFO "Frame N located with ...", or named as left out; returns how many
// were named as never taken.
size_t expectEveryFrameLocatedOrNamed(const MapperRun& run) {
    const std::string log = readFile(run.home / "log.txt");
    const e2e::FrameAccount a = e2e::accountFrames(run);
    for (size_t id = 0; id < survey().records.size(); ++id) {
        const bool located = log.find("] Frame " + std::to_string(id) + " located with ") != std::string::npos;
        EXPECT_TRUE(located || a.named.count(id) > 0) << "frame " << id << " neither located nor named";
    }
    return countLogLines(testsupport::parseMapperLines(log), "", " left out of the maps: the job was stopped before ");
}

}  // namespace

// Frames 0 to 7 are sent at once, the signal after 6 "Frame N located" lines,
// the last four frames once the stop is logged: they reach no map.
TEST(StopSignalMaps, LiveRunStoppedBySignalEndsIn13WithTheMapsOfTheFramesHandedOn) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        const std::string name = signal == SIGTERM ? "SIGTERM" : signal == SIGINT ? "SIGINT" : "SIGHUP";
        SCOPED_TRACE(name);
        const Survey& s = survey();
        ASSERT_EQ(s.lines.size(), 12u);
        bool fed = false, signalled = false, lateSent = false;
        const MapperRun run = runHosted(s.dir.file("live-" + name), true, [&](auto& host, const auto& lines) {
            for (size_t i = 0; !fed && i < 8; ++i) host.input += s.lines[i];
            fed = true;
            if (!signalled && framesLocated(lines) >= 6) {
                ::kill(host.pid, signal);
                signalled = true;
            }
            if (signalled && !lateSent && stopLogged(lines, name)) {
                for (size_t i = 8; i < s.lines.size(); ++i) host.input += s.lines[i];
                lateSent = true;
            }
        });
        ASSERT_TRUE(signalled) << run.head();
        EXPECT_TRUE(lateSent);
        expectStoppedWithMaps(run, name);
        for (uint64_t id : framesInCloud(run)) EXPECT_LT(id, 8u) << "a frame sent after the signal is mapped";
        const std::string log = readFile(run.home / "log.txt");
        for (size_t i = 8; i < s.records.size(); ++i)
            EXPECT_EQ(log.find(fs::path(s.records[i]["uri"].get<std::string>()).filename().string()), std::string::npos)
                << "frame " << i << " sent after the signal is in the log";
    }
}

// The tile files on disk (DOM and DSM).
size_t tilesOnDisk(const fs::path& home) {
    return filesEndingIn(home / "dom", ".png").size() + filesEndingIn(home / "dsm", ".tiff").size();
}

// A second SIGTERM while the tiles are written ends the program by the
// signal: no last status line, and every tile on disk whole (a .part file
// may stay). The tile stores pause after their 5th file (a cache tile, then
// a DOM and a DSM tile, for each tile written), so that the signal comes
// with 3 tiles on disk and more to write.
TEST(StopSignalMaps, SecondSignalEndsTheProgramAtOnceLeavingWholeTiles) {
#ifndef ZEL_TEST_HOOKS
    GTEST_SKIP() << "zel_mapper is built without the test hooks (ZEL_TEST_HOOKS off): no pause while tiles are written";
#endif
    const Survey& s = survey();
    int sent = 0;
    bool fed = false;
    const fs::path home = s.dir.file("twice");
    const MapperRun run = runHosted(home, true,
                                    [&](auto& host, const auto& lines) {
                                        for (size_t i = 0; !fed && i < s.lines.size(); ++i) host.input += s.lines[i];
                                        fed = true;
                                        if (sent == 0 && framesLocated(lines) >= 6) {
                                            ::kill(host.pid, SIGTERM);
                                            sent = 1;
                                        }
                                        if (sent == 1 && stopLogged(lines, "SIGTERM") && tilesOnDisk(home) >= 3) {
                                            ::kill(host.pid, SIGTERM);
                                            sent = 2;
                                        }
                                    },
                                    {"ZEL_TEST_TILE_FILES_PAUSE_AFTER=5"});
    ASSERT_EQ(sent, 2) << run.head();
    EXPECT_FALSE(run.process.timedOut);
    EXPECT_EQ(run.process.signal, SIGTERM) << "exit status " << run.process.exitCode << "\n" << run.head();
    for (const json& line : run.lines.status) EXPECT_NE(line["state"], 13) << line.dump();
    EXPECT_EQ(expectTilesWhole(run.home), 3u);
}

// All 12 frames pushed at once, SIGTERM after 4 are located: the frames
// pushed but never taken are named, and every frame is located or named.
TEST(StopSignalMaps, LiveRunStoppedWithFramesPushedButNeverTakenNamesThem) {
    const Survey& s = survey();
    bool fed = false, signalled = false;
    const MapperRun run = runHosted(s.dir.file("pushed"), true, [&](auto& host, const auto& lines) {
        for (size_t i = 0; !fed && i < s.lines.size(); ++i) host.input += s.lines[i];
        fed = true;
        if (!signalled && framesLocated(lines) >= 4) {
            ::kill(host.pid, SIGTERM);
            signalled = true;
        }
    });
    ASSERT_TRUE(signalled) << run.head();
    EXPECT_FALSE(run.process.timedOut);
    EXPECT_EQ(run.process.exitCode, 0);
    ASSERT_FALSE(run.lines.status.empty()) << run.head();
    EXPECT_EQ(run.lines.status.back()["state"], 13);
    EXPECT_GE(expectEveryFrameLocatedOrNamed(run), 1u) << "no frame named as never taken";
}

// SIGTERM once the status line shows 6 of the 12 frames tracked (the locate
// stage holds 0.7 of the progress): the stop cut the survey short, so the
// frames never taken are named.
TEST(StopSignalMaps, FileDatasetStoppedWhileTrackingEndsIn13WithPartOfTheSurvey) {
    const Survey& s = survey();
    bool signalled = false;
    const double sixTracked = 0.7 * 6.0 / static_cast<double>(s.records.size());
    const MapperRun run = runHosted(s.dir.file("file"), false, [&](auto& host, const auto& lines) {
        if (signalled || lines.status.empty()) return;
        if (lines.status.back()["progress"]["total"].template get<double>() >= sixTracked - 1e-3) {
            ::kill(host.pid, SIGTERM);
            signalled = true;
        }
    });
    ASSERT_TRUE(signalled) << run.head();
    expectStoppedWithMaps(run, "SIGTERM");
    EXPECT_GE(expectEveryFrameLocatedOrNamed(run), 1u) << "no frame named as never taken";
}
