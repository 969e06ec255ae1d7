// Refined intrinsics ("ADJUST_ALL", file dataset): a focal length that the
// records give a few per cent off, or a radial distortion they do not
// mention, is recovered where the ground has relief; over flat ground seen
// straight down, where the images cannot tell the focal length from the
// flying height, the record's is kept; a refined lens that fits the images
// worse than the recorded one is undone, with a WARNING.
#include "block_flight.h"
#include "pose_errors.h"

#include "fw/geodetic.h"
#include "fw/map.h"
#include "sfm/gimbal_pose.h"
#include "sfm/front_end.h"
#include "survey/survey_plan.h"
#include "survey/survey_writer.h"
#include "testsupport/captured_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

std::vector<std::shared_ptr<fw::MapFrame>> locate(const std::string& file) {
    ImageDataset dataset(file);
    sfm_test::RecordingChain chain;
    auto frontEnd =
        createSfmInstance(R"({"live":false,"specific":{"globalsfm.intrinsic_refinement":"ADJUST_ALL"}})", &chain, nullptr, nullptr);
    EXPECT_TRUE(frontEnd);
    if (!frontEnd) return {};
    sfm_test::track(*frontEnd, dataset);
    std::vector<std::shared_ptr<fw::MapFrame>> frames;
    for (const auto& [name, data] : chain.events)
        if (name == "map_located") std::dynamic_pointer_cast<fw::Map>(data)->getFrames(frames);
    return frames;
}

// The small survey (relief: a hill, an embankment, buildings) rendered
// through a lens with radial distortion k1, its records saying none and a
// focal length focalScale times the camera's.
struct ReliefCase {
    const char* name;
    double focalScale;
    double k1;
    double medianRotation;  // degrees: the bound on the neighbours' median
    double worstRotation;   // degrees: the bound on the worst neighbours
};

class ReliefIntrinsics : public ::testing::TestWithParam<ReliefCase> {};

// The focal length and k1 come out true (the first matches, verified on
// the recorded lens, are found again on the refined one), and with them the
// neighbours' relative rotations (the records' attitudes are the truth).
TEST_P(ReliefIntrinsics, RecoveredWithTheNeighboursTrue) {
    const ReliefCase& c = GetParam();
    testsupport::TempDir dir("sfm-intrinsics");
    survey::SurveyPlan plan;
    ASSERT_TRUE(survey::SurveyPlan::byName("small", plan));
    plan.camera.k1 = c.k1;
    std::string file, error;
    ASSERT_TRUE(survey::writeSurvey(plan, dir.path(), survey::SurveyOptions(), file, error)) << error;
    json records;
    std::ifstream(file) >> records;
    std::vector<synthetic::Shot> truth;
    for (json& r : records) {
        EXPECT_EQ(r["calibration"]["k1"].get<double>(), 0.0);
        r["calibration"]["fx"] = r["calibration"]["fx"].get<double>() * c.focalScale;
        r["calibration"]["fy"] = r["calibration"]["fy"].get<double>() * c.focalScale;
        const json& g = r["gps"];
        const json& a = r["attitude"];
        synthetic::Shot s;
        s.R = sfm::cameraToEcef(g["latitude"], g["longitude"], a["pitch"], a["yaw"], a["roll"]);
        const pt::Point3d centre = fw::geodeticToECEF(g["latitude"], g["longitude"], g["altitude"]);
        s.C = cv::Vec3d(centre.x, centre.y, centre.z);
        truth.push_back(s);
    }
    const std::string off = dir.file("records.json");
    std::ofstream(off) << records.dump();
    const auto frames = locate(off);
    ASSERT_EQ(frames.size(), records.size());
    const std::vector<double> camera = frames[0]->getCamera(0)->parameterVector();
    const sfm_test::NeighbourErrors e = sfm_test::neighbourErrors(truth, frames, plan.framesPerStrip);
    std::cout << c.name << ": focal " << camera[2] << " px (truth " << plan.camera.fx << ", recorded "
              << c.focalScale * plan.camera.fx << "), principal point (" << camera[4] << ", " << camera[5] << "), k1 " << camera[6] << " (truth " << c.k1 << "), k2 " << camera[7]
              << "; neighbours: rotation " << e.rotation << " deg (median " << e.medianRotation << ")" << std::endl;
    EXPECT_NEAR(camera[2], plan.camera.fx, 0.005 * plan.camera.fx);
    EXPECT_NEAR(camera[6], c.k1, 0.01);
    EXPECT_LT(e.medianRotation, c.medianRotation) << "degrees";
    EXPECT_LT(e.rotation, c.worstRotation) << "degrees";
}

INSTANTIATE_TEST_SUITE_P(SmallSurvey, ReliefIntrinsics,
                         // The barrel lens's neighbours are off by 0.009 to 0.026 degrees
                         // (median), 0.013 to 0.029 (worst), as shots moved by a tenth of a
                         // millimetre change the rendered pixels: the k1 it recovers (-0.0495
                         // to -0.0497) and the principal point trade with the attitudes.
                         ::testing::Values(ReliefCase{"FocalLength3PercentHigh", 1.03, 0.0, 0.007, 0.015},
                                           ReliefCase{"BarrelLensRecordedWithout", 1.0, -0.05, 0.03, 0.035}),
                         [](const ::testing::TestParamInfo<ReliefCase>& info) { return std::string(info.param.name); });

// The small survey, its records' focal length 3 % high: its relief frees
// the lens, which a test hook spoils as it leaves its first adjustment (as a
// refinement that followed the block's own errors might). The block then
// fits its images worse, on its rays matched again: the recorded lens is
// kept, a WARNING names the camera, and the poses are those of the block
// adjusted with it.
TEST(Intrinsics, ARefinedLensThatFitsWorseIsUndone) {
#ifndef ZEL_TEST_HOOKS
    GTEST_SKIP() << "built without the test hooks (ZEL_TEST_HOOKS off): no lens to spoil";
#endif
    testsupport::TempDir dir("sfm-intrinsics-undone");
    survey::SurveyPlan plan;
    ASSERT_TRUE(survey::SurveyPlan::byName("small", plan));
    std::string file, error;
    ASSERT_TRUE(survey::writeSurvey(plan, dir.path(), survey::SurveyOptions(), file, error)) << error;
    json records;
    std::ifstream(file) >> records;
    for (json& r : records) {
        r["calibration"]["fx"] = r["calibration"]["fx"].get<double>() * 1.03;
        r["calibration"]["fy"] = r["calibration"]["fy"].get<double>() * 1.03;
    }
    const std::string off = dir.file("records.json");
    std::ofstream(off) << records.dump();
    testsupport::CapturedLog log;
    setenv("ZEL_TEST_LENS_RUNS_AWAY", "1", 1);
    const auto frames = locate(off);
    unsetenv("ZEL_TEST_LENS_RUNS_AWAY");
    ASSERT_EQ(frames.size(), records.size());
    const std::vector<double> camera = frames[0]->getCamera(0)->parameterVector();
    EXPECT_EQ(camera[2], 1.03 * plan.camera.fx);
    EXPECT_EQ(camera[6], 0.0);
    EXPECT_EQ(log.count("Camera 0: the block fits its images worse with the refined lens (", fw::kWarning), 1u);
    EXPECT_EQ(log.count("): the recorded lens is kept.", fw::kWarning), 1u);
    // The block as the recorded lens left it: on the ground, every frame
    // within a metre of its record.
    for (size_t i = 0; i < frames.size(); ++i) {
        const json& g = records[frames[i]->id]["gps"];
        const pt::Point3d recorded = fw::geodeticToECEF(g["latitude"], g["longitude"], g["altitude"]);
        const pt::Point3d& at = frames[i]->getPose().translation;
        EXPECT_LT(std::hypot(at.x - recorded.x, at.y - recorded.y, at.z - recorded.z), 1.0) << "frame " << frames[i]->id;
    }
}

// Three strips of ten frames over flat ground, GPS 2 m / 3 m and gimbal 1
// degree of noise: the focal length stays the record's.
TEST(Intrinsics, FocalLengthHeldOverFlatGround) {
    sfm_test::BlockFlight flight(0.0);
    flight.plan(3, 10, 20.0, 60.0, 100.0);
    sfm_test::RecordNoise noise;
    noise.horizontal = 2.0;
    noise.vertical = 3.0;
    noise.attitude = 1.0;
    const auto frames = locate(flight.write(noise));
    ASSERT_EQ(frames.size(), flight.shots.size());
    const std::vector<double> camera = frames[0]->getCamera(0)->parameterVector();
    const sfm_test::NeighbourErrors e = sfm_test::neighbourErrors(flight.shots, frames, 10);
    std::cout << "focal " << camera[2] << " px (recorded " << flight.K(0, 0) << " px), k1 " << camera[6] << ", k2 " << camera[7]
              << "; neighbours: rotation " << e.rotation << " deg, translation " << e.translation * 100 << " % of baseline"
              << std::endl;
    EXPECT_NEAR(camera[2], flight.K(0, 0), 0.005 * flight.K(0, 0));
    EXPECT_LT(e.rotation, 0.03);
}

}  // namespace
