// The block adjustment asked after every iteration whether it may go on: a
// no ends it there, its report not usable.
#include "sfm/block_adjuster.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Three frames looking down 100 m over a grid of points, their centres a
// metre off the truth, their GPS true.
struct Block {
    std::vector<sfm::BlockFrame> frames;
    std::vector<sfm::BlockCamera> cameras{
        sfm::BlockCamera::fromParameters({640, 480, 500, 500, 320, 240, 0, 0, 0, 0, 0}, false)};
    std::vector<sfm::BlockTrack> tracks;

    Block() {
        for (int k = 0; k < 3; ++k) {
            sfm::BlockFrame f;
            // Looking down: the camera's z along the world's -z.
            f.setWorldToCamera(cv::Matx33d(1, 0, 0, 0, -1, 0, 0, 0, -1));
            f.centre = cv::Vec3d(20.0 * k, 0.0, 100.0);
            f.gps = f.centre;
            f.gpsSigma = cv::Vec3d(0.05, 0.05, 0.05);
            frames.push_back(f);
        }
        for (int i = -4; i <= 4; ++i)
            for (int j = -3; j <= 3; ++j) {
                sfm::BlockTrack t;
                t.point = cv::Vec3d(20.0 + 8.0 * i, 8.0 * j, 0.3 * ((i * j) % 3));
                for (int k = 0; k < 3; ++k) {
                    cv::Point2d pixel;
                    if (sfm::projectPoint(cameras[0], frames[size_t(k)], t.point, pixel))
                        t.observations.push_back({k, int(tracks.size()), pixel});
                }
                t.valid = t.observations.size() >= 2;
                tracks.push_back(t);
            }
        for (auto& f : frames) f.centre += cv::Vec3d(1.0, -1.0, 0.5);
    }
};

}  // namespace

TEST(BlockAdjuster, AnAdjustmentAskedToStopEndsAtThatIteration) {
    struct Case {
        const char* name;
        int stopAt;  // the answer that is no; 0: never
    };
    int healthy = 0;
    for (const Case& c :
         {Case{"never asked to stop", 0}, Case{"stopped at the first iteration", 1}, Case{"stopped at the third", 3}}) {
        SCOPED_TRACE(c.name);
        Block b;
        sfm::AdjustSettings settings;
        settings.threads = 1;
        int asked = 0;
        settings.goOn = [&] { return ++asked != c.stopAt; };
        const sfm::AdjustReport report = sfm::adjustBlock(b.frames, b.cameras, b.tracks, settings);
        if (c.stopAt == 0) {
            EXPECT_TRUE(report.usable);
            EXPECT_EQ(asked, report.iterations);
            EXPECT_LT(cv::norm(b.frames[1].centre - cv::Vec3d(20.0, 0.0, 100.0)), 0.05);
            healthy = asked;
        } else {
            EXPECT_FALSE(report.usable);
            EXPECT_EQ(asked, c.stopAt);
            EXPECT_EQ(report.iterations, c.stopAt);
        }
    }
    EXPECT_GT(healthy, 3) << "the healthy adjustment ends before the stops it is compared with";
}
