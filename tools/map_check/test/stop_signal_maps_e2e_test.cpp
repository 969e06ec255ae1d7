// zel_mapper on the small survey stopped by a signal, as a service manager or
// a terminal stops it: a live run with its input held open, signalled after
// 6 frames are located (SIGTERM, SIGINT), ends in 13 with the maps of the
// frames handed on whole and marked 12, and the frames sent after the signal
// in no map; a second SIGTERM during the stop ends the program at once and
// leaves no tile cut short; a file dataset stopped while its frames are
// tracked ends the same way with part of the survey.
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
MapperRun runHosted(const fs::path& home, bool live, const Host& host) {
    fs::create_directories(home);
    const json dataset = live ? json{{"live", true}, {"form", "zel_frame"}}
                              : json{{"form", "zel_frame"}, {"uri", (survey().folder / "frames.json").string()}};
    const json task = {{"home", home.string()},           {"dataset", dataset},
                       {"locate", e2e::frontEndMethod()}, {"dense", {{"method", "legacy_pf"}}},
                       {"dom", json::object()},           {"dsm", json::object()}};
    MapperRun run;
    run.home = home;
    run.process = testsupport::runHostedProcess(
        {testsupport::kZelMapperPath, "--task", testsupport::base64Encode(task.dump())},
        [&](testsupport::ProcessHost& h, const std::string& err) { host(h, testsupport::parseMapperLines(err)); },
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

}  // namespace

// Frames 0 to 7 are sent at once, the signal after 6 "Frame N located" lines,
// the last four frames once the stop is logged: they reach no map.
TEST(StopSignalMaps, LiveRunStoppedBySignalEndsIn13WithTheMapsOfTheFramesHandedOn) {
    for (const int signal : {SIGTERM, SIGINT}) {
        const std::string name = signal == SIGTERM ? "SIGTERM" : "SIGINT";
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

// A second SIGTERM once the stop is logged ends the program by the signal:
// no last status line, and every tile on disk whole (a .part file may stay).
TEST(StopSignalMaps, SecondSignalEndsTheProgramAtOnceLeavingWholeTiles) {
    const Survey& s = survey();
    int sent = 0;
    bool fed = false;
    const MapperRun run = runHosted(s.dir.file("twice"), true, [&](auto& host, const auto& lines) {
        for (size_t i = 0; !fed && i < s.lines.size(); ++i) host.input += s.lines[i];
        fed = true;
        if (sent == 0 && framesLocated(lines) >= 6) {
            ::kill(host.pid, SIGTERM);
            sent = 1;
        }
        if (sent == 1 && stopLogged(lines, "SIGTERM")) {
            ::kill(host.pid, SIGTERM);
            sent = 2;
        }
    });
    ASSERT_EQ(sent, 2) << run.head();
    EXPECT_FALSE(run.process.timedOut);
    EXPECT_EQ(run.process.signal, SIGTERM) << "exit status " << run.process.exitCode << "\n" << run.head();
    for (const json& line : run.lines.status) EXPECT_NE(line["state"], 13) << line.dump();
    const size_t tiles = expectTilesWhole(run.home);
    std::printf("%zu tiles on disk after the second signal\n", tiles);
}

// SIGTERM once the status line shows 6 of the 12 frames tracked (the locate
// stage holds 0.7 of the progress).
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
}
