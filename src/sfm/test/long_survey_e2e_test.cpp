// The live front end over the long sample survey (13 strips of 12 frames):
// the poses it hands on hold to the recorded positions and attitudes along
// the whole flight, with records of centimetres and of metres, while
// neighbours keep the relative poses of their images. And a file job over
// its first strips keeps every clean GPS position.
#include "front_end_run.h"
#include "pose_errors.h"

#include "dataset/image_dataset.h"
#include "fw/map.h"
#include "survey/local_frame.h"
#include "survey/survey_plan.h"
#include "survey/survey_writer.h"
#include "testsupport/captured_log.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <iostream>

namespace {

using sfm_test::vec;

struct Case {
    const char* name;
    bool exact;
};

// The survey's true shots, earth-centred.
struct Shot {
    cv::Vec3d centre;
    cv::Matx33d cameraToEcef;
    int strip = 0;
};

std::vector<Shot> trueShots(const std::string& folder) {
    nlohmann::json truth;
    std::ifstream(folder + "/truth/truth.json") >> truth;
    const survey::LocalFrame local(truth["reference"]["latitude"].get<double>(), truth["reference"]["longitude"].get<double>());
    const cv::Matx33d axes = survey::enuAxes(local.latitude(), local.longitude());
    std::vector<Shot> shots;
    for (const auto& s : truth["shots"]) {
        const cv::Vec3d at(s["east"].get<double>(), s["north"].get<double>(), s["up"].get<double>());
        const cv::Vec3d geo = local.toGeodetic(at);
        Shot shot;
        shot.centre = local.toEcef(at);
        shot.cameraToEcef =
            axes * local.cameraToLocal(geo[0], geo[1], s["pitch"].get<double>(), s["yaw"].get<double>(), s["roll"].get<double>());
        shot.strip = s["strip"].get<int>();
        shots.push_back(shot);
    }
    return shots;
}

class LongSurvey : public ::testing::TestWithParam<Case> {};

TEST_P(LongSurvey, LiveFramesHoldToTheirRecordsAlongTheFlight) {
    survey::SurveyPlan plan;
    ASSERT_TRUE(survey::SurveyPlan::byName("long", plan));
    if (!GetParam().exact) {
        // Records of a drone without RTK: metres and a degree, as they say.
        plan.noise = {2.0, 3.0, 1.0, 20241210};
        plan.positionStd[0] = plan.positionStd[1] = 2.0;
        plan.positionStd[2] = 3.0;
        plan.attitudeStd[0] = plan.attitudeStd[1] = plan.attitudeStd[2] = 1.0;
    }
    testsupport::TempDir dir("sfm-long-survey");
    std::string dataset, error;
    ASSERT_TRUE(survey::writeSurvey(plan, dir.path(), survey::SurveyOptions(), dataset, error)) << error;
    const std::vector<Shot> shots = trueShots(dir.path());
    const cv::Vec3d sigma(plan.positionStd[0], plan.positionStd[1], plan.positionStd[2]);

    ImageDataset frames(dataset);
    sfm_test::RecordingChain chain;
    {
        auto frontEnd = createSfmInstance(R"({"live":true})", &chain, nullptr, nullptr);
        ASSERT_TRUE(frontEnd);
        sfm_test::track(*frontEnd, frames);
    }
    std::vector<std::shared_ptr<fw::MapFrame>> located;
    for (const auto& [name, data] : chain.events) {
        EXPECT_EQ(name, "frame_located");
        located.push_back(std::dynamic_pointer_cast<fw::MapFrame>(data));
    }
    ASSERT_EQ(located.size(), shots.size());

    // Errors in the local east, north and up at the survey.
    const cv::Matx33d axes = survey::enuAxes(plan.latitude, plan.longitude);
    const int strips = shots.back().strip + 1;
    std::vector<cv::Vec3d> stripPosition(strips);
    std::vector<double> stripTilt(strips, 0.0);
    std::vector<int> stripFrames(strips, 0);
    cv::Vec3d worst(0, 0, 0);
    double worstTilt = 0.0;
    for (size_t i = 0; i < located.size(); ++i) {
        ASSERT_EQ(located[i]->id, i);
        const Shot& truth = shots[i];
        const cv::Vec3d position = axes.t() * (vec(located[i]->getPose().translation) - truth.centre);
        // The tilt: the angle between the found and the true viewing directions.
        const cv::Matx33d R = sfm_test::rotationOf(located[i]->getPose());
        const cv::Vec3d view(R(0, 2), R(1, 2), R(2, 2)), trueView(truth.cameraToEcef(0, 2), truth.cameraToEcef(1, 2), truth.cameraToEcef(2, 2));
        const double tilt = std::acos(std::min(1.0, view.dot(trueView)));
        for (int k = 0; k < 3; ++k) worst[k] = std::max(worst[k], std::abs(position[k]));
        worstTilt = std::max(worstTilt, tilt);
        stripPosition[truth.strip] += position;
        stripTilt[truth.strip] += tilt;
        ++stripFrames[truth.strip];
    }
    std::cout << GetParam().name << ": mean error per strip (east, north, up in metres; tilt in mrad)\n";
    for (int s = 0; s < strips; ++s) {
        stripPosition[s] /= stripFrames[s];
        stripTilt[s] /= stripFrames[s];
        std::cout << "  " << s << ": " << stripPosition[s] << "  " << stripTilt[s] * 1000 << "\n";
    }
    std::cout << "worst " << worst << " m, tilt " << worstTilt * 1000 << " mrad" << std::endl;
    // The last five strips against the first five.
    cv::Vec3d firstFive(0, 0, 0), lastFive(0, 0, 0);
    double firstTilt = 0.0, lastTilt = 0.0;
    for (int s = 0; s < 5; ++s) {
        firstFive += stripPosition[s] / 5.0;
        lastFive += stripPosition[strips - 1 - s] / 5.0;
        firstTilt += stripTilt[s] / 5.0;
        lastTilt += stripTilt[strips - 1 - s] / 5.0;
    }
    // A tilt that grows along the flight is drift: left alone, the window's
    // grew from 0.4 to 2 mrad here, its heights 0.2 m below the records.
    EXPECT_LT(lastTilt - firstTilt, 0.4e-3);
    if (GetParam().exact) {
        // Every frame within three standard deviations of its record.
        for (int k = 0; k < 3; ++k) EXPECT_LT(worst[k], 3.0 * sigma[k]) << "axis " << k;
        EXPECT_LT(std::abs(lastFive[2] - firstFive[2]), sigma[2]);
        EXPECT_LT(worstTilt, 1.5e-3);
    } else {
        // The records tell each strip's place to what they state.
        for (int s = 0; s < strips; ++s)
            for (int k = 0; k < 3; ++k) EXPECT_LT(std::abs(stripPosition[s][k]), sigma[k]) << "strip " << s << " axis " << k;
    }
    // Neighbours keep the relative poses of their images, as on shorter flights.
    const sfm_test::NeighbourErrors n = sfm_test::neighbourErrors(
        [&] {
            std::vector<synthetic::Shot> truth;
            for (const Shot& s : shots) {
                synthetic::Shot t;
                t.C = s.centre;
                t.R = s.cameraToEcef;
                truth.push_back(t);
            }
            return truth;
        }(),
        located, plan.framesPerStrip);
    std::cout << "neighbours: rotation " << n.rotation << " deg (median " << n.medianRotation << "), translation "
              << n.translation * 100 << " % of the baseline" << std::endl;
    EXPECT_LT(n.rotation, 0.05) << "degrees";
    EXPECT_LT(n.translation, GetParam().exact ? 0.01 : 0.02) << "of the baseline";
}

// A file job over level ground: the images' tilted twin of a pair's true
// poses must not pass for a second opinion on the GPS. Clean records keep
// their positions.
TEST(LongSurveyFile, CleanRecordsAreTrusted) {
    survey::SurveyPlan plan;
    ASSERT_TRUE(survey::SurveyPlan::byName("long", plan));
    plan.frames = 36;  // three strips
    testsupport::TempDir dir("sfm-long-survey-file");
    std::string dataset, error;
    ASSERT_TRUE(survey::writeSurvey(plan, dir.path(), survey::SurveyOptions(), dataset, error)) << error;
    const std::vector<Shot> shots = trueShots(dir.path());

    ImageDataset frames(dataset);
    sfm_test::RecordingChain chain;
    testsupport::CapturedLog log;
    {
        auto frontEnd = createSfmInstance(R"({"live":false})", &chain, nullptr, nullptr);
        ASSERT_TRUE(frontEnd);
        sfm_test::track(*frontEnd, frames);
    }
    EXPECT_EQ(log.count("its GPS position disagrees", fw::kWarning), 0u);
    std::vector<std::shared_ptr<fw::MapFrame>> located;
    for (const auto& [name, data] : chain.events)
        if (name == "map_located") std::dynamic_pointer_cast<fw::Map>(data)->getFrames(located);
    ASSERT_EQ(located.size(), shots.size());
    const cv::Matx33d axes = survey::enuAxes(plan.latitude, plan.longitude);
    cv::Vec3d worst(0, 0, 0);
    for (size_t i = 0; i < located.size(); ++i) {
        const cv::Vec3d position = axes.t() * (vec(located[i]->getPose().translation) - shots[located[i]->id].centre);
        for (int k = 0; k < 3; ++k) worst[k] = std::max(worst[k], std::abs(position[k]));
    }
    std::cout << "file job, " << located.size() << " frames: worst " << worst << " m" << std::endl;
    for (int k = 0; k < 3; ++k) EXPECT_LT(worst[k], 3.0 * plan.positionStd[k]) << "axis " << k;
}

INSTANTIATE_TEST_SUITE_P(Records, LongSurvey, ::testing::Values(Case{"centimetres", true}, Case{"metres", false}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.exact ? "Centimetres" : "Metres"); });

}  // namespace
