// The front end's configuration, the driver createSfmInstance picks, what
// it hands on and what it says of the records' deviations below 0.
#include "front_end_fixture.h"
#include "sfm/batch_front_end.h"
#include "sfm/live_front_end.h"

#include <algorithm>
#include <limits>
#include <vector>

using namespace front_end_test;

TEST(FrontEnd, ConfigurationMustBeAnObject) {
    RecordingChain chain;
    EXPECT_FALSE(createSfmInstance("not json", &chain, nullptr, nullptr));
    EXPECT_FALSE(createSfmInstance("[1]", &chain, nullptr, nullptr));
    EXPECT_TRUE(createSfmInstance("{}", &chain, nullptr, nullptr));
}

TEST(FrontEnd, LiveChoosesTheDriver) {
    RecordingChain chain;
    for (const char* config : {"{}", R"({"live":false})", R"({"live":"yes"})"}) {
        SCOPED_TRACE(config);
        auto frontEnd = createSfmInstance(config, &chain, nullptr, nullptr);
        EXPECT_TRUE(std::dynamic_pointer_cast<sfm::BatchFrontEnd>(frontEnd));
    }
    EXPECT_TRUE(std::dynamic_pointer_cast<sfm::LiveFrontEnd>(createSfmInstance(R"({"live":true})", &chain, nullptr, nullptr)));
}

// Two jobs in one program, live and from a file: each names a record's
// deviation below 0 at its first frame and counts the frames at its end,
// when the front end goes; the second job as the first.
TEST(FrontEnd, DeviationsBelowZeroAreNamedOncePerJob) {
    const std::string named = "Frame 0: its \"attitude_std\" yaw of -1 is below 0";
    const std::string counted = "The \"attitude_std\" yaw was below 0 on 3 frames in all; frame 0 was the first.";
    for (const char* config : {R"({"live":true})", R"({"live":false})", R"({"live":true})"}) {
        SCOPED_TRACE(config);
        RecordingChain chain;
        testsupport::CapturedLog log;
        ImageDatasetLive dataset(3);
        for (int i = 0; i < 3; ++i) {
            const nlohmann::json record = {
                {"uri", "no-image-" + std::to_string(i) + ".png"},
                {"gps", {{"longitude", 113.9 + i * 1e-4}, {"latitude", 22.5}, {"altitude", 120.0}}},
                {"attitude", {{"pitch", -90.0}, {"yaw", 0.0}, {"roll", 0.0}}},
                {"attitude_std", {{"pitch", 1.0}, {"yaw", -1.0}, {"roll", 1.0}}},
                {"calibration",
                 {{"width", 1200}, {"height", 900}, {"fx", 1000}, {"fy", 1000}, {"cx", 600}, {"cy", 450}}}};
            ASSERT_TRUE(dataset.pushFrame(record.dump()));
        }
        ASSERT_TRUE(dataset.pushFrame(""));
        std::shared_ptr<fw::SLAM> frontEnd = createSfmInstance(config, &chain, nullptr, nullptr);
        ASSERT_TRUE(frontEnd);
        track(*frontEnd, dataset);
        EXPECT_EQ(log.count(named, fw::kWarning), 1u);
        EXPECT_EQ(log.count(counted), 0u);  // not before the job's end
        frontEnd.reset();
        EXPECT_EQ(log.count(named, fw::kWarning), 1u);
        EXPECT_EQ(log.count(counted, fw::kWarning), 1u);
    }
}

namespace {

// The core's hand-on, for a frame whose pose the test sets.
class HandOnProbe : public sfm::BatchFrontEnd {
public:
    using BatchFrontEnd::BatchFrontEnd;
    std::shared_ptr<fw::MapFrame> handOnWith(const cv::Vec3d& rotation, const cv::Vec3d& centre) {
        if (cameras_.empty()) cameras_.push_back(sfm::BlockCamera::fromParameters({1200, 900, 1000, 1000, 600, 450}, false));
        Frame f;
        f.id = 7;
        f.matched = true;
        f.block.rotation = rotation;
        f.block.centre = centre;
        return handOn(f);
    }
    // A frame at the origin looking along the world's z, handing on one
    // triangulated track for each depth, seen by a second frame too, their
    // keypoints 5 pixels apart along a row.
    std::shared_ptr<fw::MapFrame> handOnTracksAt(const std::vector<double>& depths) {
        if (cameras_.empty())
            cameras_.push_back(sfm::BlockCamera::fromParameters({1200, 900, 1000, 1000, 600, 450}, false));
        frames_.clear();
        tracks_ = sfm::FeatureTracks();
        for (int index : {0, 1}) {
            frames_[index] = std::make_unique<Frame>();
            frames_[index]->index = index;
            frames_[index]->id = 7 + static_cast<uint64_t>(index);
            frames_[index]->matched = true;
        }
        Frame& f = *frames_[0];
        for (size_t k = 0; k < depths.size(); ++k) {
            const int keyPoint = static_cast<int>(k);
            f.features.pixels.emplace_back(100.0f + 5.0f * static_cast<float>(k), 100.0f);
            f.features.sizes.push_back(2.0f);
            tracks_.join(0, keyPoint, 1, keyPoint);
            sfm::FeatureTrack* track = tracks_.find(tracks_.trackOf(0, keyPoint));
            track->point = cv::Vec3d(0.05 * static_cast<double>(k), 0.0, depths[k]);
            track->triangulated = true;
        }
        return handOn(f);
    }
};

}  // namespace

// A frame whose adjusted pose is not a number is not handed on, and says so.
TEST(FrontEnd, NoPoseThatIsNotFiniteIsHandedOn) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Case {
        cv::Vec3d rotation, centre;
        bool handedOn;
    };
    const Case cases[] = {
        {{0, 0, 0}, {1, 2, 100}, true},
        {{0, 0, 0}, {nan, 2, 100}, false},
        {{0, 0, 0}, {1, 2, inf}, false},
        {{nan, 0, 0}, {1, 2, 100}, false},
    };
    RecordingChain chain;
    sfm::FrontEndSettings settings;
    HandOnProbe probe(settings, &chain);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rotation << " " << c.centre);
        testsupport::CapturedLog log;
        const std::shared_ptr<fw::MapFrame> out = probe.handOnWith(c.rotation, c.centre);
        EXPECT_EQ(out != nullptr, c.handedOn);
        EXPECT_EQ(log.count("Frame 7 is not located: its adjusted pose is not finite.", fw::kError), c.handedOn ? 0u : 1u);
    }
}

// A track at an infinite depth (a point triangulated from parallel rays) is
// not handed on: every depth compares as within any tolerance of infinity,
// so its neighbours would back it. Those at a finite depth are.
TEST(FrontEnd, NoPointAtAnInfiniteDepthIsHandedOn) {
    const double inf = std::numeric_limits<double>::infinity();
    RecordingChain chain;
    sfm::FrontEndSettings settings;
    HandOnProbe probe(settings, &chain);
    for (const std::vector<double>& depths :
         {std::vector<double>{10.0, 10.0, 10.0, 10.0}, std::vector<double>{10.0, 10.0, inf, 10.0}}) {
        const std::shared_ptr<fw::MapFrame> out = probe.handOnTracksAt(depths);
        ASSERT_TRUE(out);
        const size_t finite = static_cast<size_t>(std::count(depths.begin(), depths.end(), 10.0));
        EXPECT_EQ(out->keyPointCount(), finite);
        fw::ObservationMap observations;
        out->copyObservations(observations);
        EXPECT_EQ(observations.size(), finite);
        for (const auto& [pointId, index] : observations) {
            pt::Point2d inverse;
            ASSERT_TRUE(out->getKeyPointInverseDepth(static_cast<int>(index), inverse));
            EXPECT_NEAR(inverse.x, 0.1, 1e-9) << "point " << pointId;
        }
    }
}
