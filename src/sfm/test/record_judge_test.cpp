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
    // turnedAt: the frame whose record's heading is turned half round.
    JudgedLine(bool firm, const std::map<int, cv::Vec3d>& moves, int frames = 8,
               RecordJudge::Patience patience = RecordJudge::kLive, int turnedAt = -1)
        : kFrames(frames), patience_(patience) {
        camera_.push_back(sfm::BlockCamera::fromParameters({640, 480, kFocal, kFocal, 320, 240, 0, 0, 0, 0, 0}, false));
        rotation_ = cv::Matx33d(1, 0, 0, 0, -1, 0, 0, 0, -1);  // east right, north up the picture
        std::mt19937 rng(11);
        std::uniform_real_distribution<double> jitter(-0.7, 0.7);
        for (double x = -80; x <= 30 * frames + 80; x += 2.0)
            for (double y = -70; y <= 70; y += 2.0)
                points_.emplace_back(x + jitter(rng), y + jitter(rng), 3.0 * std::sin(x / 23.0) * std::cos(y / 17.0));
        // Every point its own look.
        std::uniform_real_distribution<float> look(0.0f, 1.0f);
        std::vector<cv::Mat> looks;
        for (size_t p = 0; p < points_.size(); ++p) {
            looks.push_back(cv::Mat(1, 32, CV_32F));
            for (int d = 0; d < 32; ++d) looks.back().at<float>(d) = look(rng);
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
        turnedAt_ = turnedAt;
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
            const auto b = keyPoint_[static_cast<size_t>(k)].find(p);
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
        in.rotation = index == turnedAt_ ? cv::Matx33d(-1, 0, 0, 0, -1, 0, 0, 0, 1) * rotation_ : rotation_;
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
    int turnedAt_ = -1;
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

// A frame whose recorded heading is half a turn off (a gimbal heading on a
// strip flown backwards): the resection places it as any other, every
// record kept.
TEST(RecordJudge, ARecordTurnedHalfRoundIsPlacedAsAnyOther) {
    using Kind = RecordJudge::Verdict::Kind;
    constexpr int kTurned = 3;
    JudgedLine line(true, {}, 8, RecordJudge::kLive, kTurned);
    const std::map<int, RecordJudge::Verdict> verdicts = line.judge();
    ASSERT_EQ(verdicts.size(), static_cast<size_t>(line.kFrames));
    for (const auto& [k, v] : verdicts) {
        SCOPED_TRACE("frame " + std::to_string(k));
        EXPECT_EQ(v.kind, Kind::Kept);
        EXPECT_TRUE(v.placed);
        EXPECT_LT(cv::norm(v.centre - line.centre(k)), 0.3);
    }
}

// Records moved alike at take-off start a chain of their own; the right
// records after them outvote them once they are more: live, within the
// frames that may wait, and from a file however many were moved. Moves of a
// few metres (a tenth of the step and more) are named alike: they leave the
// chain at once, not step by step as a chain that bends.
TEST(RecordJudge, RecordsMovedAlikeAtTakeOffAreOutvoted) {
    using Kind = RecordJudge::Verdict::Kind;
    const cv::Vec3d north(0, 1, 0), east(1, 0, 0), west(-1, 0, 0), up(0, 0, 1);
    struct Row {
        const char* name;
        int moved;
        double metres;
        RecordJudge::Patience patience;
        int frames;
        double within;  // of the true centre (m): the first frames lie far from the records that place them
        cv::Vec3d towards;
    } rows[] = {
        {"three 300 m north, live", 3, 300.0, RecordJudge::kLive, 8, 0.3, north},
        {"three 20 m north, live", 3, 20.0, RecordJudge::kLive, 8, 0.3, north},
        {"five 20 m north, from a file", 5, 20.0, RecordJudge::kFile, 12, 0.3, north},
        {"eleven 300 m north, from a file", 11, 300.0, RecordJudge::kFile, 24, 1.0, north},
        {"none, live", 0, 0.0, RecordJudge::kLive, 8, 0.3, north},
        {"three 10 m west, live", 3, 10.0, RecordJudge::kLive, 8, 0.3, west},
        {"three 10 m west, from a file", 3, 10.0, RecordJudge::kFile, 12, 0.3, west},
        {"three 5 m east, live", 3, 5.0, RecordJudge::kLive, 8, 0.3, east},
        {"three 5 m east, from a file", 3, 5.0, RecordJudge::kFile, 12, 0.3, east},
        {"three 5 m north, live", 3, 5.0, RecordJudge::kLive, 8, 0.3, north},
        {"three 5 m up, from a file", 3, 5.0, RecordJudge::kFile, 12, 0.3, up},
        {"two 5 m west, live", 2, 5.0, RecordJudge::kLive, 8, 0.3, west},
        {"two 5 m west, from a file", 2, 5.0, RecordJudge::kFile, 12, 0.3, west},
        {"three 2 m north, live", 3, 2.0, RecordJudge::kLive, 8, 0.3, north},
        {"three 2 m east, from a file", 3, 2.0, RecordJudge::kFile, 12, 0.3, east},
        {"two 5 m north, from a file", 2, 5.0, RecordJudge::kFile, 12, 0.3, north},
        {"two 5 m north, live", 2, 5.0, RecordJudge::kLive, 8, 0.3, north},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::map<int, cv::Vec3d> moves;
        for (int k = 0; k < r.moved; ++k) moves[k] = r.towards * r.metres;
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
// ground (24 m apart, strips 51.2 m apart, 100 m up), the ground:
// - with a disc that looks the same turned half round the point under frame
//   12 (mid-strip on the middle strip), within 70 m of it, wider than that
//   frame's view: its pairs may match it turned, and so may those of the
//   frames beside it;
// - repeating every 72 m east and 54 m north (a little over half the
//   view): pairs match a repeat away, hold frames 72 m apart together, or
//   match not at all on the images alone.
// The records are right, live and from the file: none is named, no heading
// is turned, pairs that the images alone match as a twin of the view are
// matched where the records place the frames, and every frame keeps its
// true pose.
struct AlikeGround {
    const char* name;
    double disc;       // radius of the disc under frame 12; 0 for none
    cv::Vec2d repeat;  // periods, east and north; 0 for none
    bool live;
};

std::ostream& operator<<(std::ostream& out, const AlikeGround& g) {
    return out << g.name << (g.live ? ", live" : ", file");
}

class AlikeGrounds : public ::testing::TestWithParam<AlikeGround> {};

TEST_P(AlikeGrounds, TurnNoHeadingAndNameNoRecord) {
    const AlikeGround& g = GetParam();
    sfm_test::BlockFlight flight;
    flight.plan(3, 8, 24.0, 51.2, 100.0);
    // East, north and up at the scene's origin, the ground's frame.
    const cv::Matx33d toLocal(flight.scene.east[0], flight.scene.east[1], flight.scene.east[2], flight.scene.north[0],
                              flight.scene.north[1], flight.scene.north[2], flight.scene.up()[0], flight.scene.up()[1],
                              flight.scene.up()[2]);
    survey::TexturedGround ground(0.0, 20241208);
    const cv::Vec3d under = toLocal * (flight.shots[12].C - flight.scene.origin);
    if (g.disc > 0.0) ground.setHalfTurn({under[0], under[1]}, g.disc);
    ground.setRepeat(g.repeat);
    flight.render = [&](const synthetic::Shot& s) {
        return ground.render(flight.K, toLocal * s.R, toLocal * (s.C - flight.scene.origin), flight.size);
    };
    const std::string file = flight.write(sfm_test::RecordNoise());

    testsupport::CapturedLog log;
    const std::vector<std::shared_ptr<fw::MapFrame>> frames = located(file, g.live);
    EXPECT_TRUE(namedFrames(log).empty());
    for (const std::string& text : log.texts(fw::kWarning))
        EXPECT_EQ(text.find("recorded heading"), std::string::npos) << text;
    // The ground matched as a twin, and those pairs matched again.
    size_t again = 0;
    for (const std::string& text : log.texts(fw::kInfo))
        again += text.find("the pair is matched where the records place the frames") != std::string::npos;
    EXPECT_GT(again, 0u);
    ASSERT_EQ(frames.size(), flight.shots.size());
    const double worst = worstFromTruth(frames, flight);
    std::cout << g.name << (g.live ? ", live" : ", file") << ": " << again
              << " pairs matched where the records place the frames, poses within " << worst << " m of the truth"
              << std::endl;
    EXPECT_LT(worst, 0.1);
}

std::string alikeGroundName(const ::testing::TestParamInfo<AlikeGround>& info) {
    static const char* names[] = {"DiscFile", "DiscLive", "Repeat72File", "Repeat72Live"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(RecordJudge, AlikeGrounds,
                         ::testing::Values(AlikeGround{"a disc alike turned", 70.0, {0, 0}, false},
                                           AlikeGround{"a disc alike turned", 70.0, {0, 0}, true},
                                           AlikeGround{"repeating every 72 m", 0.0, {72, 54}, false},
                                           AlikeGround{"repeating every 72 m", 0.0, {72, 54}, true}),
                         alikeGroundName);

}  // namespace
