// zel_mapper on the small survey with frames that would hold the job's memory
// far beyond its usual peak: a TIFF of 15,000 x 15,000 grey pixels (LZW, a
// few MB on disk), a TIFF whose header states 15,000 x 15,000 16-bit RGBA
// pixels, and a sparse file of 2 GiB. Each is refused with a reason before
// anything is decoded or read whole; the job maps the other frames, at the
// peak of a run without them.
#include "mapper_runs.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"
#include "testsupport/tiff_file.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using nlohmann::json;
using testsupport::readFile;
namespace fs = std::filesystem;

TEST(HostileImagesMaps, HugeImagesAreRefusedBeforeDecodingAtTheUsualPeak) {
    testsupport::TempDir dir("hostile-images");
    const fs::path survey = e2e::writeSurvey(dir, false);
    json records = json::parse(readFile(survey / "frames.json"));
    ASSERT_EQ(records.size(), 12u);

    const std::string grey = dir.file("grey-15000.tif"), rgba = dir.file("rgba16-15000.tif");
    const std::string sparse = dir.file("sparse.jpg");
    ASSERT_TRUE(testsupport::writeTiff(grey, 15000, 15000, 1, 8, true));
    ASSERT_TRUE(testsupport::writeTiff(rgba, 15000, 15000, 4, 16, false));
    {
        // A JPEG's start, then 2 GiB of nothing on disk.
        std::ofstream(sparse, std::ios::binary) << readFile(records[8]["uri"].get<std::string>()).substr(0, 4096);
        fs::resize_file(sparse, uintmax_t{1} << 31);
    }
    std::printf("the grey TIFF: %llu bytes on disk\n", static_cast<unsigned long long>(fs::file_size(grey)));
    const std::vector<std::pair<size_t, std::string>> refused = {
        {2, "Failed to decode " + grey + ": 15000 x 15000 pixels, above the cap of 120000000 pixels"},
        {5, "Failed to decode " + rgba + ": 15000 x 15000 pixels, above the cap of 120000000 pixels"},
        {8, "Failed to decode " + sparse + ": the file is 2147483648 bytes, above the bound of 2147483647 bytes"},
    };
    records[2]["uri"] = grey;
    records[5]["uri"] = rgba;
    records[8]["uri"] = sparse;
    std::ofstream(dir.file("hostile.json")) << records.dump(2);

    const e2e::MapperRun usual = e2e::runFileDataset(dir.file("usual"), survey);
    ASSERT_NO_FATAL_FAILURE(e2e::expectDoneWithTilesets(usual));
    const e2e::MapperRun run = e2e::runRecordsFile(dir.file("hostile"), dir.file("hostile.json"));
    ASSERT_NO_FATAL_FAILURE(e2e::expectDoneWithTilesets(run));
    for (const auto& [frame, why] : refused) {
        EXPECT_TRUE(run.loggedStart(why)) << why << "\n" << run.head();
        EXPECT_TRUE(run.loggedStart("Frame " + std::to_string(frame) + " left out of the maps: " + why)) << why;
    }
    const e2e::FrameAccount account = e2e::expectFramesLeftOutNamed(run, records.size());
    for (const auto& [frame, why] : refused) EXPECT_EQ(account.named.count(frame), 1u) << frame;

    const long usualMiB = usual.process.peakKiB / 1024, peakMiB = run.process.peakKiB / 1024;
    std::printf("peak resident memory: %ld MiB with the three frames, %ld MiB without them\n", peakMiB, usualMiB);
    EXPECT_LT(peakMiB, usualMiB + 300 * 1000 * 1000 / (1024 * 1024));
    EXPECT_LT(peakMiB, 1536);
}
