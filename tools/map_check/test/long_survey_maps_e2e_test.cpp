// zel_mapper on the long survey: 156 frames in 13 east-west strips of 12,
// longer than the live front end's window, over textured level ground, with
// exact records of RTK accuracy; live (the records on standard input) and
// from the dataset file. Both end done, every frame reaches the maps or is
// named as left out, and the live DSM holds to the ground as the file job's
// does: an RMSE at most 0.2 m above the file job's, and no trend along the
// flight (the mean error over the last five strips within 0.5 m of the mean
// over the first five).
#include "map_check/survey_comparison.h"
#include "map_check/web_tiles.h"
#include "mapper_runs.h"
#include "strip_errors.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using e2e::DsmErrors;
using e2e::MapperRun;
using nlohmann::json;
namespace fs = std::filesystem;

TEST(LongSurveyMaps, LiveMapsHoldToTheGroundAsTheFileJobsDo) {
    testsupport::TempDir dir("long-survey-maps");
    const fs::path survey = e2e::writeSurvey(dir, false, "long");
    const json records = json::parse(testsupport::readFile(survey / "frames.json"));
    ASSERT_EQ(records.size(), 156u);
    mapcheck::SurveyComparison truth;
    std::string error;
    ASSERT_TRUE(truth.load((survey / "truth").string(), error)) << error;
    const size_t strips = truth.truth().description()["flight"]["strips"];
    ASSERT_EQ(strips, 13u);

    // The records as a host sends them, one line each; both jobs run at once.
    // A job of 156 frames, beside the other job and the rest of the suite,
    // may take longer than the usual limit on a slow machine; a hung job
    // still ends within the test's timeout.
    constexpr double kLimitSeconds = 1080.0;
    std::string input;
    for (const json& record : records) input += json{{"frame", record.dump()}}.dump() + "\n";
    auto liveRun = std::async(std::launch::async, [&] {
        return e2e::runMapper(dir.file("live"), {{"live", true}, {"form", "zel_frame"}}, input, {},
                              e2e::frontEndMethod(), kLimitSeconds);
    });
    const MapperRun file = e2e::runFileDataset(dir.file("file"), survey, {}, kLimitSeconds);
    const MapperRun live = liveRun.get();

    DsmErrors errors[2];
    for (const MapperRun* run : {&file, &live}) {
        const bool isLive = run == &live;
        SCOPED_TRACE(isLive ? "live" : "file");
        ASSERT_NO_FATAL_FAILURE(e2e::expectDoneWithTilesets(*run));
        const e2e::FrameAccount account = e2e::expectFramesLeftOutNamed(*run, records.size());
        const std::set<uint64_t> located = e2e::locatedFrames(*run);
        for (uint64_t id = 0; id < records.size(); ++id)
            EXPECT_TRUE(located.count(id) || account.named.count(id)) << "frame " << id << " neither located nor named";
        DsmErrors& e = errors[isLive];
        e = e2e::dsmErrors(*run, truth);
        std::printf("%s: %zu frames located; DSM zoom %d: %zu cells, mean %+.3f m, RMSE %.3f m, p95 %.3f m; "
                    "peak %ld MiB\n  mean error by strip:",
                    isLive ? "live" : "file", located.size(), e.zoom, e.all.count, e.all.mean, e.all.rmse, e.all.p95,
                    run->process.peakKiB / 1024);
        for (const mapcheck::ErrorStats& s : e.strips) std::printf(" %+.2f", s.mean);
        std::printf("\n  first five strips %+.3f m, last five %+.3f m\n", e.meanOver(0, 5), e.meanOver(strips - 5, 5));
        ASSERT_GT(e.all.count, 10000u);
        ASSERT_EQ(e.strips.size(), strips);
        for (const mapcheck::ErrorStats& s : e.strips) EXPECT_GT(s.count, 100u) << "a strip without DSM";
    }
    const DsmErrors &fileErrors = errors[0], &liveErrors = errors[1];
    EXPECT_LE(liveErrors.all.rmse, fileErrors.all.rmse + 0.2);
    EXPECT_LE(std::abs(liveErrors.meanOver(strips - 5, 5) - liveErrors.meanOver(0, 5)), 0.5)
        << "the live DSM drifts along the flight";
    EXPECT_LE(std::abs(fileErrors.meanOver(strips - 5, 5) - fileErrors.meanOver(0, 5)), 0.5)
        << "the file job's DSM drifts along the flight";
}
