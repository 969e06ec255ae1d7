// The block adjustment: asked after every iteration whether it may go on, a
// no ends it there, its report not usable; its camera system solved densely
// or sparsely, the same block adjusted alike; the step prior between two frames
// holds a frame whose images cannot tell its distance from the previous one
// (a pair over level ground that no third frame sees), however mismatches
// pull.
#include "sfm/block_adjuster.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

// Three frames looking down 100 m over a grid of points, their centres a
// metre off the truth, their GPS true.
struct GridBlock {
    std::vector<sfm::BlockFrame> frames;
    std::vector<sfm::BlockCamera> cameras{
        sfm::BlockCamera::fromParameters({640, 480, 500, 500, 320, 240, 0, 0, 0, 0, 0}, false)};
    std::vector<sfm::BlockTrack> tracks;

    GridBlock() {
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
        GridBlock b;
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

TEST(BlockAdjuster, DenseAndSparseSolvesOfTheCameraSystemAgree) {
    GridBlock dense, sparse;
    sfm::AdjustSettings settings;
    settings.threads = 1;
    const sfm::AdjustReport a = sfm::adjustBlock(dense.frames, dense.cameras, dense.tracks, settings);
    settings.denseFrames = 0;
    const sfm::AdjustReport b = sfm::adjustBlock(sparse.frames, sparse.cameras, sparse.tracks, settings);
    ASSERT_TRUE(a.usable);
    ASSERT_TRUE(b.usable);
    EXPECT_EQ(a.observations, b.observations);
    EXPECT_NEAR(a.rmsPixels, b.rmsPixels, 1e-9);
    for (size_t k = 0; k < dense.frames.size(); ++k) {
        EXPECT_LT(cv::norm(dense.frames[k].centre - sparse.frames[k].centre), 1e-6) << "frame " << k;
        EXPECT_LT(cv::norm(dense.frames[k].rotation - sparse.frames[k].rotation), 1e-9) << "frame " << k;
        EXPECT_LT(cv::norm(dense.frames[k].centre - cv::Vec3d(20.0 * double(k), 0.0, 100.0)), 0.05) << "frame " << k;
    }
}

namespace {

using sfm::BlockCamera;
using sfm::BlockFrame;
using sfm::BlockObservation;
using sfm::BlockTrack;

// Three frames 100 m over level ground, looking down, flown east: 0 and 1
// settled (fixed) 24 m apart, 2 a doubled step of 48 m after 1.
struct Block {
    std::vector<BlockCamera> cameras;
    std::vector<BlockFrame> frames;
    std::vector<BlockTrack> tracks;
    std::mt19937 rng{11};

    Block() {
        BlockCamera c = BlockCamera::fromParameters({640, 480, 500, 500, 320, 240}, false);
        cameras.push_back(c);
        for (double east : {0.0, 24.0, 72.0}) {
            BlockFrame f;
            f.rotation = cv::Vec3d(CV_PI, 0, 0);  // camera z down, image top north
            f.centre = cv::Vec3d(east, 0, 100);
            f.gps = f.centre;
            frames.push_back(f);
        }
        frames[0].fixed = frames[1].fixed = true;
    }

    // A point of the ground seen by the given frames, at its true pixels
    // with 0.3 px of noise; the point starts where it lies.
    void see(const cv::Vec3d& ground, const std::vector<int>& by) {
        std::normal_distribution<double> noise(0.0, 0.3);
        BlockTrack t;
        t.point = ground;
        t.valid = true;
        for (int f : by) {
            cv::Point2d pixel;
            if (!sfm::projectPoint(cameras[0], frames[static_cast<size_t>(f)], ground, pixel)) continue;
            if (pixel.x < 0 || pixel.x > 640 || pixel.y < 0 || pixel.y > 480) return;
            t.observations.push_back({f, 0, pixel + cv::Point2d(noise(rng), noise(rng))});
        }
        tracks.push_back(t);
    }

    // The step from frame 1 as the record says it, and a loose position;
    // the frame starts there, its attitude the gimbal's to a degree.
    void stepOf(const cv::Vec3d& recorded, bool givesWay) {
        BlockFrame& f = frames[2];
        f.previous = 1;
        f.step = recorded;
        f.stepSigma = cv::Vec3d(0.028, 0.028, 0.07);
        f.stepGivesWay = givesWay;
        f.gps = frames[1].centre + recorded;
        f.gpsSigma = cv::Vec3d(0.4, 0.4, 1.0);
        f.centre = f.gps;
        f.attitudePrior = true;
        f.attitude = f.rotation;
        f.attitudeSigma = CV_PI / 180.0;
    }
};

TEST(StepPrior, HoldsAFrameTheImagesCannotPlace) {
    Block b;
    std::uniform_real_distribution<double> east(26.0, 70.0), north(-30.0, 30.0);
    // Only frames 1 and 2 see the ground they share: the images tell the
    // direction of the step, not its length.
    for (int k = 0; k < 300; ++k) b.see({east(b.rng), north(b.rng), 0.0}, {1, 2});
    // Mismatches: frame 2's keypoints joined to points that 0 and 1 hold,
    // hundreds of pixels from where frame 2 sees them.
    std::uniform_real_distribution<double> pixel(0.0, 480.0);
    for (int k = 0; k < 8; ++k) {
        b.see({12.0 + k, -10.0 + 2 * k, 0.0}, {0, 1});
        b.tracks.back().observations.push_back({2, 0, cv::Point2d(pixel(b.rng), pixel(b.rng))});
    }
    b.stepOf({48.0, 0.0, 0.0}, false);
    sfm::adjustBlock(b.frames, b.cameras, b.tracks);
    EXPECT_LT(cv::norm(b.frames[2].centre - cv::Vec3d(72, 0, 100)), 0.05) << b.frames[2].centre;
}

}  // namespace
