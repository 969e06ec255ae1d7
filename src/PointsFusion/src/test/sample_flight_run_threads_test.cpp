// zel_mapper with the dense back end on the bundled sample flight, its
// terrain node a stand-in: the point-cloud tileset is whole, and the job,
// whose DOM and DSM were never made, says so.
#include "testsupport/example_task.h"
#include "testsupport/mapper_run.h"
#include "testsupport/program_paths.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using testsupport::exampleTask;
using testsupport::readFile;

// Counts lines that contain part anywhere, so a line holding it twice still counts once; the tests
// use it to demand exactly one, or no, such log line.
size_t countLines(const std::vector<std::string>& lines, const std::string& part) {
    size_t n = 0;
    for (const auto& line : lines)
        if (line.find(part) != std::string::npos) ++n;
    return n;
}

// Generates the sample flight into a temp folder, then runs the mapper built at
// kZelMapperStandInTerrainPath on the example task with a 300 s limit. The process must exit 0 and
// print no error lines, yet its last status carries job state -14, and the log names dom_01 and
// dsm_01 as not written whole.
TEST(SampleFlightDense, StandInTerrainEndsFailedWithOnlyItsPointCloudWritten) {
    testsupport::TempDir dir("dense-flight-test");
    const fs::path flight = dir.file("flight"), home = dir.file("home");
    fs::create_directories(home);
    // Every later check depends on the generated flight, so a non-zero exit stops the test here
    // and shows the generator's stderr.
    const auto made = testsupport::runProcess({testsupport::kSampleFlightPath, flight.string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;

    const auto run =
        testsupport::runMapper(testsupport::kZelMapperStandInTerrainPath, exampleTask(home, flight), "", 300.0);
    const testsupport::ProcessResult& r = run.process;
    const testsupport::MapperLines& lines = run.lines;
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(lines.errors.empty()) << r.err;
    ASSERT_FALSE(lines.status.empty()) << r.err;
    // Only the last status line is judged, since earlier ones report the job while it is still
    // running.
    const json& last = lines.status.back();
    EXPECT_EQ(last["state"], -14) << r.err;
    const std::string log = readFile(home / "log.txt");
    EXPECT_NE(log.find("Maps not written whole: dom_01, dsm_01."), std::string::npos) << log.substr(0, 3000);
    for (const char* id : {"dom_01", "dsm_01"})
        EXPECT_NE(log.find(std::string(id) + " was not written whole: nothing of it was made."), std::string::npos)
            << id;

    // The point-cloud item, alone in the list, is finished and names a
    // tileset that was written.
    ASSERT_EQ(last["output"].size(), 1u) << last.dump();
    const json* cloud = &last["output"][0];
    EXPECT_EQ((*cloud)["id"], "pointcloud_01");
    EXPECT_EQ((*cloud)["state"], 12);
    // A non-empty root children list shows that tiles were written under the master tileset, not
    // just the master file.
    const fs::path tileset = home / "dense" / "tileset.json";
    ASSERT_TRUE(fs::exists(tileset)) << r.err;
    const json master = json::parse(readFile(tileset));
    EXPECT_FALSE(master["root"]["children"].empty());

    // Frames whose pair depth succeeded and that a neighbour checked reached
    // the terrain node, in id order, each with points, before it was released.
    std::vector<int> ids;
    for (const auto& line : lines.text) {
        const size_t at = line.find("stand-in terrain: frame ");
        if (at == std::string::npos) continue;
        ids.push_back(std::stoi(line.substr(at + 24)));
        EXPECT_EQ(line.find(", 0 points"), std::string::npos) << line;
    }
    EXPECT_GE(ids.size(), 2u) << r.err;
    // Sorted with no equal neighbours means strictly increasing: ids 1, 3, 4 pass, while 1, 3, 3
    // fail.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()) && std::adjacent_find(ids.begin(), ids.end()) == ids.end());
    // The release line must quote exactly the number of frame lines counted above, and it must
    // appear only once.
    EXPECT_EQ(countLines(lines.text, "stand-in terrain: released after " + std::to_string(ids.size()) + " frames"), 1u);
    EXPECT_EQ(countLines(lines.text, "cant find library terrainfusion"), 0u);
    // A failed job's progress is not shown as done.
    EXPECT_GT(last["progress"]["total"].get<double>(), 0.0);
    // Together with the check above, total progress must lie strictly between 0 and 1.
    EXPECT_LT(last["progress"]["total"].get<double>(), 1.0);
}

// The example task makes its maps: DOM and DSM tiles
// that OpenCV reads, and the point-cloud tileset, all listed as finished.
TEST(SampleFlightDense, ExampleTaskMakesItsMaps) {
    testsupport::TempDir dir("dense-flight-test");
    const fs::path flight = dir.file("flight"), home = dir.file("home");
    fs::create_directories(home);
    ASSERT_EQ(testsupport::runProcess({testsupport::kSampleFlightPath, flight.string()}).exitCode, 0);
    // Same setup as the test above, but with the mapper at kZelMapperPath, whose last status must
    // carry state 12 with all three outputs listed.
    const auto run = testsupport::runMapper(testsupport::kZelMapperPath, exampleTask(home, flight), "", 300.0);
    const testsupport::ProcessResult& r = run.process;
    const testsupport::MapperLines& lines = run.lines;
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(lines.errors.empty()) << r.err;
    ASSERT_FALSE(lines.status.empty()) << r.err;
    const json& last = lines.status.back();
    EXPECT_EQ(last["state"], 12) << r.err;
    for (const char* id : {"dom_01", "dsm_01", "pointcloud_01"}) {
        const json* found = nullptr;
        // found keeps the last item with the id, so a duplicated id still passes; only a missing
        // id fails.
        for (const json& item : last["output"])
            if (item.value("id", "") == id) found = &item;
        EXPECT_NE(found, nullptr) << id << " " << last.dump();
    }
    EXPECT_TRUE(fs::exists(home / "dense" / "tileset.json"));

    // heights counts DSM samples above -1e8, so a tile whose values all lie at or below it still
    // counts as a tile but adds no height.
    size_t domTiles = 0, dsmTiles = 0, heights = 0;
    for (const auto& entry : fs::recursive_directory_iterator(home / "dom")) {
        if (entry.path().extension() != ".png") continue;
        // IMREAD_UNCHANGED keeps the file's own channels and depth, so only the 256×256 size is
        // checked for DOM tiles.
        const cv::Mat tile = cv::imread(entry.path().string(), cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(tile.empty()) << entry.path();
        EXPECT_EQ(tile.size(), cv::Size(256, 256)) << entry.path();
        ++domTiles;
    }
    for (const auto& entry : fs::recursive_directory_iterator(home / "dsm")) {
        if (entry.path().extension() != ".tiff") continue;
        const cv::Mat tile = cv::imread(entry.path().string(), cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(tile.empty()) << entry.path();
        // DSM tiles must decode as single-channel 32-bit float, 64×64.
        EXPECT_EQ(tile.type(), CV_32FC1) << entry.path();
        EXPECT_EQ(tile.size(), cv::Size(64, 64)) << entry.path();
        for (float h : cv::Mat_<float>(tile))
            if (h > -1e8f) ++heights;
        ++dsmTiles;
    }
    EXPECT_GT(domTiles, 0u);
    EXPECT_GT(dsmTiles, 0u);
    EXPECT_GT(heights, 0u);
}

}  // namespace
