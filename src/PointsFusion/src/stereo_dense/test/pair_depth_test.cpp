// Depth of a frame from a stereo pair over a synthetic tilted plane, with the
// partner in each of the four directions; the failures of the pair.

#include "stereo_scene.h"
#include "stereo_dense/dense_depth.h"
#include "stereo_dense/sgm_cpu.h"

#include "testsupport/captured_log.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

using stereo_test::PlaneScene;
using testsupport::CapturedLog;

// Wraps a scene frame in a record and loads the image the scene wrote under its path.
std::shared_ptr<ImageScaled> recordOf(const std::shared_ptr<fw::MapFrame>& frame) {
    auto record = std::make_shared<ImageScaled>();
    record->frame = frame;
    record->loadImage();
    return record;
}

// The plane scene is built once per suite and shared by every test through a static pointer. Each
// test gets its own temporary directory for the images.
class PairDepthTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { scene = new PlaneScene(); }
    static void TearDownTestSuite() { delete scene; }
    static PlaneScene* scene;
    testsupport::TempDir dir;
};
PlaneScene* PairDepthTest::scene = nullptr;

struct Direction {
    const char* name;
    double east, north;  // partner offset in metres
};

// Ids increase for every frame because a reused id fails the pair as a duplicate.
TEST_F(PairDepthTest, FourDirectionsGiveTheTrueDepth) {
    const Direction directions[] = {
        {"partner right: horizontal", 20, 0},
        {"partner left: roles exchanged", -20, 0},
        {"partner above: vertical", 0, 20},
        {"partner below: vertical, exchanged", 0, -20},
    };
    // With scale 4, images narrower than 960 are processed at full size, as the ProcessingFactor
    // table shows for width 800.
    DenseDepth stage(4.0f, std::make_shared<SGM_CPU>());
    uint64_t id = 1;
    for (const Direction& d : directions) {
        SCOPED_TRACE(d.name);
        auto own = recordOf(scene->frame(id++, 0, 0, dir.path()));
        auto partner = recordOf(scene->frame(id++, d.east, d.north, dir.path()));
        ASSERT_TRUE(stage.computePairDepth(own, partner));

        const int W = scene->width, H = scene->height;  // narrower than 960: full size
        ASSERT_EQ(own->depth.size(), cv::Size(W, H));
        ASSERT_EQ(own->rectified.size(), cv::Size(W, H));
        EXPECT_EQ(own->rectified.type(), CV_8UC3);
        // Every pixel is marked consistent, and no valid mask is produced for a pair.
        EXPECT_EQ(cv::countNonZero(own->consistency == 1), W * H);
        EXPECT_TRUE(own->validMask.empty());
        EXPECT_GT(own->minDepth, 85.0f);
        EXPECT_LT(own->maxDepth, 115.0f);

        int accepted = 0, off = 0;
        std::vector<double> errors;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const float z = own->depth.at<float>(y, x);
                // A depth of 0 marks a rejected pixel. Every accepted depth must be positive and
                // no deeper than maxDepth.
                if (z == 0.0f) continue;
                ++accepted;
                ASSERT_GT(z, 0.0f);
                ASSERT_LE(z, own->maxDepth);
                // Truth is taken with the rectified K and pose the stage stored in the record, so
                // it matches the depth map's pixel grid.
                const double truth = scene->truth(own->K, own->pose, x, y);
                const double error = std::fabs(z - truth) / truth;
                errors.push_back(error);
                if (error > 0.01) ++off;
            }
        // At least 20 % of pixels must be accepted. The median relative error must be under 0.2 %,
        // and at most 1 in 200 accepted depths may be more than 1 % off; for 50,000 accepted
        // pixels that is 250.
        EXPECT_GE(accepted, 0.2 * W * H);
        // nth_element puts the median at index size / 2 without sorting the whole vector.
        std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
        EXPECT_LT(errors[errors.size() / 2], 0.002) << "median relative error";
        EXPECT_LE(off, accepted / 200) << "depths more than 1 % off, of " << accepted;
    }
}

// Exact sparse points of flat ground all lie at one depth, whose disparity
// (81.2 px here) is just above the first one searched (81): the surface
// around them still gets its depth.
TEST_F(PairDepthTest, FlatGroundWithExactSparsePoints) {
    // A tilt of 0.0 gives flat ground; the 20.3 m partner sets the disparity the comment above
    // describes.
    const PlaneScene flat(0.0);
    DenseDepth stage(4.0f, std::make_shared<SGM_CPU>());
    auto own = recordOf(flat.frame(201, 0, 0, dir.path()));
    auto partner = recordOf(flat.frame(202, 20.3, 0, dir.path()));
    ASSERT_TRUE(stage.computePairDepth(own, partner));
    // Depths stay within 5 % above the plane's 100 m.
    EXPECT_LT(own->maxDepth, 100.0f * 1.05f);
    const int accepted = cv::countNonZero(own->depth);
    EXPECT_GE(accepted, 0.5 * flat.width * flat.height);
    std::vector<double> errors;
    for (int y = 0; y < flat.height; ++y)
        for (int x = 0; x < flat.width; ++x)
            if (const float z = own->depth.at<float>(y, x); z > 0.0f)
                errors.push_back(std::fabs(z - flat.truth(own->K, own->pose, x, y)) / 100.0);
    std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
    EXPECT_LT(errors[errors.size() / 2], 0.002) << "median relative error";
}

// A frame handed on without sparse points of its own (its pairs refused, its
// record placing it) takes its depth range from those of its partner that its
// view holds, whichever of the two is the left view, and gets its depth.
TEST_F(PairDepthTest, AFrameWithoutSparsePointsTakesItsPartnersInItsView) {
    DenseDepth stage(4.0f, std::make_shared<SGM_CPU>());
    const Direction directions[] = {{"partner right: the frame is the left view", 20, 0},
                                    {"partner left: the frame is the right view", -20, 0}};
    uint64_t id = 301;
    for (const Direction& d : directions) {
        SCOPED_TRACE(d.name);
        CapturedLog log;
        // The trailing 0.0, 0, 0 arguments build a frame without sparse points, as in the failure
        // cases.
        auto bare = recordOf(scene->frame(id, 0, 0, dir.path(), 0.0, 0, 0));
        auto partner = recordOf(scene->frame(id + 1, d.east, d.north, dir.path()));
        std::string why;
        // why carries the stage's reason if the pair fails, and the assertion prints it.
        ASSERT_TRUE(stage.computePairDepth(bare, partner, why)) << why;
        EXPECT_GT(bare->minDepth, 85.0f);
        EXPECT_LT(bare->maxDepth, 115.0f);
        std::vector<double> errors;
        for (int y = 0; y < scene->height; ++y)
            for (int x = 0; x < scene->width; ++x)
                if (const float z = bare->depth.at<float>(y, x); z > 0.0f)
                    errors.push_back(std::fabs(z - scene->truth(bare->K, bare->pose, x, y)) / 100.0);
        EXPECT_GE(errors.size(), 0.2 * scene->width * scene->height);
        std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
        EXPECT_LT(errors[errors.size() / 2], 0.002) << "median relative error";
        // The info line naming the partner's sparse points is checked only when the partner lies
        // to the right.
        if (d.east > 0) {
            EXPECT_EQ(log.count("Frame " + std::to_string(id) +
                                    " has no sparse points of its own: its depth range is that of frame " +
                                    std::to_string(id + 1) + "'s sparse points in its view.",
                                fw::kInfo),
                      1u);
        }
        // Ids step by 2 so each direction gets a fresh pair.
        id += 2;
    }
}

// Disparity maps of a fixed layout: rows [0, valid) hold d, rows [valid,
// negative) hold -1 (what the matcher gives rejected pixels when dispMin is
// 0), the rest 0.
class LayoutEngine : public DisparityCalculator {
public:
    // The shares are fractions of the rows: validShare of the rows get disparity d, the next
    // negativeShare get -1, and the rest stay 0.
    LayoutEngine(double validShare, double negativeShare, float d) : valid_(validShare), negative_(negativeShare), d_(d) {}
    // The right image and both integer arguments are ignored. The result is a list holding the
    // left-view map and its right-view counterpart from rightViewDisparity.
    dv::Var compute(const cv::Mat& left, const cv::Mat&, int, int) override {
        cv::Mat map = cv::Mat::zeros(left.size(), CV_32FC1);
        // For 0.15 and 0.6 on H rows, a = 0.15 H and b = 0.75 H.
        const int a = int(valid_ * left.rows), b = int((valid_ + negative_) * left.rows);
        map.rowRange(0, a).setTo(d_);
        map.rowRange(a, b).setTo(-1.0f);
        return dv::Var(std::vector<dv::Var>{dv::Var(map), dv::Var(rightViewDisparity(map))});
    }

private:
    double valid_, negative_;
    float d_;
};

TEST_F(PairDepthTest, NegativeDisparitiesGiveNoDepthAndDoNotCount) {
    auto own = recordOf(scene->frame(101, 0, 0, dir.path()));
    auto partner = recordOf(scene->frame(102, 20, 0, dir.path()));
    {
        // 15 % valid and 60 % negative: 75 % would pass the fifth, 15 % does not.
        CapturedLog log;
        DenseDepth stage(4.0f, std::make_shared<LayoutEngine>(0.15, 0.6, 80.0f));
        // processFrame, unlike computePairDepth, logs the warning that leaves the frame out of the
        // maps.
        EXPECT_FALSE(stage.processFrame(own, {partner}));
        EXPECT_TRUE(own->depth.empty());
        EXPECT_NE(own->K[0], 0.0) << "the rectified camera is stored anyway";
        // Named with its accepted fraction (the eroded border takes a little).
        const std::string prefix = "Frame 101 left out of the maps: accepted fraction ";
        const std::vector<std::string> warnings = log.texts(fw::kWarning);
        ASSERT_EQ(warnings.size(), 1u);
        ASSERT_EQ(warnings[0].rfind(prefix, 0), 0u) << warnings[0];
        // The number after the prefix is parsed; it lands near 0.15 rather than exactly, since
        // erosion of the border removes a few pixels.
        EXPECT_NEAR(std::stod(warnings[0].substr(prefix.size())), 0.15, 0.01) << warnings[0];
        EXPECT_NE(warnings[0].find(" of its pixels, below 0.2"), std::string::npos) << warnings[0];
    }
    {
        CapturedLog log;
        // With 30 % valid rows the accepted fraction passes the 0.2 threshold.
        DenseDepth stage(4.0f, std::make_shared<LayoutEngine>(0.3, 0.6, 80.0f));
        ASSERT_TRUE(stage.computePairDepth(own, partner));
        EXPECT_EQ(log.count("left out of the maps"), 0u);
        double lowest = 0, highest = 0;
        cv::minMaxLoc(own->depth, &lowest, &highest);
        // The -1 rows must give 0, not a negative depth.
        EXPECT_EQ(lowest, 0.0) << "no negative depth";
        const int accepted = cv::countNonZero(own->depth);
        // The count cannot exceed the valid rows. Erosion may take at most the difference down to
        // 25 % of the rows.
        EXPECT_LE(accepted, int(0.3 * scene->height) * scene->width);
        EXPECT_GE(accepted, int(0.25 * scene->height) * scene->width);
    }
}

TEST_F(PairDepthTest, FailuresOfThePair) {
    DenseDepth stage(4.0f, std::make_shared<SGM_CPU>());
    auto own = recordOf(scene->frame(201, 0, 0, dir.path()));
    {
        CapturedLog log;
        // The same id at a different place is still refused as the frame itself.
        auto same = recordOf(scene->frame(201, 20, 0, dir.path()));
        std::string why;
        EXPECT_FALSE(stage.computePairDepth(own, same, why));
        EXPECT_EQ(why, "its stereo partner is the frame itself");
        EXPECT_EQ(log.count("Somehow Duplicated frames are passed - FRAME: 201", fw::kError), 1u);
    }
    {
        CapturedLog log;  // the same place: no baseline, nothing to divide by
        std::string why;
        // Two frames at one spot have zero baseline. The stage refuses rather than divide by it
        // and leaves no depth.
        EXPECT_FALSE(stage.computePairDepth(own, recordOf(scene->frame(202, 0, 0, dir.path())), why));
        EXPECT_EQ(why, "no baseline to its stereo partner, frame 202");
        EXPECT_TRUE(own->depth.empty());
    }
    {
        CapturedLog log;  // sparse points 2 m away: the expected disparity exceeds the image
        auto near = recordOf(scene->frame(203, 0, 0, dir.path(), 2.0));
        std::string why;
        EXPECT_FALSE(stage.computePairDepth(near, recordOf(scene->frame(204, 20, 0, dir.path())), why));
        EXPECT_EQ(why.rfind("no overlap with its stereo partner, frame 204 (baseline 20", 0), 0u) << why;
        EXPECT_EQ(log.count("Negative Overlap Calculated - DIS: 20 Overlap: ", fw::kWarning), 1u);
        // minDepth from the sparse points is stored even though the pair fails.
        EXPECT_NEAR(near->minDepth, 2.0f, 1e-3);
        EXPECT_TRUE(near->depth.empty());
    }
    {
        // A partner 2 m away, 100 m up (a hover): 2 % of the depth.
        CapturedLog log;
        std::string why;
        // A 2 m baseline at 100 m is 2 %, below the 3 % minimum.
        EXPECT_FALSE(stage.computePairDepth(own, recordOf(scene->frame(208, 2, 0, dir.path())), why));
        EXPECT_EQ(why.rfind("too close to its stereo partner, frame 208, for depth: a baseline of 2 m across the view "
                            "is ",
                            0),
                  0u)
            << why;
        EXPECT_NE(why.find(" % of the depth of its deepest sparse points, below 3 %"), std::string::npos) << why;
        EXPECT_TRUE(own->depth.empty());
    }
    {
        CapturedLog log;  // no sparse points, nor any of its partner's
        // With neither frame holding sparse points there is nothing to take a range from, and the
        // info line is logged once.
        auto bare = recordOf(scene->frame(205, 0, 0, dir.path(), 0.0, 0, 0));
        std::string why;
        EXPECT_FALSE(stage.computePairDepth(bare, recordOf(scene->frame(206, 20, 0, dir.path(), 0.0, 0, 0)), why));
        EXPECT_EQ(why, "no depth range from its sparse points");
        EXPECT_EQ(log.count("Failed to read depth range from sparse cloud.", fw::kInfo), 1u);
    }
    {
        CapturedLog log;  // the partner's sparse points all lie outside the frame's view
        auto bare = recordOf(scene->frame(209, 0, 0, dir.path(), 0.0, 0, 0));
        auto far = recordOf(scene->frame(210, 20, 0, dir.path()));
        // far keeps its own sparse points but takes the pose of a frame 400 m to the east.
        far->frame->setPose(scene->frame(211, 400, 0, dir.path(), 0.0, 0, 0)->getPose());
        std::string why;
        EXPECT_FALSE(stage.computePairDepth(bare, far, why));
        EXPECT_EQ(why, "no depth range from its sparse points");
    }
    {
        // An image that could not be read fails the pair, named once by the task.
        CapturedLog log;
        // loadImage is not called, so the partner's image is empty.
        auto partner = std::make_shared<ImageScaled>();
        partner->frame = scene->frame(207, 20, 0, dir.path());
        EXPECT_FALSE(stage.processFrame(own, {partner}));
        // Exactly one warning names both frames; the failure is not repeated at other levels of
        // warning.
        EXPECT_EQ(log.texts(fw::kWarning),
                  std::vector<std::string>{"Frame 201 left out of the maps: its stereo partner, frame 207, has no image"});
    }
}

// An image handed to the stage whose size it cannot process (however it
// came: the loader refuses such files) fails the pair with the loader's
// words, not with OpenCV's assertion nor as a pair without depth.
TEST_F(PairDepthTest, ImagesOfUnusableSizeAreRefusedByName) {
    DenseDepth stage(4.0f, std::make_shared<SGM_CPU>());
    const cv::Scalar grey(90, 90, 90);
    struct Case {
        const char* name;
        // The replacement images bypass the loader's own size checks, so the stage's checks are
        // the ones tested.
        cv::Mat own, partner;  // replaces the loaded image when not empty
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"own 1 x 40000", cv::Mat(40000, 1, CV_8UC3, grey), cv::Mat(),
         "Frame 301 left out of the maps: the image is 1 x 40000 pixels: a side of 32767 pixels or more cannot be "
         "processed"},
        {"own 40000 x 1", cv::Mat(1, 40000, CV_8UC3, grey), cv::Mat(),
         "Frame 301 left out of the maps: the image is 40000 x 1 pixels: a side of 32767 pixels or more cannot be "
         "processed"},
        {"own 1 x 1", cv::Mat(1, 1, CV_8UC3, grey), cv::Mat(),
         "Frame 301 left out of the maps: the image is 1 x 1 pixels: a side below 64 pixels cannot be processed"},
        {"partner 1 x 40000", cv::Mat(), cv::Mat(40000, 1, CV_8UC3, grey),
         "Frame 301 left out of the maps: its stereo partner, frame 302, cannot be used: the image is 1 x 40000 "
         "pixels: a side of 32767 pixels or more cannot be processed"},
        {"partner 63 x 360", cv::Mat(), cv::Mat(360, 63, CV_8UC3, grey),
         "Frame 301 left out of the maps: its stereo partner, frame 302, cannot be used: the image is 63 x 360 "
         "pixels: a side below 64 pixels cannot be processed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto own = recordOf(scene->frame(301, 0, 0, dir.path()));
        auto partner = recordOf(scene->frame(302, 20, 0, dir.path()));
        if (!c.own.empty()) own->image = c.own;
        if (!c.partner.empty()) partner->image = c.partner;
        CapturedLog log;
        EXPECT_FALSE(stage.processFrame(own, {partner}));
        // A single warning with the loader's wording and no error line means the size was refused
        // before OpenCV saw it.
        EXPECT_EQ(log.texts(fw::kWarning), std::vector<std::string>{c.warning});
        EXPECT_TRUE(log.texts(fw::kError).empty());
        EXPECT_TRUE(own->depth.empty());
    }
}

// processingFactor returns the factor applied to the camera when it is below 1. For scale 4, 5472
// gives 1368 (a quarter), 3000 to 1000 give 960 (the floor), and 800 stays 800. Scales of 0 or
// below keep the full width.
TEST(ProcessingFactorTest, Table) {
    struct Case {
        float scale;
        int width;
        int processed;
    };
    const Case cases[] = {{4, 5472, 1368}, {4, 3000, 960}, {4, 2000, 960}, {4, 1500, 960}, {4, 1000, 960},
                          {4, 800, 800},   {1, 1368, 1368}, {2, 4000, 2000}, {0, 4000, 4000}, {-2, 4000, 4000}};
    for (const Case& c : cases) {
        auto camera = fw::CameraImpl::create({double(c.width), 100, 500, 500, c.width / 2.0, 50});
        const double k = DenseDepth::processingFactor(c.scale, c.width);
        // Factors of 1 or more are not applied, so such widths stay as they are.
        if (k < 1.0) {
            ASSERT_TRUE(camera->scaleBy(k));
        }
        EXPECT_EQ(camera->width, c.processed) << "scale " << c.scale << " width " << c.width;
    }
}

}  // namespace
