// The judging of recorded positions against the images: the gate itself,
// and a short block flown with RTK records of which some are moved, live
// and from the file: exactly the moved ones are named and located from the
// images, and the frames keep their true poses.
#include "block_flight.h"
#include "pose_errors.h"

#include "fw/log.h"
#include "fw/map.h"
#include "sfm/record_judge.h"
#include "survey/textured_ground.h"
#include "testsupport/captured_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <map>
#include <random>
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

// A line of frames 30 m apart, 100 m over gently rolling ground, looking
// straight down, driven through RecordJudge::add by hand: each frame's pairs
// with the two before it joined into the tracks before it comes. Frame
// kLoose is matched with the frames before it only on a patch at the edge
// of its view, so that its resection is too loose to place other frames;
// the frame after it shares points with it and with the frame before it
// alone, so that it can be resected only where frame kLoose is placed.
class JudgedLine {
public:
    static constexpr int kLoose = 6;
    static constexpr double kFocal = 500.0, kNoisePixels = 0.3;

    // firm: frame kLoose matched with the frames before it on everything
    // they share, as any other frame. moves: records moved (metres), by frame.
    // Half turns: where frame halfTurn.first's record says (its record's
    // heading turned half round), or (halfTurn.second) the ground that looks
    // the same turned half round the point under it, within 85 m (more than
    // its view), its pairs matched turned there.
    JudgedLine(bool firm, const std::map<int, cv::Vec3d>& moves, int frames = 8,
               RecordJudge::Patience patience = RecordJudge::kLive, std::pair<int, bool> halfTurn = {-1, false})
        : kFrames(frames), patience_(patience) {
        camera_.push_back(sfm::BlockCamera::fromParameters({640, 480, kFocal, kFocal, 320, 240, 0, 0, 0, 0, 0}, false));
        rotation_ = cv::Matx33d(1, 0, 0, 0, -1, 0, 0, 0, -1);  // east right, north up the picture
        std::mt19937 rng(11);
        std::uniform_real_distribution<double> jitter(-0.7, 0.7);
        const cv::Vec3d under(30.0 * halfTurn.first, 0.0, 0.0);
        auto turned = [&](const cv::Vec3d& p) {
            const double x = p[0] - under[0], y = p[1] - under[1];
            return halfTurn.second && x * x + y * y < 85.0 * 85.0;
        };
        for (double x = -80; x <= 30 * frames + 80; x += 2.0)
            for (double y = -70; y <= 70; y += 2.0) {
                const cv::Vec3d p(x + jitter(rng), y + jitter(rng), 3.0 * std::sin(x / 23.0) * std::cos(y / 17.0));
                if (!turned(p) || p[1] > under[1]) points_.push_back(p);
            }
        // Every point its own look; the turned ground's twins alike.
        std::uniform_real_distribution<float> look(0.0f, 1.0f);
        std::vector<cv::Mat> looks;
        for (size_t p = 0; p < points_.size(); ++p) {
            looks.push_back(cv::Mat(1, 32, CV_32F));
            for (int d = 0; d < 32; ++d) looks.back().at<float>(d) = look(rng);
        }
        for (size_t p = 0, n = points_.size(); p < n; ++p) {
            if (!turned(points_[p])) continue;
            twin_[p] = points_.size();
            twin_[points_.size()] = p;
            points_.emplace_back(2.0 * under[0] - points_[p][0], 2.0 * under[1] - points_[p][1], points_[p][2]);
            const cv::Mat same = looks[p].clone();
            looks.push_back(same);
        }
        std::normal_distribution<double> noise(0.0, kNoisePixels);
        features_.resize(kFrames);
        keyPoint_.resize(kFrames);
        for (int k = 0; k < kFrames; ++k) {
            centres_.emplace_back(30.0 * k, 0.0, 100.0);
            for (size_t p = 0; p < points_.size(); ++p) {
                const cv::Vec3d c = rotation_ * (points_[p] - centres_[k]);
                const cv::Point2f pixel(float(kFocal * c[0] / c[2] + 320 + noise(rng)),
                                        float(kFocal * c[1] / c[2] + 240 + noise(rng)));
                if (pixel.x < 0 || pixel.x >= 640 || pixel.y < 0 || pixel.y >= 480) continue;
                keyPoint_[k][p] = static_cast<int>(features_[k].pixels.size());
                features_[k].pixels.push_back(pixel);
                features_[k].rays.emplace_back((pixel.x - 320) / kFocal, (pixel.y - 240) / kFocal);
                features_[k].sizes.push_back(2.0f);
                features_[k].descriptors.push_back(looks[p]);
            }
            features_[k].imageSize = cv::Size(640, 480);
        }
        turnedAt_ = halfTurn.first;
        recordTurned_ = !halfTurn.second;
        records_ = centres_;
        for (const auto& [k, move] : moves) records_[static_cast<size_t>(k)] += move;
        firm_ = firm;
    }

    // Every frame in flight order, then the end: the verdicts by frame.
    std::map<int, RecordJudge::Verdict> judge() {
        RecordJudge judge(tracks_, pairs_, camera_, [this](int index) { return input(index); }, patience_);
        std::map<int, RecordJudge::Verdict> out;
        for (int k = 0; k < kFrames; ++k) {
            for (int j = std::max(0, k - 2); j < k; ++j) join(j, k);
            for (const RecordJudge::Verdict& v : judge.add(k)) out[v.index] = v;
        }
        for (const RecordJudge::Verdict& v : judge.finish()) out[v.index] = v;
        return out;
    }

    cv::Vec3d centre(int k) const { return centres_[static_cast<size_t>(k)]; }

    const int kFrames;

private:
    // Frame kLoose meets the frames before it on the patch alone (west of
    // x = 140, seen by the two before it, not by the one after it); the
    // frame after it meets it, and the frame before it only where no
    // earlier frame sees (east of x = 186).
    bool joined(int j, int k, const cv::Vec3d& point) const {
        if (k == kLoose) return firm_ || (point[0] < 140.0 && std::abs(point[1]) < 25.0);
        if (k == kLoose + 1) return j == kLoose || point[0] > 186.0;
        return true;
    }

    void join(int j, int k) {
        sfm::PairMatch m;
        for (const auto& [p, a] : keyPoint_[static_cast<size_t>(j)]) {
            // The turned ground's pairs with the frame over its middle match turned.
            const auto twin = twin_.find(p);
            const size_t q = (j == turnedAt_ || k == turnedAt_) && twin != twin_.end() ? twin->second : p;
            const auto b = keyPoint_[static_cast<size_t>(k)].find(q);
            if (b == keyPoint_[static_cast<size_t>(k)].end() || !joined(j, k, points_[p])) continue;
            m.inliers.emplace_back(a, b->second);
            tracks_.join(j, a, k, b->second);
        }
        if (m.inliers.size() >= 30) pairs_[{j, k}] = m;
    }

    RecordJudge::Input input(int index) const {
        RecordJudge::Input in;
        in.index = index;
        in.hasRecord = true;
        in.record = records_[static_cast<size_t>(index)];
        in.sigma = cv::Vec3d(0.02, 0.02, 0.05);
        in.rotation = index == turnedAt_ && recordTurned_ ? cv::Matx33d(-1, 0, 0, 0, -1, 0, 0, 0, 1) * rotation_
                                                          : rotation_;
        in.tiltSigma = 0.5 * CV_PI / 180.0;
        in.features = &features_[static_cast<size_t>(index)];
        return in;
    }

    std::vector<sfm::BlockCamera> camera_;
    cv::Matx33d rotation_;
    std::vector<cv::Vec3d> points_, centres_, records_;
    std::vector<sfm::ImageFeatures> features_;
    std::vector<std::map<size_t, int>> keyPoint_;  // point -> keypoint, by frame
    sfm::FeatureTracks tracks_;
    std::map<std::pair<int, int>, sfm::PairMatch> pairs_;
    bool firm_ = false;
    RecordJudge::Patience patience_;
    std::map<size_t, size_t> twin_;  // the points of the turned ground, each with its twin
    int turnedAt_ = -1;
    bool recordTurned_ = false;
};

// A frame whose resection is too loose to place the chain still has its
// record judged on it: moved 300 m it is dropped, right it is kept; the
// frame after it, which only it could place, is not resected on it.
TEST(RecordJudge, ALooseResectionJudgesItsRecordAndPlacesNothing) {
    using Kind = RecordJudge::Verdict::Kind;
    struct Row {
        const char* name;
        bool firm;
        cv::Vec3d move;
        Kind loose, after;
    } rows[] = {
        {"loose, its record moved 300 m", false, {0, 300, 0}, Kind::Dropped, Kind::Unjudged},
        {"loose, its record right", false, {0, 0, 0}, Kind::Kept, Kind::Unjudged},
        {"firm, its record moved 300 m", true, {0, 300, 0}, Kind::Dropped, Kind::Kept},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        JudgedLine line(r.firm, {{JudgedLine::kLoose, r.move}});
        const std::map<int, RecordJudge::Verdict> verdicts = line.judge();
        ASSERT_EQ(verdicts.size(), static_cast<size_t>(line.kFrames));
        for (int k = 0; k < JudgedLine::kLoose; ++k) EXPECT_EQ(verdicts.at(k).kind, Kind::Kept) << "frame " << k;
        const RecordJudge::Verdict& loose = verdicts.at(JudgedLine::kLoose);
        const RecordJudge::Verdict& after = verdicts.at(JudgedLine::kLoose + 1);
        EXPECT_EQ(loose.kind, r.loose);
        // Located from its images: near its true place, whatever its record.
        EXPECT_TRUE(loose.placed);
        EXPECT_LT(cv::norm(loose.centre - line.centre(JudgedLine::kLoose)), 5.0);
        EXPECT_EQ(after.kind, r.after);
        if (r.after == Kind::Unjudged) {
            ASSERT_NE(after.reason, nullptr);
            EXPECT_NE(std::string(after.reason).find("too few points"), std::string::npos) << after.reason;
        }
    }
}

// A frame resected half a turn from its recorded heading: where its view
// looks the same turned half round (its pairs matched turned), the record
// fits the images as well, and the resection places nothing: the record is
// taken unjudged and the frames after it are placed from those before it,
// every record kept. Where the record alone is turned (a gimbal heading
// half a turn off), the resection places the frame as any other.
TEST(RecordJudge, AResectionTurnedHalfRoundAsItsViewAllowsPlacesNothing) {
    using Kind = RecordJudge::Verdict::Kind;
    constexpr int kTurned = 3;
    for (const bool ground : {true, false}) {
        SCOPED_TRACE(ground ? "the ground looks the same turned half round" : "the record is turned half round");
        JudgedLine line(true, {}, 8, RecordJudge::kLive, {kTurned, ground});
        const std::map<int, RecordJudge::Verdict> verdicts = line.judge();
        ASSERT_EQ(verdicts.size(), static_cast<size_t>(line.kFrames));
        for (const auto& [k, v] : verdicts) {
            SCOPED_TRACE("frame " + std::to_string(k));
            if (k == kTurned && ground) {
                EXPECT_EQ(v.kind, Kind::Unjudged);
                EXPECT_FALSE(v.placed);
                ASSERT_NE(v.reason, nullptr);
                EXPECT_NE(std::string(v.reason).find("turned half round"), std::string::npos) << v.reason;
                continue;
            }
            EXPECT_EQ(v.kind, Kind::Kept);
            EXPECT_TRUE(v.placed);
            EXPECT_LT(cv::norm(v.centre - line.centre(k)), 0.3);
        }
    }
}

// Records moved alike at take-off start a chain of their own; the right
// records after them outvote them once they are more: live, within the
// frames that may wait, and from a file however many were moved.
TEST(RecordJudge, RecordsMovedAlikeAtTakeOffAreOutvoted) {
    using Kind = RecordJudge::Verdict::Kind;
    struct Row {
        const char* name;
        int moved;
        double metres;
        RecordJudge::Patience patience;
        int frames;
        double within;  // of the true centre (m): the first frames lie far from the records that place them
    } rows[] = {
        {"three 300 m north, live", 3, 300.0, RecordJudge::kLive, 8, 0.3},
        {"three 20 m north, live", 3, 20.0, RecordJudge::kLive, 8, 0.3},
        {"five 20 m north, from a file", 5, 20.0, RecordJudge::kFile, 12, 0.3},
        {"eleven 300 m north, from a file", 11, 300.0, RecordJudge::kFile, 24, 1.0},
        {"none, live", 0, 0.0, RecordJudge::kLive, 8, 0.3},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::map<int, cv::Vec3d> moves;
        for (int k = 0; k < r.moved; ++k) moves[k] = cv::Vec3d(0, r.metres, 0);
        JudgedLine line(true, moves, r.frames, r.patience);
        const std::map<int, RecordJudge::Verdict> verdicts = line.judge();
        ASSERT_EQ(verdicts.size(), static_cast<size_t>(r.frames));
        for (const auto& [k, v] : verdicts) {
            EXPECT_EQ(v.kind, k < r.moved ? Kind::Dropped : Kind::Kept) << "frame " << k;
            EXPECT_TRUE(v.placed) << "frame " << k;
            EXPECT_LT(cv::norm(v.centre - line.centre(k)), r.within) << "frame " << k;
        }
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

// The frames the front end hands on for a dataset file, live or from the file.
std::vector<std::shared_ptr<fw::MapFrame>> located(const std::string& file, bool live) {
    return sfm_test::locatedFrames(file, live ? R"({"live":true})" : R"({"live":false})");
}

// The worst distance (metres) of the frames from their true shots.
double worstFromTruth(const std::vector<std::shared_ptr<fw::MapFrame>>& frames, const sfm_test::BlockFlight& flight) {
    double worst = 0.0;
    for (const auto& f : frames)
        worst = std::max(worst, cv::norm(sfm_test::vec(f->getPose().translation) - flight.shots[f->id].C));
    return worst;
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
    const std::vector<std::shared_ptr<fw::MapFrame>> frames = located(file, live);
    EXPECT_EQ(namedFrames(log), moved);
    ASSERT_EQ(frames.size(), flight.shots.size());
    const double worst = worstFromTruth(frames, flight);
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

// Three strips of eight frames over the long sample survey's textured
// ground, with a disc that looks the same turned half round the point under
// frame 12 (mid-strip on the middle strip), within 70 m of it, wider than
// that frame's view: its pairs may match it turned, and so may those of the
// frames beside it. The records are right, live and from the file: none is
// named, no heading is turned, and every frame keeps its true pose.
class HalfTurnGround : public ::testing::TestWithParam<bool> {};

TEST_P(HalfTurnGround, TurnsNoHeadingAndNamesNoRecord) {
    const bool live = GetParam();
    sfm_test::BlockFlight flight;
    flight.plan(3, 8, 24.0, 51.2, 100.0);
    // East, north and up at the scene's origin, the ground's frame.
    const cv::Matx33d toLocal(flight.scene.east[0], flight.scene.east[1], flight.scene.east[2], flight.scene.north[0],
                              flight.scene.north[1], flight.scene.north[2], flight.scene.up()[0], flight.scene.up()[1],
                              flight.scene.up()[2]);
    survey::TexturedGround ground(0.0, 20241208);
    const cv::Vec3d under = toLocal * (flight.shots[12].C - flight.scene.origin);
    ground.setHalfTurn({under[0], under[1]}, 70.0);
    flight.render = [&](const synthetic::Shot& s) {
        return ground.render(flight.K, toLocal * s.R, toLocal * (s.C - flight.scene.origin), flight.size);
    };
    const std::string file = flight.write(sfm_test::RecordNoise());

    testsupport::CapturedLog log;
    const std::vector<std::shared_ptr<fw::MapFrame>> frames = located(file, live);
    EXPECT_TRUE(namedFrames(log).empty());
    for (const std::string& text : log.texts(fw::kWarning))
        EXPECT_EQ(text.find("recorded heading"), std::string::npos) << text;
    // The ground matched turned, and those pairs left out.
    size_t leftOut = 0;
    for (const std::string& text : log.texts(fw::kInfo))
        leftOut += text.find("the pair is not used") != std::string::npos;
    EXPECT_GT(leftOut, 0u);
    ASSERT_EQ(frames.size(), flight.shots.size());
    const double worst = worstFromTruth(frames, flight);
    std::cout << (live ? "live" : "file") << ": " << leftOut << " pairs left out, poses within " << worst
              << " m of the truth" << std::endl;
    EXPECT_LT(worst, 0.1);
}

INSTANTIATE_TEST_SUITE_P(RecordJudge, HalfTurnGround, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Live" : "File"; });

}  // namespace
