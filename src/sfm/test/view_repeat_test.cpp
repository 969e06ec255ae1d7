// viewRepeat against synthetic ground truth: a nadir view (640 x 480,
// f = 500, 100 m up: 128 m x 96 m of ground) of textured ground that repeats
// with known periods, that repeats nowhere, or that looks the same turned
// half round about a point in the view. A view that repeats gives its
// shortest period within the view; the others give none, and so does one
// whose periods reach across nearly all of it (90 m north in a view 96 m
// deep, 120 m east in one 128 m wide), which too few of its keypoints see
// twice.
#include "sfm/feature_matcher.h"
#include "sfm/image_features.h"
#include "survey/textured_ground.h"

#include "fw/camera.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

struct Ground {
    const char* name;
    cv::Vec2d repeat;   // east, north; 0 for none
    double halfTurn;    // radius of a disc alike turned half round under the camera; 0 for none
    double expected;    // metres; 0 for none
    bool northUp = false;  // the picture's long side north, else east
};

class ViewRepeat : public ::testing::TestWithParam<Ground> {};

TEST_P(ViewRepeat, GivesTheShortestPeriodInTheViewOrNone) {
    const Ground& g = GetParam();
    survey::TexturedGround ground(0.0, 20241208);
    ground.setRepeat(g.repeat);
    if (g.halfTurn > 0.0) ground.setHalfTurn({7.0, -5.0}, g.halfTurn);
    const double height = 100.0, focal = 500.0;
    const cv::Matx33d K(focal, 0, 319.5, 0, focal, 239.5, 0, 0, 1);
    // Looking down, the camera's x east (y south), or north (y east).
    const cv::Matx33d cameraToLocal =
        g.northUp ? cv::Matx33d(0, 1, 0, 1, 0, 0, 0, 0, -1) : cv::Matx33d(1, 0, 0, 0, -1, 0, 0, 0, -1);
    const cv::Mat image = ground.render(K, cameraToLocal, cv::Vec3d(3.0, 11.0, height), cv::Size(640, 480));
    const auto camera = fw::CameraImpl::create({640, 480, focal, focal, 319.5, 239.5});
    const sfm::ImageFeatures features = sfm::detectFeatures(image, camera->intrinsics());
    ASSERT_GT(features.size(), 1000u);
    const double metres = sfm::viewRepeat(features, focal * features.scale) * height;
    std::printf("%s: repeats every %.2f m\n", g.name, metres);
    if (g.expected > 0.0) {
        EXPECT_NEAR(metres, g.expected, 0.03 * g.expected);
    } else {
        EXPECT_EQ(metres, 0.0);
    }
}

std::string groundName(const ::testing::TestParamInfo<Ground>& info) {
    static const char* names[] = {"Repeat72By54",  "Repeat120By90NorthUp", "Repeat120By90EastUp", "Repeat40By30",
                                  "Repeat36",      "Nowhere",              "HalfTurn"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Grounds, ViewRepeat,
                         ::testing::Values(Ground{"repeating every 72 m east, 54 m north", {72, 54}, 0.0, 54.0},
                                           Ground{"repeating every 120 m east, 90 m north, seen north up", {120, 90}, 0.0, 90.0, true},
                                           Ground{"repeating every 120 m east, 90 m north, seen east up", {120, 90}, 0.0, 0.0},
                                           Ground{"repeating every 40 m east, 30 m north", {40, 30}, 0.0, 30.0},
                                           Ground{"repeating every 36 m both ways", {36, 36}, 0.0, 36.0},
                                           Ground{"repeating nowhere", {0, 0}, 0.0, 0.0},
                                           Ground{"alike turned half round within 200 m", {0, 0}, 200.0, 0.0}),
                         groundName);

// Too few keypoints, or no focal length, tell nothing.
TEST(ViewRepeatEdges, TooLittleToTell) {
    sfm::ImageFeatures none;
    EXPECT_EQ(sfm::viewRepeat(none, 500.0), 0.0);
}

}  // namespace
