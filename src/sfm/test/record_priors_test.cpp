// The front end's reading of a record's accuracies: deviations no receiver
// or gimbal states are answered, never passed on as priors; those below 0
// are named once for each key in a job and counted at its end.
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

// The priors of the record, read as the dataset's next frame in the reader's job.
RecordPriors priorsOf(ImageDatasetLive& dataset, sfm::RecordPriorsReader& job, const json& record) {
    std::shared_ptr<TarnMapperFrame> frame = parseFrameRecord(dataset, record);
    if (!frame) {
        ADD_FAILURE() << "record refused";
        return {};
    }
    return job.read(*frame);
}

// The priors of the record as frame 0 of a job of its own.
RecordPriors priorsOf(const json& record) {
    ImageDatasetLive dataset(-1);
    sfm::RecordPriorsReader job;
    return priorsOf(dataset, job, record);
}

const json kRtk = {{"longitude", 0.02}, {"latitude", 0.03}, {"altitude", 0.05}};
const json kAttitudeStd = {{"pitch", 1.0}, {"yaw", 2.0}, {"roll", 1.0}};

TEST(RecordPriors, PositionDeviations) {
    struct Case {
        const char* key;
        double value;
        bool position;
        cv::Vec3d sigma;      // metres, when the position is used
        const char* warning;  // the one WARNING after "Frame 0: its ", or none
    };
    const cv::Vec3d defaults(5.0, 5.0, 10.0);
    const Case cases[] = {
        {"latitude", 0.03, true, {0.02, 0.03, 0.05}, nullptr},
        {"latitude", 0.001, true, {0.02, 0.005, 0.05}, nullptr},
        {"altitude", 10000.0, true, {0.02, 0.03, 10000.0}, nullptr},
        // The longitude's deviation decides whether a position counts (below 10).
        {"longitude", 1e200, false, {}, nullptr},
        {"longitude", 1e5, false, {}, nullptr},
        {"latitude", 1e200, false, {}, "\"rtk_std\" latitude of 1e+200 lies beyond 10000 m: its position is not used."},
        {"latitude", 1e5, false, {}, "\"rtk_std\" latitude of 100000 lies beyond 10000 m: its position is not used."},
        {"altitude", 1e200, false, {}, "\"rtk_std\" altitude of 1e+200 lies beyond 10000 m: its position is not used."},
        {"altitude",
         10000.5,
         false,
         {},
         "\"rtk_std\" altitude of 10000.5 lies beyond 10000 m: its position is not used."},
        // 0 or below: no accuracy stated, for all three; below 0 it is named.
        {"longitude", -3.0, true, defaults,
         "\"rtk_std\" longitude of -3 is below 0: its position's deviations are taken as 5, 5 and 10 m, as if none "
         "were given; later frames with one below 0 are counted at the end of the job."},
        {"latitude", -3.0, true, defaults,
         "\"rtk_std\" latitude of -3 is below 0: its position's deviations are taken as 5, 5 and 10 m, as if none "
         "were given; later frames with one below 0 are counted at the end of the job."},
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
        if (c.warning)
            EXPECT_EQ(warnings, std::vector<std::string>{"Frame 0: its " + std::string(c.warning)});
        else
            EXPECT_TRUE(warnings.empty());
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

// A flight whose records state deviations below 0: each key is named once in
// a job, at its first frame, and counted at the job's end (by the reader,
// whatever frames came between); a position beyond reach is named on every
// frame, and a deviation of 0 never. The next job names them afresh.
TEST(RecordPriors, BelowZeroIsNamedOncePerKeyAndJob) {
    const json negativeAttitude = {{"pitch", -1.0}, {"yaw", -1.0}, {"roll", -1.0}};
    json negativeLatitude = kRtk, farAltitude = kRtk, zeroLatitude = kRtk;
    negativeLatitude["latitude"] = -1.0;
    farAltitude["altitude"] = 1e5;
    zeroLatitude["latitude"] = 0.0;
    const json flight[] = {
        recordWith(kRtk, kAttitudeStd),                  // 0
        recordWith(kRtk, negativeAttitude),              // 1
        recordWith(negativeLatitude, negativeAttitude),  // 2
        recordWith(negativeLatitude, negativeAttitude),  // 3
        recordWith(negativeLatitude, negativeAttitude),  // 4
        recordWith(negativeLatitude, negativeAttitude),  // 5
        recordWith(farAltitude, negativeAttitude),       // 6
        recordWith(zeroLatitude, negativeAttitude),      // 7
    };
    const std::string later = "; later frames with one below 0 are counted at the end of the job.";
    auto attitude = [&](int frame, const char* key) {
        return "Frame " + std::to_string(frame) + ": its \"attitude_std\" " + key +
               " of -1 is below 0: taken as 5 degrees, as if it were not given" + later;
    };
    testsupport::CapturedLog log;
    {
        ImageDatasetLive dataset(-1);
        sfm::RecordPriorsReader job;
        for (const json& record : flight) {
            const RecordPriors p = priorsOf(dataset, job, record);
            if (&record != &flight[0]) {
                EXPECT_NEAR(p.attitudeSigma, 5.0 * kDegree, 1e-12);
            }
        }
        EXPECT_EQ(log.texts(fw::kWarning),
                  (std::vector<std::string>{
                      attitude(1, "pitch"),
                      attitude(1, "yaw"),
                      attitude(1, "roll"),
                      "Frame 2: its \"rtk_std\" latitude of -1 is below 0: its position's deviations are taken as 5, "
                      "5 and 10 m, as if none were given" +
                          later,
                      "Frame 6: its \"rtk_std\" altitude of 100000 lies beyond 10000 m: its position is not used.",
                  }));
        const size_t read = log.texts(fw::kWarning).size();
        job.reportCounts();
        const std::vector<std::string> all = log.texts(fw::kWarning);
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(read), all.end()),
                  (std::vector<std::string>{
                      "The \"attitude_std\" pitch was below 0 on 7 frames in all; frame 1 was the first.",
                      "The \"attitude_std\" roll was below 0 on 7 frames in all; frame 1 was the first.",
                      "The \"attitude_std\" yaw was below 0 on 7 frames in all; frame 1 was the first.",
                      "The \"rtk_std\" latitude was below 0 on 4 frames in all; frame 2 was the first.",
                  }));
    }
    testsupport::CapturedLog next;
    ImageDatasetLive dataset(-1);
    sfm::RecordPriorsReader job;
    priorsOf(dataset, job, recordWith(kRtk, {{"pitch", 1.0}, {"yaw", -1.0}, {"roll", 1.0}}));
    job.reportCounts();
    EXPECT_EQ(
        next.texts(fw::kWarning),
        (std::vector<std::string>{attitude(0, "yaw"),
                                  "The \"attitude_std\" yaw was below 0 on 1 frame in all; frame 0 was the first."}));
}

}  // namespace
