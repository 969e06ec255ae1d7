// The front end's reading of a record's accuracies: deviations no receiver
// or gimbal states are answered, never passed on as priors.
#include "sfm/record_priors.h"

#include "dataset/frame_record.h"
#include "dataset/image_dataset.h"
#include "testsupport/captured_log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using sfm::RecordPriors;

constexpr double kDegree = 3.14159265358979323846 / 180.0;

json recordWith(const json& rtk, const json& attitudeStd) {
    return {{"uri", "frame.jpg"},
            {"gps", {{"longitude", 113.9}, {"latitude", 22.5}, {"altitude", 120.0}}},
            {"rtk_std", rtk},
            {"attitude", {{"pitch", -90.0}, {"yaw", 10.0}, {"roll", 0.0}}},
            {"attitude_std", attitudeStd},
            {"calibration", {{"width", 1200}, {"height", 900}, {"fx", 1000}, {"fy", 1000}, {"cx", 600}, {"cy", 450}}}};
}

RecordPriors priorsOf(const json& record) {
    ImageDatasetLive dataset(-1);
    std::shared_ptr<TarnMapperFrame> frame = parseFrameRecord(dataset, record);
    if (!frame) {
        ADD_FAILURE() << "record refused";
        return {};
    }
    return sfm::readRecordPriors(*frame);
}

const json kRtk = {{"longitude", 0.02}, {"latitude", 0.03}, {"altitude", 0.05}};
const json kAttitudeStd = {{"pitch", 1.0}, {"yaw", 2.0}, {"roll", 1.0}};

TEST(RecordPriors, PositionDeviations) {
    struct Case {
        const char* key;
        double value;
        bool position;
        cv::Vec3d sigma;      // metres, when the position is used
        const char* warning;  // part of the one WARNING, or none
    };
    const cv::Vec3d defaults(5.0, 5.0, 10.0);
    const Case cases[] = {
        {"latitude", 0.03, true, {0.02, 0.03, 0.05}, nullptr},
        {"latitude", 0.001, true, {0.02, 0.005, 0.05}, nullptr},
        {"altitude", 10000.0, true, {0.02, 0.03, 10000.0}, nullptr},
        // The longitude's deviation decides whether a position counts (below 10).
        {"longitude", 1e200, false, {}, nullptr},
        {"longitude", 1e5, false, {}, nullptr},
        {"latitude", 1e200, false, {}, "\"rtk_std\" latitude of 1e+200 lies beyond 10000 m"},
        {"latitude", 1e5, false, {}, "\"rtk_std\" latitude of 100000 lies beyond 10000 m"},
        {"altitude", 1e200, false, {}, "\"rtk_std\" altitude of 1e+200 lies beyond 10000 m"},
        {"altitude", 10000.5, false, {}, "\"rtk_std\" altitude of 10000.5 lies beyond 10000 m"},
        // 0 or below: no accuracy stated.
        {"longitude", -3.0, true, defaults, nullptr},
        {"latitude", -3.0, true, defaults, nullptr},
        {"altitude", 0.0, true, defaults, nullptr},
        {"longitude", -0.0, true, defaults, nullptr},
        {"latitude", -0.0, true, defaults, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.key << " " << c.value);
        json rtk = kRtk;
        rtk[c.key] = c.value;
        testsupport::CapturedLog log;
        const RecordPriors p = priorsOf(recordWith(rtk, kAttitudeStd));
        EXPECT_EQ(p.position, c.position);
        for (int k = 0; k < 3 && c.position; ++k) EXPECT_DOUBLE_EQ(p.sigma[k], c.sigma[k]);
        const auto warnings = log.texts(fw::kWarning);
        if (c.warning) {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_NE(warnings[0].find("Frame 0: its " + std::string(c.warning)), std::string::npos) << warnings[0];
            EXPECT_NE(warnings[0].find("its position is not used"), std::string::npos) << warnings[0];
        } else {
            EXPECT_TRUE(warnings.empty());
        }
        // The attitude is read whatever the position's accuracy.
        EXPECT_TRUE(p.attitude);
    }
}

TEST(RecordPriors, AttitudeDeviations) {
    struct Case {
        const char* key;
        double value;
        bool attitude;
        double sigma, tilt;  // degrees, of the prior
        bool warned;         // a WARNING naming the frame and the key
    };
    const Case cases[] = {
        {"yaw", 2.0, true, 2.0, 1.0, false},
        // Above a half turn: a half turn; pitch and roll keep their own.
        {"yaw", 1e200, true, 180.0, 1.0, false},
        {"yaw", 200.0, true, 180.0, 1.0, false},
        {"roll", 1e200, true, 180.0, 180.0, false},
        {"pitch", 200.0, true, 180.0, 180.0, false},
        // Below 0: not given (5 degrees).
        {"yaw", -3.0, true, 5.0, 1.0, true},
        {"roll", -3.0, true, 5.0, 5.0, true},
        {"pitch", -3.0, true, 5.0, 5.0, true},
        // 0 for yaw or roll: as tight as stated, down to the floor.
        {"yaw", 0.0, true, 1.0, 1.0, false},
        {"roll", -0.0, true, 2.0, 1.0, false},
        // A pitch deviation of exactly 0 turns the attitude off.
        {"pitch", 0.0, false, 0.0, 0.0, false},
        {"pitch", -0.0, false, 0.0, 0.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.key << " " << c.value);
        json attitudeStd = kAttitudeStd;
        attitudeStd[c.key] = c.value;
        testsupport::CapturedLog log;
        const RecordPriors p = priorsOf(recordWith(kRtk, attitudeStd));
        ASSERT_EQ(p.attitude, c.attitude);
        EXPECT_TRUE(p.position);
        if (c.attitude) {
            EXPECT_NEAR(p.attitudeSigma, c.sigma * kDegree, 1e-12);
            EXPECT_NEAR(p.tiltSigma, c.tilt * kDegree, 1e-12);
            EXPECT_TRUE(std::isfinite(p.attitudeSigma * p.attitudeSigma));
        }
        const auto warnings = log.texts(fw::kWarning);
        if (c.warned) {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_NE(warnings[0].find("Frame 0: its \"attitude_std\" " + std::string(c.key) + " of -3 is below 0"),
                      std::string::npos)
                << warnings[0];
        } else {
            EXPECT_TRUE(warnings.empty());
        }
    }
    // -1 on every key is no accuracy at all, not the tightest.
    testsupport::CapturedLog log;
    const RecordPriors p = priorsOf(recordWith(kRtk, {{"pitch", -1.0}, {"yaw", -1.0}, {"roll", -1.0}}));
    ASSERT_TRUE(p.attitude);
    EXPECT_NEAR(p.attitudeSigma, 5.0 * kDegree, 1e-12);
    EXPECT_NEAR(p.tiltSigma, 5.0 * kDegree, 1e-12);
    EXPECT_EQ(log.texts(fw::kWarning).size(), 3u);
}

TEST(RecordPriors, TheFloorOfTheAttitude) {
    const RecordPriors p = priorsOf(recordWith(kRtk, {{"pitch", 0.001}, {"yaw", 0.0}, {"roll", 0.0}}));
    ASSERT_TRUE(p.attitude);
    EXPECT_DOUBLE_EQ(p.attitudeSigma, RecordPriors::kMinAttitudeSigma);
    EXPECT_DOUBLE_EQ(p.tiltSigma, RecordPriors::kMinAttitudeSigma);
}

}  // namespace
