// zel_mapper on the long sample survey flown for four strips of twelve
// frames over level ground, with exact records of RTK accuracy, live and
// from the dataset file, where some records are wrong:
// - one record moved 30, 100 or 300 m, along or across its strip (the strips
//   run east and west), at the first, second or third frame, mid-strip, at
//   the first frame after a turn and at the last of a strip, or 50 m up;
//   several on one flight, on strips where they do not meet; three records
//   in a row moved alike 300 m, and five 30 m, among them; records moved
//   alike at take-off, three by 300 m, 20 m, 10 m and 5 m and two by 5 m,
//   live and from the file, five by 300 m and 20 m from the file (a group of
//   flights a test, each beside the clean flight, so that the groups run
//   side by side). Exactly the moved records are named, the frames of
//   the right ones are handed on within 0.3 m of their true shots and
//   within 1 m and 0.5 degrees of the clean run's pose, its DSM's RMSE and
//   trend (the mean error of the last two strips minus that of the first
//   two) within 5 cm of the clean run's;
// - 30 records with noise of 2 and 3 m that say so (an RTK fix lost), then
//   exact records again: nothing is named, and the right records pull the
//   frames back: from a file they lie within 5 cm of the clean run's poses
//   at once, live the window comes back to them frame by frame (its anchor
//   corrects it by a few centimetres a frame at most);
// - noise of 2 and 3 m on every record, stated so: nothing is named;
// - 30 records with that noise that state 2 cm (a receiver that lies): only
//   they may be named, and the DSM's RMSE stays within 0.1 m of the clean
//   run's.
// Beside it, frames the judging sets aside or whose chain is off:
// - a hover of four frames at take-off and a grey frame (no features): no
//   record named, the hover's records, the grey frame's and the second
//   after it (on too few points) taken unjudged with their INFO lines, and
//   live the window released once the flight has moved three frames; with a
//   record moved 300 m three frames after the grey one, that record is
//   named, and the maps are as those without it;
// - the same with the two frames after the grey one grey but for a band
//   down the middle: the first is resected too loosely to place others; its
//   record moved 300 m is named, and the maps are as those without it.
//   These flights' frames of right records are handed on within 0.3 m of
//   their true shots;
// - frames through a lens the records do not tell (k1 -0.05), whose chain
//   bends by metres a frame: the records are right, and none is named;
// - five strips of ten places over ground with a disc that looks the same
//   turned half round the point under one frame (mid-strip in the middle
//   strip, and on the second strip), right records: nothing is named, no
//   heading is turned, and the frames are handed on within 0.3 m of their
//   true shots.
// The poses come from the test hook that writes them as they are handed on.
#include "map_check/survey_comparison.h"
#include "mapper_runs.h"
#include "strip_errors.h"
#include "survey/local_frame.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using e2e::MapperRun;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr size_t kFrames = 48;

// A record moved by metres east, north and up.
struct Move {
    size_t frame;
    double east, north, up;
};
// Records [first, first + count) with normal noise of the given deviations
// (metres, horizontal and vertical), stating the given accuracies.
struct Noise {
    size_t first = 0, count = 0;
    double horizontal = 0, vertical = 0, statedHorizontal = 0, statedVertical = 0;
    uint32_t seed = 0;
};

enum class Kind { Moved, FixLost, Noisy, Lying };

struct Flight {
    const char* name;
    Kind kind;
    std::vector<Move> moves;
    Noise noise;
    bool live = true;  // mapped live as well as from the file
};

// Records [0, count) moved alike by metres east, north and up.
std::vector<Move> movedAtTakeOff(size_t count, double east, double north, double up) {
    std::vector<Move> moves;
    for (size_t i = 0; i < count; ++i) moves.push_back({i, east, north, up});
    return moves;
}

const Flight kClean{"clean", Kind::Moved, {}, {}};

// The flights by group, each group mapped beside the clean flight (so that
// ctest runs the groups side by side).
const std::map<std::string, std::vector<Flight>>& flightGroups() {
    static const std::map<std::string, std::vector<Flight>> table = {
        {"MovedAloneAndInARow",
         {{"frame 0 across 100 m, mid-strip along 30 m, last of a strip along 300 m",
           Kind::Moved,
           {{0, 0, 100, 0}, {17, 30, 0, 0}, {35, 300, 0, 0}},
           {}},
          {"frame 1 along 300 m, three in a row across 300 m mid-strip, first after a turn along 100 m, mid-strip "
           "across 300 m",
           Kind::Moved,
           {{1, 300, 0, 0}, {14, 0, 300, 0}, {15, 0, 300, 0}, {16, 0, 300, 0}, {24, 100, 0, 0}, {41, 0, 300, 0}},
           {}},
          {"frame 2 across 30 m, first after a turn across 30 m, last of a strip across 100 m, five in a row along "
           "30 m, mid-strip up 50 m",
           Kind::Moved,
           {{2, 0, 30, 0},
            {12, 0, 30, 0},
            {23, 0, 100, 0},
            {26, 30, 0, 0},
            {27, 30, 0, 0},
            {28, 30, 0, 0},
            {29, 30, 0, 0},
            {30, 30, 0, 0},
            {42, 0, 0, 50}},
           {}}}},
        {"NoiseStatedOrNot",
         {{"RTK fix lost for 30 frames, stated so", Kind::FixLost, {}, {6, 30, 2.0, 3.0, 2.0, 3.0, 7}},
          {"noise on every record, stated so", Kind::Noisy, {}, {0, kFrames, 2.0, 3.0, 2.0, 3.0, 8}},
          {"a receiver that states 2 cm for 30 records of metres", Kind::Lying, {}, {6, 30, 2.0, 3.0, 0.02, 0.05, 9}}}},
        // Records moved alike at take-off (a receiver before its fix settles).
        {"MovedAtTakeOff",
         {{"frames 0 to 2 moved 300 m north", Kind::Moved, movedAtTakeOff(3, 0, 300, 0), {}},
          {"frames 0 to 2 moved 20 m north", Kind::Moved, movedAtTakeOff(3, 0, 20, 0), {}},
          {"frames 0 to 4 moved 300 m north", Kind::Moved, movedAtTakeOff(5, 0, 300, 0), {}, false},
          {"frames 0 to 4 moved 20 m north", Kind::Moved, movedAtTakeOff(5, 0, 20, 0), {}, false}}},
        // By a few metres: less than the half step that a chain bending
        // under an untold lens may leave its records by.
        {"MovedAFewMetresAtTakeOff",
         {{"frames 0 to 2 moved 5 m east", Kind::Moved, movedAtTakeOff(3, 5, 0, 0), {}},
          {"frames 0 to 2 moved 10 m west", Kind::Moved, movedAtTakeOff(3, -10, 0, 0), {}},
          {"frames 0 and 1 moved 5 m west", Kind::Moved, movedAtTakeOff(2, -5, 0, 0), {}}}},
    };
    return table;
}

json faultyRecords(const json& clean, const Flight& flight, const survey::LocalFrame& local) {
    json records = clean;
    auto move = [&](json& gps, const cv::Vec3d& by) {
        const cv::Vec3d at = local.fromGeodetic(gps["latitude"], gps["longitude"], gps["altitude"]) + by;
        const cv::Vec3d geo = local.toGeodetic(at);
        gps["latitude"] = geo[0];
        gps["longitude"] = geo[1];
        gps["altitude"] = geo[2];
    };
    for (const Move& m : flight.moves) move(records[m.frame]["gps"], cv::Vec3d(m.east, m.north, m.up));
    const Noise& n = flight.noise;
    std::mt19937 rng(n.seed);
    std::normal_distribution<double> unit(0.0, 1.0);
    for (size_t i = n.first; i < n.first + n.count; ++i) {
        const double east = n.horizontal * unit(rng), north = n.horizontal * unit(rng), up = n.vertical * unit(rng);
        move(records[i]["gps"], cv::Vec3d(east, north, up));
        records[i]["rtk_std"] = {
            {"longitude", n.statedHorizontal}, {"latitude", n.statedHorizontal}, {"altitude", n.statedVertical}};
    }
    return records;
}

// A frame handed on: its earth-centred centre and camera-to-earth rotation.
struct Pose {
    cv::Vec3d centre;
    cv::Matx33d rotation;
};

std::map<uint64_t, Pose> posesOf(const fs::path& file) {
    std::map<uint64_t, Pose> poses;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        uint64_t id = 0;
        Pose p;
        fields >> id >> p.centre[0] >> p.centre[1] >> p.centre[2];
        for (int k = 0; k < 9; ++k) fields >> p.rotation.val[k];
        if (fields) poses[id] = p;
    }
    return poses;
}

struct Result {
    MapperRun run;
    std::map<uint64_t, Pose> poses;
    e2e::DsmErrors dsm;
    std::set<uint64_t> named;
    double trend() const { return dsm.meanOver(2, 2) - dsm.meanOver(0, 2); }
};

// Worst distance (metres) of the frames handed on from their true shots,
// but for those of skip.
double worstFromTruth(const std::map<uint64_t, Pose>& poses, const nlohmann::json& shots,
                      const survey::LocalFrame& local, const std::set<uint64_t>& skip = {}) {
    double worst = 0.0;
    for (const auto& [id, p] : poses) {
        if (skip.count(id) || id >= shots.size()) continue;
        const nlohmann::json& s = shots[id];
        const cv::Vec3d truth(s["east"].get<double>(), s["north"].get<double>(), s["up"].get<double>());
        worst = std::max(worst, cv::norm(local.toLocal(p.centre) - truth));
    }
    return worst;
}

// Worst distance (metres) and turn (degrees) of the frames of a from those
// of b, over the frames from first on.
std::pair<double, double> worstApart(const std::map<uint64_t, Pose>& a, const std::map<uint64_t, Pose>& b,
                                     uint64_t first = 0) {
    double distance = 0.0, turn = 0.0;
    for (const auto& [id, p] : a) {
        const auto q = b.find(id);
        if (id < first || q == b.end()) continue;
        distance = std::max(distance, cv::norm(p.centre - q->second.centre));
        const cv::Matx33d r = p.rotation.t() * q->second.rotation;
        turn = std::max(turn, std::acos(std::clamp((cv::trace(r) - 1.0) / 2.0, -1.0, 1.0)) * 180.0 / CV_PI);
    }
    return {distance, turn};
}

// A job: a flight's records, live or from their file.
struct Job {
    json records;
    bool live;
};

// Every job, four at a time, each with its own home in dir.
std::vector<MapperRun> mapAll(const testsupport::TempDir& dir, const std::string& tag, const std::vector<Job>& jobs) {
    std::vector<MapperRun> runs(jobs.size());
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t j; (j = next++) < jobs.size();) {
            const fs::path home = dir.file(tag + std::to_string(j));
            fs::create_directories(home);
            const std::vector<std::string> environment{"ZEL_TEST_HANDED_ON_POSES=" + (home / "poses.txt").string()};
            if (jobs[j].live) {
                std::string input;
                for (const json& record : jobs[j].records) input += json{{"frame", record.dump()}}.dump() + "\n";
                input += "{\"frame\":\"\"}\n";
                runs[j] = e2e::runMapper(home, {{"live", true}, {"form", "zel_frame"}}, input, environment);
            } else {
                const fs::path file = dir.file(tag + "-records" + std::to_string(j) + ".json");
                std::ofstream(file) << jobs[j].records.dump();
                runs[j] = e2e::runRecordsFile(home, file, environment);
            }
        }
    };
    std::vector<std::future<void>> workers;
    for (int w = 0; w < 4; ++w) workers.push_back(std::async(std::launch::async, worker));
    for (auto& w : workers) w.get();
    return runs;
}

mapcheck::SurveyComparison truthOf(const fs::path& survey) {
    mapcheck::SurveyComparison truth;
    std::string error;
    EXPECT_TRUE(truth.load((survey / "truth").string(), error)) << error;
    return truth;
}

survey::LocalFrame localOf(const mapcheck::SurveyComparison& truth) {
    return survey::LocalFrame(truth.truth().description()["reference"]["latitude"].get<double>(),
                              truth.truth().description()["reference"]["longitude"].get<double>());
}

}  // namespace

class MovedRecords : public ::testing::TestWithParam<std::string> {};

TEST_P(MovedRecords, AreNamedAndRightOnesKept) {
#ifndef ZEL_TEST_HOOKS
    GTEST_SKIP() << "zel_mapper is built without the test hooks (ZEL_TEST_HOOKS off): no poses written as handed on";
#endif
    testsupport::TempDir dir("record-judging-maps");
    const fs::path survey = e2e::writeSurvey(dir, false, "long", static_cast<int>(kFrames));
    const json clean = json::parse(testsupport::readFile(survey / "frames.json"));
    ASSERT_EQ(clean.size(), kFrames);
    const mapcheck::SurveyComparison truth = truthOf(survey);
    ASSERT_EQ(truth.truth().description()["flight"]["strips"], 4);
    const survey::LocalFrame local = localOf(truth);

    // The clean flight, then the group's, every flight live and from its file.
    std::vector<Flight> flights{kClean};
    for (const Flight& f : flightGroups().at(GetParam())) flights.push_back(f);
    std::vector<Job> jobs;
    std::vector<size_t> flightOf;
    for (size_t f = 0; f < flights.size(); ++f)
        for (bool live : {false, true}) {
            if (live && !flights[f].live) continue;
            jobs.push_back({faultyRecords(clean, flights[f], local), live});
            flightOf.push_back(f);
        }
    std::vector<MapperRun> runs = mapAll(dir, "run", jobs);
    std::vector<Result> results(jobs.size());
    for (size_t j = 0; j < jobs.size(); ++j) results[j].run = std::move(runs[j]);
    for (size_t j = 0; j < jobs.size(); ++j) {
        Result& r = results[j];
        SCOPED_TRACE(std::string(flights[flightOf[j]].name) + (jobs[j].live ? ", live" : ", file"));
        ASSERT_NO_FATAL_FAILURE(e2e::expectDoneWithTilesets(r.run));
        const e2e::FrameAccount account = e2e::expectFramesLeftOutNamed(r.run, kFrames);
        r.poses = posesOf(r.run.home / "poses.txt");
        const std::set<uint64_t> located = e2e::locatedFrames(r.run);
        for (uint64_t id = 0; id < kFrames; ++id)
            EXPECT_TRUE(located.count(id) || account.named.count(id)) << "frame " << id << " neither located nor named";
        r.dsm = e2e::dsmErrors(r.run, truth);
        r.named = e2e::namedFrames(r.run);
    }

    for (size_t j = 0; j < jobs.size(); ++j) {
        const Flight& flight = flights[flightOf[j]];
        const bool live = jobs[j].live;
        const Result& r = results[j];
        const Result& c = results[live ? 1 : 0];  // the clean run of the same kind
        SCOPED_TRACE(std::string(flight.name) + (live ? ", live" : ", file"));
        const auto [distance, turn] = worstApart(r.poses, c.poses);
        std::set<uint64_t> moved;
        for (const Move& m : flight.moves) moved.insert(m.frame);
        const double fromTruth = worstFromTruth(r.poses, truth.truth().description()["shots"], local, moved);
        std::printf("%s, %s: named", flight.name, live ? "live" : "file");
        for (uint64_t id : r.named) std::printf(" %llu", static_cast<unsigned long long>(id));
        std::printf("; poses within %.3f m and %.4f degrees of the clean run's, the right records' frames within "
                    "%.3f m of their true shots; DSM RMSE %.3f m (clean %.3f m), trend %+.3f m (clean %+.3f m)\n",
                    distance, turn, fromTruth, r.dsm.all.rmse, c.dsm.all.rmse, r.trend(), c.trend());
        switch (flight.kind) {
        case Kind::Moved: {
            EXPECT_EQ(r.named, moved);
            EXPECT_EQ(r.poses.size(), c.poses.size());
            // The map in place: the frames whose records are right lie where they were shot.
            EXPECT_LT(fromTruth, 0.3);
            EXPECT_LT(distance, 1.0);
            EXPECT_LT(turn, 0.5);
            EXPECT_NEAR(r.dsm.all.rmse, c.dsm.all.rmse, 0.05);
            EXPECT_NEAR(r.trend(), c.trend(), 0.05);
            break;
        }
        case Kind::FixLost: {
            EXPECT_TRUE(r.named.empty());
            // From a file, the frames after the fix returns lie on the
            // clean run's at once; live, the window comes back to them by
            // at least a centimetre a frame until it is there.
            const size_t back = flight.noise.first + flight.noise.count;
            const double atReturn = worstApart(r.poses, c.poses, back).first;
            std::printf("  the frames after the fix returns:");
            for (size_t id = back; id < kFrames; ++id) {
                const auto p = r.poses.find(id), q = c.poses.find(id);
                if (p == r.poses.end() || q == c.poses.end()) continue;
                const double apart = cv::norm(p->second.centre - q->second.centre);
                std::printf(" %.3f", apart);
                EXPECT_LE(apart, live ? std::max(0.05, atReturn - 0.01 * double(id - back)) : 0.05) << "frame " << id;
            }
            std::printf(" m\n");
            break;
        }
        case Kind::Noisy: EXPECT_TRUE(r.named.empty()); break;
        case Kind::Lying:
            for (uint64_t id : r.named)
                EXPECT_TRUE(id >= flight.noise.first && id < flight.noise.first + flight.noise.count)
                    << "frame " << id << " named";
            EXPECT_NEAR(r.dsm.all.rmse, c.dsm.all.rmse, 0.1);
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(RecordJudgingMaps, MovedRecords,
                         ::testing::Values("MovedAloneAndInARow", "NoiseStatedOrNot", "MovedAtTakeOff",
                                           "MovedAFewMetresAtTakeOff"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

TEST(RecordJudgingMaps, FramesSetAsideAndAChainReallyOff) {
#ifndef ZEL_TEST_HOOKS
    GTEST_SKIP() << "zel_mapper is built without the test hooks (ZEL_TEST_HOOKS off): no poses written as handed on";
#endif
    testsupport::TempDir dir("record-judging-set-aside");
    // The long survey's strips with four shots at the first place (a hover
    // at take-off), and flown through an untold lens.
    constexpr size_t kHover = 4;
    const fs::path plan = dir.file("hover.json");
    {
        json strips = json::array();
        for (int s = 0; s < 4; ++s) {
            json shots = json::array();
            for (size_t k = 0; k < (s == 0 ? kHover - 1 : 0); ++k) shots.push_back({0, 100});
            for (int place = 0; place < 12; ++place) shots.push_back({place, 100});
            strips.push_back(shots);
        }
        std::ofstream(plan) << json{{"camera", {{"width", 640}, {"height", 480}, {"focal", 500}}}, {"strips", strips}};
    }
    const fs::path hover = dir.file("hover"), lens = dir.file("lens");
    for (const auto& args : {std::vector<std::string>{"--plan", plan.string(), hover.string()},
                             std::vector<std::string>{"--frames", std::to_string(kFrames), "--k1", "-0.05", lens.string()}}) {
        std::vector<std::string> argv{testsupport::kSampleFlightPath, "--survey", "long"};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto r = testsupport::runProcess(argv, "", 300.0);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    const mapcheck::SurveyComparison hoverTruth = truthOf(hover), lensTruth = truthOf(lens);
    const survey::LocalFrame local = localOf(hoverTruth);

    // After the hover, frame 20 of the strips a grey picture; then frame 23
    // moved 300 m north.
    constexpr size_t kGrey = 20 + kHover - 1, kMoved = kGrey + 3;
    const fs::path grey = dir.file("grey.jpg");
    ASSERT_TRUE(cv::imwrite(grey.string(), cv::Mat(480, 640, CV_8UC3, cv::Scalar(128, 128, 128))));
    json greyAlone = json::parse(testsupport::readFile(hover / "frames.json"));
    greyAlone[kGrey]["uri"] = grey.string();
    const Flight moved{"", Kind::Moved, {{kMoved, 0, 300, 0}}, {}};
    const json greyMoved = faultyRecords(greyAlone, moved, local);
    // The two frames after the grey one grey but for a band down the middle,
    // a third of the picture: the first is placed on a few points of the
    // frames before the grey one, too loosely to place others; the second
    // on too few. Then the first moved 300 m north.
    constexpr size_t kLoose = kGrey + 1;
    json banded = greyAlone;
    for (size_t k : {kLoose, kLoose + 1}) {
        cv::Mat picture = cv::imread(banded[k]["uri"].get<std::string>());
        ASSERT_FALSE(picture.empty());
        const int band = picture.cols / 3, left = (picture.cols - band) / 2;
        picture.colRange(0, left).setTo(cv::Scalar(128, 128, 128));
        picture.colRange(left + band, picture.cols).setTo(cv::Scalar(128, 128, 128));
        const fs::path file = dir.file("banded" + std::to_string(k) + ".jpg");
        ASSERT_TRUE(cv::imwrite(file.string(), picture));
        banded[k]["uri"] = file.string();
    }
    const json bandedMoved = faultyRecords(banded, Flight{"", Kind::Moved, {{kLoose, 0, 300, 0}}, {}}, local);

    enum Case { GreyAlone, GreyMoved, Banded, BandedMoved, Lens, Cases };
    const char* names[Cases] = {"a hover of four frames at take-off, a grey frame",
                                "the same, three frames after the grey one a record moved 300 m",
                                "the hover, the grey frame and the two after it banded",
                                "the same, the first banded frame's record (a loose resection) moved 300 m",
                                "an untold lens (k1 -0.05)"};
    const json records[Cases] = {greyAlone, greyMoved, banded, bandedMoved,
                                 json::parse(testsupport::readFile(lens / "frames.json"))};
    const mapcheck::SurveyComparison* truths[Cases] = {&hoverTruth, &hoverTruth, &hoverTruth, &hoverTruth, &lensTruth};
    // The base of each case: the same flight without its moved record.
    const Case baseOf[Cases] = {GreyAlone, GreyAlone, Banded, Banded, Lens};
    // The frames whose records are taken unjudged, each with its INFO line:
    // the hover's before the flight moves, the grey frame, and the second
    // frame after it (placed on too few points).
    const std::set<uint64_t> unjudged = {0, 1, 2, kGrey, kGrey + 2};
    std::vector<Job> jobs;
    for (int c = 0; c < Cases; ++c)
        for (bool live : {false, true}) jobs.push_back({records[c], live});
    const std::vector<MapperRun> runs = mapAll(dir, "aside", jobs);

    std::vector<Result> results(jobs.size());
    for (size_t j = 0; j < jobs.size(); ++j) {
        const int c = static_cast<int>(j / 2);
        SCOPED_TRACE(std::string(names[c]) + (jobs[j].live ? ", live" : ", file"));
        results[j].run = runs[j];
        ASSERT_NO_FATAL_FAILURE(e2e::expectDoneWithTilesets(runs[j]));
        e2e::expectFramesLeftOutNamed(runs[j], jobs[j].records.size());
        results[j].dsm = e2e::dsmErrors(runs[j], *truths[c]);
        results[j].named = e2e::namedFrames(runs[j]);
        results[j].poses = posesOf(runs[j].home / "poses.txt");
    }
    for (size_t j = 0; j < jobs.size(); ++j) {
        const int c = static_cast<int>(j / 2);
        const bool live = jobs[j].live;
        const Result& r = results[j];
        const Result& base = results[2 * static_cast<size_t>(baseOf[c]) + (live ? 1 : 0)];
        SCOPED_TRACE(std::string(names[c]) + (live ? ", live" : ", file"));
        const std::set<uint64_t> moved = c == GreyMoved ? std::set<uint64_t>{kMoved}
                                         : c == BandedMoved ? std::set<uint64_t>{kLoose}
                                                            : std::set<uint64_t>{};
        const double fromTruth = worstFromTruth(r.poses, truths[c]->truth().description()["shots"], local, moved);
        const std::set<uint64_t> unjudgedNamed = e2e::framesOfLines(
            r.run, [](const std::string& line) { return line.find("its GPS position is taken unjudged: ") != std::string::npos; });
        std::printf("%s, %s: named", names[c], live ? "live" : "file");
        for (uint64_t id : r.named) std::printf(" %llu", static_cast<unsigned long long>(id));
        std::printf("; taken unjudged");
        for (uint64_t id : unjudgedNamed) std::printf(" %llu", static_cast<unsigned long long>(id));
        std::printf("; the right records' frames within %.3f m of their true shots; DSM RMSE %.3f m, trend %+.3f m "
                    "(without the moved record: %.3f m, %+.3f m)\n",
                    fromTruth, r.dsm.all.rmse, r.trend(), base.dsm.all.rmse, base.trend());
        EXPECT_EQ(r.named, moved);
        if (c == Lens) continue;  // its chain is off: only nothing named
        EXPECT_EQ(unjudgedNamed, unjudged);
        // The map in place.
        EXPECT_LT(fromTruth, 0.3);
        if (c == GreyMoved || c == BandedMoved) {
            EXPECT_NEAR(r.dsm.all.rmse, base.dsm.all.rmse, 0.05);
            EXPECT_NEAR(r.trend(), base.trend(), 0.05);
        }
        if (c == GreyAlone && live) {
            // The window is released on the frames judged: by the time the
            // flight has moved three frames.
            const std::string log = testsupport::readFile(r.run.home / "log.txt");
            const size_t at = log.find("Live scale from the GPS of ");
            ASSERT_NE(at, std::string::npos);
            EXPECT_LE(std::stoi(log.substr(at + 27)), static_cast<int>(kHover + 3));
        }
    }
}

TEST(RecordJudgingMaps, AViewAlikeTurnedHalfRoundTurnsNothing) {
#ifndef ZEL_TEST_HOOKS
    GTEST_SKIP() << "zel_mapper is built without the test hooks (ZEL_TEST_HOOKS off): no poses written as handed on";
#endif
    testsupport::TempDir dir("record-judging-half-turn");
    // The disc under frame 24 (the middle strip's fifth place) and under
    // frame 16 (the second strip's seventh), each wide enough to fill the
    // frame's view: that view matches itself turned 180 degrees.
    struct Ground {
        const char* name;
        int strip;
        double place;
    } grounds[] = {{"under frame 24", 2, 4}, {"under frame 16", 1, 6}};
    constexpr int kStrips = 5, kPlaces = 10;
    std::vector<fs::path> surveys;
    for (const Ground& g : grounds) {
        json strips = json::array();
        for (int s = 0; s < kStrips; ++s) {
            json shots = json::array();
            for (int place = 0; place < kPlaces; ++place) shots.push_back({place, 100});
            strips.push_back(shots);
        }
        const fs::path plan = dir.file("plan" + std::to_string(surveys.size()) + ".json");
        std::ofstream(plan) << json{{"camera", {{"width", 640}, {"height", 480}, {"focal", 500}}},
                                    {"strips", strips},
                                    {"half_turn", {{"strip", g.strip}, {"place", g.place}, {"radius", 70}}}};
        surveys.push_back(dir.file("ground" + std::to_string(surveys.size())));
        const auto r = testsupport::runProcess(
            {testsupport::kSampleFlightPath, "--survey", "long", "--plan", plan.string(), surveys.back().string()}, "",
            300.0);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    std::vector<Job> jobs;
    std::vector<mapcheck::SurveyComparison> truths;
    for (const fs::path& survey : surveys) {
        truths.push_back(truthOf(survey));
        for (bool live : {false, true})
            jobs.push_back({json::parse(testsupport::readFile(survey / "frames.json")), live});
    }
    const std::vector<MapperRun> runs = mapAll(dir, "turn", jobs);
    const survey::LocalFrame local = localOf(truths[0]);
    for (size_t j = 0; j < jobs.size(); ++j) {
        const size_t g = j / 2;
        const size_t frames = jobs[j].records.size();
        SCOPED_TRACE(std::string(grounds[g].name) + (jobs[j].live ? ", live" : ", file"));
        ASSERT_NO_FATAL_FAILURE(e2e::expectDoneWithTilesets(runs[j]));
        const e2e::FrameAccount account = e2e::expectFramesLeftOutNamed(runs[j], frames);
        const std::set<uint64_t> located = e2e::locatedFrames(runs[j]);
        for (uint64_t id = 0; id < frames; ++id)
            EXPECT_TRUE(located.count(id) || account.named.count(id)) << "frame " << id << " neither located nor named";
        const std::set<uint64_t> named = e2e::namedFrames(runs[j]);
        const std::set<uint64_t> turned = e2e::framesOfLines(runs[j], [](const std::string& line) {
            return line.find(": its recorded heading is ") != std::string::npos;
        });
        const std::map<uint64_t, Pose> poses = posesOf(runs[j].home / "poses.txt");
        const double fromTruth = worstFromTruth(poses, truths[g].truth().description()["shots"], local);
        const e2e::DsmErrors dsm = e2e::dsmErrors(runs[j], truths[g]);
        std::printf("the disc %s, %s: named", grounds[g].name, jobs[j].live ? "live" : "file");
        for (uint64_t id : named) std::printf(" %llu", static_cast<unsigned long long>(id));
        std::printf("; heading turned");
        for (uint64_t id : turned) std::printf(" %llu", static_cast<unsigned long long>(id));
        std::printf("; %zu frames handed on, within %.3f m of their true shots; DSM RMSE %.3f m; %zu frames left out\n",
                    poses.size(), fromTruth, dsm.all.rmse, account.named.size());
        EXPECT_TRUE(named.empty());
        EXPECT_TRUE(turned.empty());
        EXPECT_EQ(poses.size(), frames);
        // The map in place.
        EXPECT_LT(fromTruth, 0.3);
        EXPECT_LT(dsm.all.rmse, 0.3);
    }
}
