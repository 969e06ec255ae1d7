// zel_mapper fed the small survey live, with frame 2's image a PNG of 1 x
// 100,000 pixels and frame 8's one of 1 x 1, their records still stating
// 1368 x 912. Each is refused with its size and the bound it breaks and is no
// frame's stereo partner: its neighbours keep their depth, and the maps are
// those of the survey fed without the two frames.
#include "map_check/survey_comparison.h"
#include "mapper_runs.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

using nlohmann::json;
using testsupport::readFile;
namespace fs = std::filesystem;

namespace {

std::string frameLine(const json& record) { return json{{"frame", record.dump()}}.dump() + "\n"; }

// The cells with a height at the finest zoom of a run's DSM, and that zoom.
std::pair<int, size_t> finestCells(const e2e::MapperRun& run) {
    const auto dsm = mapcheck::listTileFiles((run.home / "dsm").string(), ".tiff");
    if (dsm.empty()) return {0, 0};
    const int finest = dsm.rbegin()->first;
    std::vector<std::string> unreadable;
    const size_t cells = mapcheck::readDsmCells(dsm.rbegin()->second, finest, finest, &unreadable).size();
    EXPECT_TRUE(unreadable.empty()) << unreadable.size() << " DSM tiles unreadable";
    return {finest, cells};
}

}  // namespace

TEST(ImageSizesMaps, FramesOfUnusableSizeAreLeftOutAndTheirNeighboursKeepTheirDepth) {
    testsupport::TempDir dir("image-sizes");
    const fs::path survey = e2e::writeSurvey(dir, false);
    const json records = json::parse(readFile(survey / "frames.json"));
    ASSERT_EQ(records.size(), 12u);

    const std::string tall = dir.file("tall.png"), dot = dir.file("dot.png");
    cv::Mat stripe(100000, 1, CV_8UC3);
    cv::randu(stripe, 0, 256);
    ASSERT_TRUE(cv::imwrite(tall, stripe));
    ASSERT_TRUE(cv::imwrite(dot, cv::Mat(1, 1, CV_8UC3, cv::Scalar(40, 90, 140))));
    const std::map<size_t, std::pair<std::string, std::string>> refused = {
        {2, {tall, "the image is 1 x 100000 pixels: a side of 32767 pixels or more cannot be processed"}},
        {8, {dot, "the image is 1 x 1 pixels: a side below 64 pixels cannot be processed"}},
    };
    // The frames of the run without the two, by the ids they had with them.
    std::vector<uint64_t> kept;
    std::string lines, linesWithout;
    for (size_t i = 0; i < records.size(); ++i) {
        json record = records[i];
        const auto bad = refused.find(i);
        if (bad != refused.end()) {
            record["uri"] = bad->second.first;
        } else {
            kept.push_back(i);
            linesWithout += frameLine(record);
        }
        lines += frameLine(record);
    }
    const std::string end = json{{"frame", ""}}.dump() + "\n";
    const json live = {{"live", true}, {"form", "zel_frame"}};

    const e2e::MapperRun run = e2e::runMapper(dir.file("sizes"), live, lines + end);
    ASSERT_NO_FATAL_FAILURE(e2e::expectDoneWithTilesets(run));
    const e2e::MapperRun without = e2e::runMapper(dir.file("without"), live, linesWithout + end);
    ASSERT_NO_FATAL_FAILURE(e2e::expectDoneWithTilesets(without));

    for (const auto& [frame, image] : refused) {
        const std::string why = "Failed to decode " + image.first + ": " + image.second;
        EXPECT_TRUE(run.loggedStart(why)) << why << "\n" << run.head();
        EXPECT_TRUE(run.loggedStart("Frame " + std::to_string(frame) + " left out of the maps: " + why)) << why;
    }
    EXPECT_EQ(run.process.err.find("the pair depth failed"), std::string::npos);
    EXPECT_EQ(run.process.err.find("accepted fraction 0 "), std::string::npos);
    const e2e::FrameAccount account = e2e::expectFramesLeftOutNamed(run, records.size());
    for (const auto& [frame, image] : refused) EXPECT_EQ(account.named.count(frame), 1u) << frame;
    // The refused frames' neighbours pair with the frames beyond them.
    for (const uint64_t neighbour : std::set<uint64_t>{1, 3, 7, 9})
        EXPECT_EQ(account.mapped.count(neighbour), 1u) << neighbour;

    // The same frames reach the maps as without the two.
    const e2e::FrameAccount other = e2e::expectFramesLeftOutNamed(without, kept.size());
    std::set<uint64_t> mappedWithout;
    for (const uint64_t id : other.mapped) mappedWithout.insert(kept.at(id));
    EXPECT_EQ(account.mapped, mappedWithout);
    const auto [zoom, cells] = finestCells(run);
    const auto [zoomWithout, cellsWithout] = finestCells(without);
    std::printf("DSM at zoom %d: %zu cells with the two frames refused, %zu without them\n", zoom, cells, cellsWithout);
    EXPECT_EQ(zoom, zoomWithout);
    ASSERT_GT(cellsWithout, 0u);
    // Two runs place their heights alike but for the last bits.
    EXPECT_NEAR(static_cast<double>(cells), static_cast<double>(cellsWithout),
                0.01 * static_cast<double>(cellsWithout));
    // And give them the same heights, cell by cell.
    const auto dsm = mapcheck::listTileFiles((run.home / "dsm").string(), ".tiff");
    const auto dsmWithout = mapcheck::listTileFiles((without.home / "dsm").string(), ".tiff");
    ASSERT_FALSE(dsm.empty());
    ASSERT_FALSE(dsmWithout.empty());
    const e2e::HeightDifferences h = e2e::heightDifferences(dsmWithout, dsm, zoom);
    const double median = e2e::medianSize(h.values);
    std::printf("DSM at zoom %d: %zu of %zu cells in common, |difference| median %.6f m, p95 %.6f m\n", zoom,
                h.values.size(), h.cellsOfA, median, mapcheck::summarise(h.values).p95);
    EXPECT_GT(h.values.size(), h.cellsOfA * 99 / 100) << "the maps cover different ground";
    EXPECT_LE(median, 0.05);
}
