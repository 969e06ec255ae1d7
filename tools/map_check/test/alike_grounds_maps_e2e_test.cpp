// zel_mapper over ground whose views repeat, or match themselves turned
// half round, live and from the dataset file: the long sample survey's
// textured ground flown in five strips of ten places (640 x 480, f = 500,
// 100 m up: a footprint of 128 m x 96 m, frames 24 m apart, strips 51.2 m
// apart), with right records:
// - ground that repeats every 120 m east and 90 m north (about one repeat a
//   view), and every 72 m and 54 m (a little over half a footprint);
// - ground the same turned half round about one point over the whole flight,
//   13 m beside the middle strip between its fifth and sixth frames, or
//   midway between the first two strips, beside the third frame;
// - RTK records: no record named, no recorded heading turned, every frame
//   handed on within 0.3 m of its true shot, exactly the frames left out that
//   any flight leaves out (the frame before each turn and the last two), and
//   a DSM within 0.3 m RMSE;
// - records of metres that say so (2 m of noise) over the ground repeating
//   every 120 m, from the file: nothing named, the frames where the same
//   records put them over ground that repeats nowhere, and the DSM's RMSE
//   within 0.05 m of that flight's.
// - exact records that state metres too coarse to tell the repeat (9 m over
//   the ground repeating every 54 m north; live, 3 m, which folded a live
//   block), or to tell the flight's step of 24 m (7 m over the ground
//   repeating every 90 m), live and from the file: every frame is named as
//   one that neither its images nor its record can place, no record is
//   named, and no map is made a repeat off.
// The images alone match many pairs a repeat, or half a turn, away; the
// records tell which of the matches is right.
#include "map_check/survey_comparison.h"
#include "mapper_runs.h"
#include "strip_errors.h"
#include "survey/local_frame.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using e2e::MapperRun;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr int kStrips = 5, kPlaces = 10;
constexpr size_t kFrames = kStrips * kPlaces;

struct Ground {
    const char* name;
    json texture;  // the plan's "repeat" or "half_turn", or null
    bool live;
    double recordNoise = 0.0;  // metres, horizontal and vertical, stated so
};

std::ostream& operator<<(std::ostream& out, const Ground& g) { return out << g.name << (g.live ? ", live" : ", file"); }

const json kRepeat120 = {{"repeat", {{"east", 120}, {"north", 90}}}};
const json kRepeat72 = {{"repeat", {{"east", 72}, {"north", 54}}}};
const json kTurnBeside = {{"half_turn", {{"strip", 2}, {"place", 4.5}, {"across", 13}, {"radius", 1000}}}};
const json kTurnBetween = {{"half_turn", {{"strip", 0}, {"place", 2}, {"across", -25.6}, {"radius", 1000}}}};

// The flight over a ground, written into dir; its folder.
fs::path flyOver(const testsupport::TempDir& dir, const std::string& tag, const json& texture) {
    json strips = json::array();
    for (int s = 0; s < kStrips; ++s) {
        json shots = json::array();
        for (int place = 0; place < kPlaces; ++place) shots.push_back({place, 100});
        strips.push_back(shots);
    }
    json plan = {{"camera", {{"width", 640}, {"height", 480}, {"focal", 500}}}, {"strips", strips}};
    if (texture.is_object()) plan.update(texture);
    const fs::path file = dir.file(tag + "-plan.json"), survey = dir.file(tag);
    std::ofstream(file) << plan.dump();
    const auto r = testsupport::runProcess(
        {testsupport::kSampleFlightPath, "--survey", "long", "--plan", file.string(), survey.string()}, "", 300.0);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return survey;
}

// The records as they are, stating the given metres on every axis.
json stating(json records, double metres) {
    for (json& r : records) r["rtk_std"] = {{"longitude", metres}, {"latitude", metres}, {"altitude", metres}};
    return records;
}

// The records with normal noise of the given metres on every axis, stating it.
json noisy(json records, double metres, const survey::LocalFrame& local) {
    if (metres <= 0.0) return records;
    std::mt19937 rng(17);
    std::normal_distribution<double> unit(0.0, metres);
    for (json& r : records) {
        json& gps = r["gps"];
        const cv::Vec3d at = local.fromGeodetic(gps["latitude"], gps["longitude"], gps["altitude"]) +
                             cv::Vec3d(unit(rng), unit(rng), unit(rng));
        const cv::Vec3d geo = local.toGeodetic(at);
        gps["latitude"] = geo[0];
        gps["longitude"] = geo[1];
        gps["altitude"] = geo[2];
    }
    return stating(std::move(records), metres);
}

MapperRun map(const testsupport::TempDir& dir, const std::string& tag, const json& records, bool live) {
    const fs::path home = dir.file(tag + "-home");
    fs::create_directories(home);
    const std::vector<std::string> environment{"ZEL_TEST_HANDED_ON_POSES=" + (home / "poses.txt").string()};
    if (live) {
        std::string input;
        for (const json& record : records) input += json{{"frame", record.dump()}}.dump() + "\n";
        input += "{\"frame\":\"\"}\n";
        return e2e::runMapper(home, {{"live", true}, {"form", "zel_frame"}}, input, environment);
    }
    const fs::path file = dir.file(tag + "-records.json");
    std::ofstream(file) << records.dump();
    return e2e::runRecordsFile(home, file, environment);
}

// The centres of the frames handed on, local east, north and up, by frame.
std::map<uint64_t, cv::Vec3d> centresOf(const MapperRun& run, const survey::LocalFrame& local) {
    std::map<uint64_t, cv::Vec3d> centres;
    std::ifstream in(run.home / "poses.txt");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        uint64_t id = 0;
        cv::Vec3d c;
        if (fields >> id >> c[0] >> c[1] >> c[2]) centres[id] = local.toLocal(c);
    }
    return centres;
}

// Worst distance (metres) of the frames of a from those of b.
double worstApart(const std::map<uint64_t, cv::Vec3d>& a, const std::map<uint64_t, cv::Vec3d>& b) {
    double worst = 0.0;
    for (const auto& [id, c] : a) {
        const auto found = b.find(id);
        worst = std::max(worst, found == b.end() ? INFINITY : cv::norm(c - found->second));
    }
    return worst;
}

std::map<uint64_t, cv::Vec3d> trueShots(const mapcheck::SurveyComparison& truth) {
    std::map<uint64_t, cv::Vec3d> shots;
    uint64_t id = 0;
    for (const json& s : truth.truth().description()["shots"])
        shots[id++] = cv::Vec3d(s["east"].get<double>(), s["north"].get<double>(), s["up"].get<double>());
    return shots;
}

// What every flight leaves out of the maps: the frame before each turn (its
// stereo partner lies on the next strip) and the last two.
std::set<uint64_t> leftOutAnywhere() {
    std::set<uint64_t> out{kFrames - 2};
    for (int s = 0; s < kStrips; ++s) out.insert(static_cast<uint64_t>(s * kPlaces + kPlaces - 1));
    return out;
}

class AlikeGrounds : public ::testing::TestWithParam<Ground> {};

TEST_P(AlikeGrounds, RightRecordsPlaceTheFrames) {
#ifndef ZEL_TEST_HOOKS
    GTEST_SKIP() << "zel_mapper is built without the test hooks (ZEL_TEST_HOOKS off): no poses written as handed on";
#endif
    const Ground& g = GetParam();
    testsupport::TempDir dir("alike-grounds");
    const fs::path survey = flyOver(dir, "ground", g.texture);
    mapcheck::SurveyComparison truth;
    std::string error;
    ASSERT_TRUE(truth.load((survey / "truth").string(), error)) << error;
    const survey::LocalFrame local(truth.truth().description()["reference"]["latitude"].get<double>(),
                                   truth.truth().description()["reference"]["longitude"].get<double>());
    const json records = noisy(json::parse(testsupport::readFile(survey / "frames.json")), g.recordNoise, local);
    ASSERT_EQ(records.size(), kFrames);
    const MapperRun run = map(dir, "ground", records, g.live);

    ASSERT_NO_FATAL_FAILURE(e2e::expectDoneWithTilesets(run));
    const e2e::FrameAccount account = e2e::expectFramesLeftOutNamed(run, kFrames);
    const std::set<uint64_t> named = e2e::namedFrames(run);
    const std::set<uint64_t> turned = e2e::framesOfLines(
        run, [](const std::string& line) { return line.find(": its recorded heading is ") != std::string::npos; });
    const std::map<uint64_t, cv::Vec3d> centres = centresOf(run, local);
    const e2e::DsmErrors dsm = e2e::dsmErrors(run, truth);
    const std::set<uint64_t> leftOut(account.named.begin(), account.named.end());
    std::printf("%s, %s: named", g.name, g.live ? "live" : "file");
    for (uint64_t id : named) std::printf(" %llu", static_cast<unsigned long long>(id));
    std::printf("; heading turned");
    for (uint64_t id : turned) std::printf(" %llu", static_cast<unsigned long long>(id));
    std::printf("; %zu frames handed on, within %.3f m of their true shots; DSM %zu cells, RMSE %.3f m\n",
                centres.size(), worstApart(centres, trueShots(truth)), dsm.all.count, dsm.all.rmse);
    EXPECT_TRUE(named.empty());
    EXPECT_TRUE(turned.empty());
    EXPECT_EQ(centres.size(), kFrames);
    EXPECT_EQ(leftOut, leftOutAnywhere());
    if (g.recordNoise <= 0.0) {
        // The map in place.
        EXPECT_LT(worstApart(centres, trueShots(truth)), 0.3);
        EXPECT_LT(dsm.all.rmse, 0.3);
        return;
    }
    // Records of metres: the frames and the DSM as the same records give
    // them over ground that repeats nowhere.
    const fs::path plain = flyOver(dir, "plain", json());
    const MapperRun base = map(
        dir, "plain", noisy(json::parse(testsupport::readFile(plain / "frames.json")), g.recordNoise, local), g.live);
    ASSERT_NO_FATAL_FAILURE(e2e::expectDoneWithTilesets(base));
    const e2e::DsmErrors baseDsm = e2e::dsmErrors(base, truth);
    const double apart = worstApart(centres, centresOf(base, local));
    std::printf("  over ground that repeats nowhere: frames within %.3f m of these, DSM %zu cells, RMSE %.3f m\n",
                apart, baseDsm.all.count, baseDsm.all.rmse);
    EXPECT_LT(apart, 0.3);
    EXPECT_NEAR(dsm.all.rmse, baseDsm.all.rmse, 0.05);
}

std::string groundName(const ::testing::TestParamInfo<Ground>& info) {
    static const char* names[] = {"Repeat120File",   "Repeat120Live",   "Repeat72File",
                                  "Repeat72Live",    "TurnBesideFile",  "TurnBesideLive",
                                  "TurnBetweenFile", "TurnBetweenLive", "Repeat120MetresFile",
                                  "Repeat72MetresFile"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(RecordJudgingMaps, AlikeGrounds,
                         ::testing::Values(Ground{"repeating every 120 m by 90 m", kRepeat120, false},
                                           Ground{"repeating every 120 m by 90 m", kRepeat120, true},
                                           Ground{"repeating every 72 m by 54 m", kRepeat72, false},
                                           Ground{"repeating every 72 m by 54 m", kRepeat72, true},
                                           Ground{"the same turned half round 13 m beside a strip", kTurnBeside, false},
                                           Ground{"the same turned half round 13 m beside a strip", kTurnBeside, true},
                                           Ground{"the same turned half round between two strips", kTurnBetween, false},
                                           Ground{"the same turned half round between two strips", kTurnBetween, true},
                                           Ground{"repeating every 120 m by 90 m, records of 2 m", kRepeat120, false,
                                                  2.0},
                                           Ground{"repeating every 72 m by 54 m, records of 2 m", kRepeat72, false, 2.0}),
                         groundName);

// Records too coarse for the ground: no frame can be placed, each is named
// as such, and the job makes no map rather than one a repeat off.
struct CoarseRecords {
    const char* name;
    json texture;
    double stated;  // metres, on every axis; the records themselves exact
    bool live;
};

std::ostream& operator<<(std::ostream& out, const CoarseRecords& c) {
    return out << c.name << (c.live ? ", live" : ", file");
}

class RecordsTooCoarse : public ::testing::TestWithParam<CoarseRecords> {};

TEST_P(RecordsTooCoarse, EveryFrameNamedAndNoMapARepeatOff) {
    const CoarseRecords& c = GetParam();
    testsupport::TempDir dir("coarse-records");
    const fs::path survey = flyOver(dir, "ground", c.texture);
    const json records = stating(json::parse(testsupport::readFile(survey / "frames.json")), c.stated);
    ASSERT_EQ(records.size(), kFrames);
    const MapperRun run = map(dir, "ground", records, c.live);

    EXPECT_FALSE(run.process.timedOut);
    ASSERT_FALSE(run.lines.status.empty()) << run.head();
    EXPECT_EQ(run.lastState(), -14) << run.head();
    EXPECT_TRUE(e2e::namedFrames(run).empty());
    const std::set<uint64_t> unplaced = e2e::framesOfLines(run, [](const std::string& line) {
        return line.rfind("E", 0) == 0 && line.find(" is not located: its view repeats every ") != std::string::npos &&
               line.find(": neither its images nor its record can place it.") != std::string::npos;
    });
    const e2e::FrameAccount account = e2e::expectFramesLeftOutNamed(run, kFrames);
    std::printf("%s, %s: %zu frames named as placed by neither their images nor their records\n", c.name,
                c.live ? "live" : "file", unplaced.size());
    EXPECT_TRUE(account.mapped.empty());
    // The first frame has no step before it to judge, and may be located;
    // it is then named as left out of the maps.
    for (uint64_t id = 1; id < kFrames; ++id) EXPECT_EQ(unplaced.count(id), 1u) << "frame " << id;
}

std::string coarseName(const ::testing::TestParamInfo<CoarseRecords>& info) {
    static const char* names[] = {"Repeat72Stating9mFile", "Repeat72Stating9mLive", "Repeat72Stating3mLive",
                                  "Repeat120Stating7mFile"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(
    RecordJudgingMaps, RecordsTooCoarse,
    ::testing::Values(CoarseRecords{"repeating every 72 m by 54 m, records stating 9 m", kRepeat72, 9.0, false},
                      CoarseRecords{"repeating every 72 m by 54 m, records stating 9 m", kRepeat72, 9.0, true},
                      CoarseRecords{"repeating every 72 m by 54 m, records stating 3 m", kRepeat72, 3.0, true},
                      CoarseRecords{"repeating every 120 m by 90 m, records stating 7 m", kRepeat120, 7.0, false}),
    coarseName);

}  // namespace
