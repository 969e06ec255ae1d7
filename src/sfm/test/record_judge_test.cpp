// The judging of recorded positions against the images: the gate itself,
// and a short block flown with RTK records of which some are moved, live
// and from the file: exactly the moved ones are named and located from the
// images, and the frames keep their true poses.
#include "block_flight.h"
#include "pose_errors.h"

#include "fw/log.h"
#include "fw/map.h"
#include "sfm/record_judge.h"
#include "testsupport/captured_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

namespace {

using sfm::recordDeviations;
using sfm::RecordJudge;

TEST(RecordJudge, DeviationsAgainstTheGate) {
    struct Row {
        const char* name;
        cv::Vec3d offset, sigma;
        double imageSigma;
        double deviations;
        bool contradicted;
    };
    const double gate = RecordJudge::kMaxDeviations;
    const std::vector<Row> rows = {
        {"on its record", {0, 0, 0}, {0.02, 0.02, 0.05}, 0.0, 0.0, false},
        {"3 deviations east", {0.06, 0, 0}, {0.02, 0.02, 0.05}, 0.0, 3.0, false},
        {"3 deviations up", {0, 0, 0.15}, {0.02, 0.02, 0.05}, 0.0, 3.0, false},
        {"just within the gate", {0, (gate - 0.01) * 0.02, 0}, {0.02, 0.02, 0.05}, 0.0, gate - 0.01, false},
        {"just beyond the gate", {0, (gate + 0.01) * 0.02, 0}, {0.02, 0.02, 0.05}, 0.0, gate + 0.01, true},
        {"1000 deviations", {20.0, 0, 0}, {0.02, 0.02, 0.05}, 0.0, 1000.0, true},
        // The images' own uncertainty counts with the record's.
        {"beyond the record, within both", {0.3, 0, 0}, {0.03, 0.03, 0.05}, 0.04, 6.0, false},
        {"30 m off a record of metres", {30.0, 0, 0}, {3.0, 3.0, 5.0}, 0.0, 10.0, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const double d = recordDeviations(r.offset, r.sigma, cv::Matx33d::eye() * (r.imageSigma * r.imageSigma));
        EXPECT_NEAR(d, r.deviations, 1e-9 * std::max(1.0, r.deviations));
        EXPECT_EQ(RecordJudge::contradicted(d), r.contradicted);
    }
    // What cannot be weighed is NaN (the record left unjudged), never a
    // number of deviations.
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    cv::Matx33d notDefinite = cv::Matx33d::eye() * 0.01;
    notDefinite(0, 0) = -1.0;
    cv::Matx33d notFinite = cv::Matx33d::eye() * 0.01;
    notFinite(1, 2) = nan;
    struct Unweighable {
        const char* name;
        cv::Vec3d offset, sigma;
        cv::Matx33d image;
    } unweighable[] = {
        {"an offset not finite", {nan, 0, 0}, {1, 1, 1}, cv::Matx33d::zeros()},
        {"no accuracy on either side", {1, 0, 0}, {0, 0, 0}, cv::Matx33d::zeros()},
        {"an image covariance not positive definite", {1, 0, 0}, {0.02, 0.02, 0.05}, notDefinite},
        {"an image covariance not finite", {1, 0, 0}, {0.02, 0.02, 0.05}, notFinite},
        {"an image covariance infinite", {1, 0, 0}, {0.02, 0.02, 0.05}, cv::Matx33d::eye() * inf},
    };
    for (const Unweighable& u : unweighable) {
        SCOPED_TRACE(u.name);
        EXPECT_TRUE(std::isnan(recordDeviations(u.offset, u.sigma, u.image)));
    }
}

// The frames named by the WARNING that drops a record.
std::set<uint64_t> namedFrames(const testsupport::CapturedLog& log) {
    std::set<uint64_t> named;
    for (const std::string& text : log.texts(fw::kWarning)) {
        if (text.find("its GPS position disagrees with its images") == std::string::npos) continue;
        std::istringstream in(text.substr(text.find("Frame ") + 6));
        uint64_t id = 0;
        if (in >> id) named.insert(id);
    }
    return named;
}

// Two strips of eight frames, 20 m apart, 100 m over the ground: RTK
// records, of which frame 1 (before the first records agree) and frame 12
// (mid-strip, on the way back) are moved 30 m north; with gimbal angles in
// the records and without, live and from the file (one test each, so that
// they run side by side).
struct Judged {
    bool gimbal, live;
};

class MovedRecords : public ::testing::TestWithParam<Judged> {};

TEST_P(MovedRecords, AreNamedAndTheFramesPlacedFromTheImages) {
    const bool gimbal = GetParam().gimbal, live = GetParam().live;
    sfm_test::BlockFlight flight(0.15);
    flight.plan(2, 8, 20.0, 60.0, 100.0);
    sfm_test::RecordNoise exact;
    exact.gimbal = gimbal;
    nlohmann::json records;
    std::ifstream(flight.write(exact)) >> records;
    const std::set<uint64_t> moved = {1, 12};
    for (uint64_t i : moved)
        records[i]["gps"]["latitude"] =
            records[i]["gps"]["latitude"].get<double>() + 30.0 / 6378137.0 / synthetic::kDegree;
    const std::string file = flight.dir.file("moved.json");
    std::ofstream(file) << records.dump();

    testsupport::CapturedLog log;
    ImageDataset dataset(file);
    sfm_test::RecordingChain chain;
    {
        auto frontEnd =
            createSfmInstance(live ? R"({"live":true})" : R"({"live":false})", &chain, nullptr, nullptr);
        ASSERT_TRUE(frontEnd);
        sfm_test::track(*frontEnd, dataset);
    }
    EXPECT_EQ(namedFrames(log), moved);
    std::vector<std::shared_ptr<fw::MapFrame>> frames;
    for (const auto& [name, data] : chain.events) {
        if (name == "map_located") std::dynamic_pointer_cast<fw::Map>(data)->getFrames(frames);
        if (name == "frame_located") frames.push_back(std::dynamic_pointer_cast<fw::MapFrame>(data));
    }
    ASSERT_EQ(frames.size(), flight.shots.size());
    double worst = 0.0;
    for (const auto& f : frames)
        worst = std::max(worst, cv::norm(sfm_test::vec(f->getPose().translation) - flight.shots[f->id].C));
    std::cout << (live ? "live" : "file") << (gimbal ? "" : ", no gimbal") << ": poses within " << worst
              << " m of the truth" << std::endl;
    EXPECT_LT(worst, 0.1);
}

INSTANTIATE_TEST_SUITE_P(RecordJudge, MovedRecords,
                         ::testing::Values(Judged{true, false}, Judged{true, true}, Judged{false, false},
                                           Judged{false, true}),
                         [](const ::testing::TestParamInfo<Judged>& info) {
                             return std::string(info.param.live ? "Live" : "File") +
                                    (info.param.gimbal ? "" : "NoGimbal");
                         });

}  // namespace
