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

using e2e::MapperRun;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The DSM's errors against the level ground at its finest zoom: all of
// them, and by strip (a cell belongs to the strip whose line is nearest).
struct DsmErrors {
    int zoom = 0;
    mapcheck::ErrorStats all;
    std::vector<mapcheck::ErrorStats> strips;

    // Mean error over the cells of strips [first, first + count).
    double meanOver(size_t first, size_t count) const {
        double sum = 0.0;
        size_t cells = 0;
        for (size_t s = first; s < first + count && s < strips.size(); ++s) {
            sum += strips[s].mean * double(strips[s].count);
            cells += strips[s].count;
        }
        return cells ? sum / double(cells) : std::nan("");
    }
};

DsmErrors dsmErrors(const MapperRun& run, const mapcheck::SurveyComparison& truth) {
    DsmErrors out;
    const auto tiles = mapcheck::listTileFiles((run.home / "dsm").string(), ".tiff");
    EXPECT_FALSE(tiles.empty());
    if (tiles.empty()) return out;
    out.zoom = tiles.rbegin()->first;
    // The strips' lines: the mean north of their true shots.
    std::vector<double> north, shots;
    for (const json& shot : truth.truth().description()["shots"]) {
        const size_t strip = shot["strip"];
        if (north.size() <= strip) north.resize(strip + 1, 0.0), shots.resize(strip + 1, 0.0);
        north[strip] += shot["north"].get<double>();
        shots[strip] += 1.0;
    }
    for (size_t s = 0; s < north.size(); ++s) north[s] /= shots[s];
    std::vector<double> all;
    std::vector<std::vector<double>> byStrip(north.size());
    for (const mapcheck::DsmCell& c : mapcheck::readDsmCells(tiles.at(out.zoom), out.zoom, out.zoom)) {
        const cv::Vec3d p = truth.local(c.position.latitude, c.position.longitude, c.height);
        const double error = p[2] - truth.truth().heightAt(p[0], p[1]);
        all.push_back(error);
        size_t nearest = 0;
        for (size_t s = 1; s < north.size(); ++s)
            if (std::abs(p[1] - north[s]) < std::abs(p[1] - north[nearest])) nearest = s;
        byStrip[nearest].push_back(error);
    }
    out.all = mapcheck::summarise(all);
    for (const auto& errors : byStrip) out.strips.push_back(mapcheck::summarise(errors));
    return out;
}

// The frames that the log says were located.
std::set<uint64_t> locatedFrames(const MapperRun& run) {
    std::set<uint64_t> located;
    std::istringstream log(testsupport::readFile(run.home / "log.txt"));
    const std::string marker = "] Frame ";
    for (std::string line; std::getline(log, line);) {
        const size_t at = line.find(marker);
        if (at != std::string::npos && line.find(" located with ") != std::string::npos)
            located.insert(std::stoull(line.substr(at + marker.size())));
    }
    return located;
}

}  // namespace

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
    std::string input;
    for (const json& record : records) input += json{{"frame", record.dump()}}.dump() + "\n";
    auto liveRun = std::async(std::launch::async, [&] {
        return e2e::runMapper(dir.file("live"), {{"live", true}, {"form", "zel_frame"}}, input);
    });
    const MapperRun file = e2e::runFileDataset(dir.file("file"), survey);
    const MapperRun live = liveRun.get();

    DsmErrors errors[2];
    for (const MapperRun* run : {&file, &live}) {
        const bool isLive = run == &live;
        SCOPED_TRACE(isLive ? "live" : "file");
        ASSERT_NO_FATAL_FAILURE(e2e::expectDoneWithTilesets(*run));
        const e2e::FrameAccount account = e2e::expectFramesLeftOutNamed(*run, records.size());
        const std::set<uint64_t> located = locatedFrames(*run);
        for (uint64_t id = 0; id < records.size(); ++id)
            EXPECT_TRUE(located.count(id) || account.named.count(id)) << "frame " << id << " neither located nor named";
        DsmErrors& e = errors[isLive];
        e = dsmErrors(*run, truth);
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
