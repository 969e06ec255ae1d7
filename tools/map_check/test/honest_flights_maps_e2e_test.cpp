// zel_mapper over honest flights of other shapes than even strips: every
// record right (RTK accuracy), the frames 640 x 480 with f = 500 px over
// textured level ground, strips of ten places 24 m apart (75 % forward
// overlap at 100 m) and 51.2 m between strips, but the drone hovers, slows
// down or speeds up, climbs and descends, at a turn or within a strip, and
// holds a new height over several strips. Each flight is mapped live and
// from its dataset file, and so is the same flight flown at 100 m
// throughout. Against it, each ends done with no record named, its DSM as
// close to the ground at the finest zoom (RMSE within 0.1 m, and the trend,
// the mean error of the last three strips minus that of the first three,
// within 0.2 m), no more frames left out but those a hover leaves without a
// stereo partner far enough for depth, and, from the file, its block's first
// adjustment fitting the images as well (its rms within half again).
#include "map_check/survey_comparison.h"
#include "mapper_runs.h"
#include "strip_errors.h"
#include "testsupport/files.h"
#include "testsupport/program_paths.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

using e2e::MapperRun;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A strip: its shots' places (frame spacings from its start) and heights (m).
struct Shot {
    double place, height;
};
using Strip = std::vector<Shot>;

Strip strip(const std::vector<double>& places, const std::vector<double>& heights = {}) {
    Strip s;
    for (size_t k = 0; k < places.size(); ++k) s.push_back({places[k], heights.empty() ? 100.0 : heights[k]});
    return s;
}
Strip strip(const std::vector<double>& places, double height) {
    return strip(places, std::vector<double>(places.size(), height));
}

const std::vector<double> kEven = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};

struct Flight {
    const char* name;
    std::vector<Strip> strips;
    int twin;  // the flight of the same places at 100 m; -1: it is one
};

std::vector<Flight> flights() {
    // The places of two plans: the first hovers five frames mid-strip and
    // halves then doubles its spacing; the second starts a strip slowly,
    // hovers seven frames at the end of another before its turn, doubles
    // its spacing on a third and hovers three frames on a fourth.
    const std::vector<double> hover = {0, 1, 2, 3, 4, 4, 4, 4, 4, 5, 6, 7, 8, 9};
    const std::vector<double> halveThenDouble = {0, 1, 2, 2.5, 3, 3.5, 4, 6, 8, 9};
    const std::vector<std::vector<double>> first = {kEven, hover, kEven, halveThenDouble, kEven, kEven, kEven, kEven};
    const std::vector<double> slowStart = {0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5, 4, 5, 6, 7, 8, 9};
    const std::vector<double> hoverAtTheEnd = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9, 9, 9, 9, 9};
    const std::vector<double> doubled = {0, 1, 2, 4, 6, 8, 9};
    const std::vector<double> shortHover = {0, 1, 2, 3, 3, 3, 4, 5, 6, 7, 8, 9};
    const std::vector<std::vector<double>> second = {kEven,   slowStart, hoverAtTheEnd, kEven,
                                                     doubled, kEven,     shortHover,    kEven};
    auto flat = [](const std::vector<std::vector<double>>& plan) {
        std::vector<Strip> strips;
        for (const auto& places : plan) strips.push_back(strip(places));
        return strips;
    };
    std::vector<Flight> table;
    table.push_back({"the first plan at 100 m", flat(first), -1});
    table.push_back({"the second plan at 100 m", flat(second), -1});
    // A hover, a change of speed, a climb of 40 m within a strip, a strip
    // at 140 m and a descent within the last.
    std::vector<Strip> climb = flat(first);
    climb[5] = strip(kEven, {100, 100, 100, 110, 120, 130, 140, 140, 140, 140});
    climb[6] = strip(kEven, 140);
    climb[7] = strip(kEven, {140, 140, 130, 120, 110, 100, 100, 100, 100, 100});
    table.push_back({"hover, speed change, climb within a strip, descent", climb, 0});
    // A climb of 30 m within the third strip held over three strips (one of
    // them with its change of speed), a descent within the seventh.
    std::vector<Strip> held = flat(first);
    held[2] = strip(kEven, {100, 100, 110, 120, 130, 130, 130, 130, 130, 130});
    held[3] = strip(halveThenDouble, 130);
    held[4] = strip(kEven, 130);
    held[5] = strip(kEven, 130);
    held[6] = strip(kEven, {130, 130, 130, 120, 110, 100, 100, 100, 100, 100});
    table.push_back({"climb within a strip held over strips", held, 0});
    // A climb of 60 m within a strip, and down again over the first shots
    // of the doubled spacing. (The DSM of ground seen from 160 m lies about
    // 0.25 m further from it than from 100 m, as any flight that high: the
    // flight stays up for a strip.)
    std::vector<Strip> high = flat(second);
    high[3] = strip(kEven, {100, 100, 100, 120, 140, 160, 160, 160, 160, 160});
    high[4] = strip(doubled, {160, 140, 120, 100, 100, 100, 100});
    table.push_back({"climb of 60 m within a strip, descent over a doubled spacing", high, 1});
    // A descent to 80 m within the slow strip, a climb to 120 m while the
    // drone hovers before a turn, two strips at 120 m, a descent within a
    // strip.
    std::vector<Strip> low = flat(second);
    low[1] = strip(slowStart, {100, 100, 100, 100, 100, 100, 95, 90, 85, 80, 80, 80, 80, 80});
    low[2] = strip(hoverAtTheEnd, {80, 80, 80, 80, 80, 80, 80, 80, 80, 80, 80, 90, 100, 110, 120, 120});
    low[3] = strip(kEven, 120);
    low[4] = strip(doubled, 120);
    low[5] = strip(kEven, {120, 120, 120, 115, 110, 105, 100, 100, 100, 100});
    table.push_back({"descent to 80 m, climb while hovering, descent within a strip", low, 1});
    return table;
}

size_t frameCount(const Flight& f) {
    size_t n = 0;
    for (const Strip& s : f.strips) n += s.size();
    return n;
}

// The flight written by sample_flight from its plan.
fs::path writeFlight(const testsupport::TempDir& dir, const Flight& flight, size_t index) {
    json strips = json::array();
    for (const Strip& s : flight.strips) {
        json shots = json::array();
        for (const Shot& shot : s) shots.push_back({shot.place, shot.height});
        strips.push_back(shots);
    }
    const fs::path plan = dir.file("plan" + std::to_string(index) + ".json");
    std::ofstream(plan) << json{
        {"camera", {{"width", 640}, {"height", 480}, {"focal", 500}}},
        {"strips", strips}}.dump();
    const fs::path folder = dir.file("flight" + std::to_string(index));
    const auto r = testsupport::runProcess(
        {testsupport::kSampleFlightPath, "--survey", "long", "--plan", plan.string(), folder.string()}, "", 300.0);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return folder;
}

// The first "Adjusted ..." record of a file job: its px rms.
double firstAdjustmentRms(const MapperRun& run) {
    std::istringstream log(testsupport::readFile(run.home / "log.txt"));
    for (std::string line; std::getline(log, line);) {
        const size_t at = line.find(" observations, ");
        if (line.find("] Adjusted ") == std::string::npos || at == std::string::npos) continue;
        return std::stod(line.substr(at + 15));
    }
    return std::nan("");
}

// The frames left out of the maps for a stereo partner too close for depth.
size_t leftOutTooClose(const MapperRun& run) {
    std::istringstream log(testsupport::readFile(run.home / "log.txt"));
    size_t n = 0;
    for (std::string line; std::getline(log, line);)
        n += line.rfind("W", 0) == 0 &&
             line.find(" left out of the maps: too close to its stereo partner") != std::string::npos;
    return n;
}

struct Result {
    MapperRun run;
    e2e::DsmErrors dsm;
    size_t leftOut = 0, tooClose = 0;
    double rms = 0.0;
    std::set<uint64_t> named;
    double trend() const {
        const size_t n = dsm.strips.size();
        return dsm.meanOver(n - 3, 3) - dsm.meanOver(0, 3);
    }
};

}  // namespace

TEST(HonestFlightsMaps, HoversSpeedChangesClimbsAndDescentsMapAsAtOneHeight) {
    testsupport::TempDir dir("honest-flights-maps");
    const std::vector<Flight> table = flights();
    std::vector<fs::path> folders;
    for (size_t f = 0; f < table.size(); ++f) folders.push_back(writeFlight(dir, table[f], f));

    // Every flight live and from its file, four runs at a time.
    struct Job {
        size_t flight;
        bool live;
    };
    std::vector<Job> jobs;
    for (size_t f = 0; f < table.size(); ++f)
        for (bool live : {false, true}) jobs.push_back({f, live});
    std::vector<Result> results(jobs.size());
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t j; (j = next++) < jobs.size();) {
            const fs::path home = dir.file("run" + std::to_string(j));
            const fs::path folder = folders[jobs[j].flight];
            if (jobs[j].live) {
                std::string input;
                for (const json& record : json::parse(testsupport::readFile(folder / "frames.json")))
                    input += json{{"frame", record.dump()}}.dump() + "\n";
                input += "{\"frame\":\"\"}\n";
                results[j].run = e2e::runMapper(home, {{"live", true}, {"form", "zel_frame"}}, input);
            } else {
                results[j].run = e2e::runFileDataset(home, folder);
            }
        }
    };
    {
        std::vector<std::future<void>> workers;
        for (int w = 0; w < 4; ++w) workers.push_back(std::async(std::launch::async, worker));
        for (auto& w : workers) w.get();
    }
    for (size_t j = 0; j < jobs.size(); ++j) {
        const Flight& flight = table[jobs[j].flight];
        SCOPED_TRACE(std::string(flight.name) + (jobs[j].live ? ", live" : ", file"));
        Result& r = results[j];
        ASSERT_NO_FATAL_FAILURE(e2e::expectDoneWithTilesets(r.run));
        r.leftOut = e2e::expectFramesLeftOutNamed(r.run, frameCount(flight)).named.size();
        r.tooClose = leftOutTooClose(r.run);
        mapcheck::SurveyComparison truth;
        std::string error;
        ASSERT_TRUE(truth.load((folders[jobs[j].flight] / "truth").string(), error)) << error;
        r.dsm = e2e::dsmErrors(r.run, truth);
        r.named = e2e::namedFrames(r.run);
        if (!jobs[j].live) r.rms = firstAdjustmentRms(r.run);
    }

    for (size_t j = 0; j < jobs.size(); ++j) {
        const Flight& flight = table[jobs[j].flight];
        const bool live = jobs[j].live;
        const Result& r = results[j];
        std::printf("%s, %s: zoom %d, DSM RMSE %.3f m, trend %+.3f m, %zu frames left out (%zu for a partner too "
                    "close)",
                    flight.name, live ? "live" : "file", r.dsm.zoom, r.dsm.all.rmse, r.trend(), r.leftOut, r.tooClose);
        if (!live) std::printf(", first adjustment %.3f px rms", r.rms);
        std::printf("\n");
        SCOPED_TRACE(std::string(flight.name) + (live ? ", live" : ", file"));
        EXPECT_TRUE(r.named.empty()) << "a right record is named";
        if (flight.twin < 0) continue;
        const Result& t = results[static_cast<size_t>(flight.twin) * 2 + (live ? 1 : 0)];
        EXPECT_LE(r.dsm.all.rmse, t.dsm.all.rmse + 0.1);
        EXPECT_NEAR(r.trend(), t.trend(), 0.2);
        EXPECT_LE(r.leftOut - r.tooClose, t.leftOut - t.tooClose);
        if (!live) {
            EXPECT_LE(r.rms, 1.5 * t.rms);
        }
    }
}
