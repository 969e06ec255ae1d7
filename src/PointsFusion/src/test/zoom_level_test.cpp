// The zoom level of a whole map from the median flying height of its frames.

#include "pointsfusion/points_fusion.h"

#include "fw/geodetic.h"
#include "fw/map.h"
#include "fw/map_projection.h"
#include "fw/settings.h"
#include "testsupport/captured_log.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using testsupport::CapturedLog;

// Focal length in pixels, the third camera parameter, which calcZoomLevel reads. A height of 50
// gives a gsd of 50 / 500 = 0.1.
constexpr double kFocal = 500.0;

// A frame at longitude 0, latitude 0 looking straight down (earth-centred
// world: up is +x), whose key points see the ground `height` below and a few
// roof points 30 m above it.
class FakeFrame : public fw::MapFrame {
public:
    // Timestamp equals the id. The pose lies on the +x axis at the equatorial radius plus height,
    // and the default latitude and longitude of 0 match that spot, so getGPSLLA reports where the
    // pose is.
    FakeFrame(uint64_t id, double height, bool gps = true, int keyPoints = 20,
              std::vector<double> camera = {640, 480, kFocal, kFocal, 320, 240})
        : fw::MapFrame(id, double(id)), height_(height), gps_(gps), keyPoints_(keyPoints),
          camera_(fw::CameraImpl::create(camera)) {
        const double down[9] = {0, 0, -1, 1, 0, 0, 0, -1, 0};  // camera x east, y south, z down
        fw::SO3 q;
        q.fromMatrix(down);
        setPose(fw::SE3(q, pt::Point3d(6378137.0 + height, 0, 0)));
    }
    // The same frame, looking straight down from height at (latitude, longitude).
    void placeAt(double latitude, double longitude) {
        latitude_ = latitude;
        longitude_ = longitude;
        const double down[9] = {1, 0, 0, 0, -1, 0, 0, 0, -1};  // camera x east, y south, z down
        fw::SO3 q;
        q.fromMatrix(down);
        const fw::SE3 enu(fw::enuRotation(latitude, longitude), fw::geodeticToECEF(latitude, longitude, height_));
        setPose(enu * fw::SE3(q, pt::Point3d(0, 0, 0)));
    }
    std::shared_ptr<fw::CameraImpl> getCamera(int) override { return camera_; }
    bool getGPSLLA(pt::Point3d& lla) override {
        if (!gps_) return false;
        lla = pt::Point3d(longitude_, latitude_, height_);
        return true;
    }
    // calcZoomLevel calls this only after a frame passed its focal and GPS checks, so sampled
    // counts the frames it actually measured.
    size_t keyPointCount() override {
        ++sampled;
        return size_t(keyPoints_);
    }
    bool getKeyPointPosition(int k, pt::Point2f& out) override {
        // A grid with 20 points per row, 30 px apart, and rows 20 px apart; the default 20 key
        // points fill the top row, from x = 0 to 570.
        out = pt::Point2f(float(30 * (k % 20)), float(20 * (k / 20)));
        return true;
    }
    bool getKeyPointInverseDepth(int k, pt::Point2d& out) override {
        if (noDepths) return false;
        // k = 3, 10 and 17 match, which is three of twenty points. Their depth is 30 shorter, so
        // they end 30 m above the ground.
        const double depth = k % 7 == 3 ? height_ - 30.0 : height_;  // three of twenty on a roof
        // Only x, the inverse depth, is read by calcZoomLevel.
        out = pt::Point2d(1.0 / depth, -1.0);
        return true;
    }
    // Shared by every FakeFrame; it is reset in SetUp and again before each sampling case.
    static std::atomic<int> sampled;
    bool noDepths = false;

private:
    double height_;
    double latitude_ = 0.0, longitude_ = 0.0;
    bool gps_;
    int keyPoints_;
    std::shared_ptr<fw::CameraImpl> camera_;
};
std::atomic<int> FakeFrame::sampled{0};

int mercatorZoom(double gsd, double latitude) { return fw::MercatorProjection().zoomForResolution(gsd, latitude); }

class ZoomLevel : public ::testing::Test {
protected:
    void SetUp() override { FakeFrame::sampled = 0; }
    // One instance serves every call in a test, so fetchGps() and zoomLevel() reflect the most
    // recent calcZoomLevel.
    PointsFusion pf{"{}", nullptr};
};

TEST_F(ZoomLevel, MedianHeightOfTheFramesWithTheirGround) {
    CapturedLog log;
    auto map = std::make_shared<fw::Map>();
    // Each frame gets height h above the ground. The sorted heights 30, 40, 50, 60 put index 4 / 2
    // = 2 at 50, giving gsd 0.1.
    for (double h : {60.0, 30.0, 50.0, 40.0}) map->addFrame(std::make_shared<FakeFrame>(map->frameCount(), h));
    ASSERT_TRUE(pf.calcZoomLevel(map));
    EXPECT_TRUE(pf.fetchGps());
    EXPECT_EQ(pf.zoomLevel(), mercatorZoom(50.0 / kFocal, 0.0));
    EXPECT_EQ(log.count("nMiddleHeight:50, f:500,gsd:0.1,frame size:4, fetchGPS:1", fw::kInfo), 1u)
        << "the roof points are no cluster of their own";
    EXPECT_EQ(log.count("Calculating zoom level using whole map: " + std::to_string(pf.zoomLevel()), fw::kInfo), 1u);
}

// The frames' up is the local one at their own position, latitude and
// longitude not swapped.
TEST_F(ZoomLevel, HeightsAlongTheLocalUpAwayFromTheEquator) {
    // The two positions lie north and south of the equator, one east and one west. A frame's
    // heights come out at 50 only if its up is taken at its own latitude and longitude.
    for (const auto& [latitude, longitude] : std::vector<std::pair<double, double>>{{50.0, 10.0}, {-33.9, 151.2}}) {
        SCOPED_TRACE(std::to_string(latitude) + ", " + std::to_string(longitude));
        CapturedLog log;
        auto map = std::make_shared<fw::Map>();
        for (double h : {60.0, 30.0, 50.0, 40.0}) {
            auto frame = std::make_shared<FakeFrame>(map->frameCount(), h);
            frame->placeAt(latitude, longitude);
            map->addFrame(frame);
        }
        ASSERT_TRUE(pf.calcZoomLevel(map));
        EXPECT_EQ(pf.zoomLevel(), mercatorZoom(50.0 / kFocal, latitude));
        EXPECT_EQ(log.count("nMiddleHeight:50, f:500,gsd:0.1,frame size:4, fetchGPS:1", fw::kInfo), 1u);
    }
}

TEST_F(ZoomLevel, WithoutHeightsTheConfiguredFallback) {
    struct Case {
        const char* name;
        bool gps;
        bool depths;
    };
    // Without GPS, a frame is skipped before its key points are read; without depths, it yields no
    // ups. Either way there are no records, so the default fake height 200 applies, giving gsd 200
    // / 500 = 0.4 at latitude 0 from the default origin, and fetchGps is false.
    for (const Case c : {Case{"no GPS", false, true}, Case{"no inverse depths", true, false}}) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        auto map = std::make_shared<fw::Map>();
        auto frame = std::make_shared<FakeFrame>(1, 80.0, c.gps);
        frame->noDepths = !c.depths;
        map->addFrame(frame);
        ASSERT_TRUE(pf.calcZoomLevel(map));
        EXPECT_FALSE(pf.fetchGps());
        EXPECT_EQ(pf.zoomLevel(), mercatorZoom(200.0 / kFocal, 0.0));
        EXPECT_EQ(log.count("nMiddleHeight:200, f:500,gsd:0.4,frame size:1, fetchGPS:0", fw::kInfo), 1u);
    }
}

TEST_F(ZoomLevel, SamplingStepByFrameCount) {
    struct Case {
        int frames, sampled;
    };
    // Steps: 100 frames take step 1, giving 100; 101 take step 2, giving indexes 0 to 100, so 51;
    // 500 take step 2, giving 250; 1200 take 1200 / 500 + 2 = 4, giving 300; 5000 take 12, capped
    // to 10, giving 500.
    for (const Case c : {Case{100, 100}, Case{101, 51}, Case{500, 250}, Case{1200, 300}, Case{5000, 500}}) {
        SCOPED_TRACE(c.frames);
        auto map = std::make_shared<fw::Map>();
        // With zero key points no height is found, but keyPointCount is still called once per
        // sampled frame.
        for (int i = 0; i < c.frames; ++i) map->addFrame(std::make_shared<FakeFrame>(uint64_t(i), 50.0, true, 0));
        FakeFrame::sampled = 0;
        ASSERT_TRUE(pf.calcZoomLevel(map));
        EXPECT_EQ(FakeFrame::sampled.load(), c.sampled);
    }
}

TEST_F(ZoomLevel, NoFramesOrNoFocalLength) {
    EXPECT_FALSE(pf.calcZoomLevel(nullptr));
    EXPECT_FALSE(pf.calcZoomLevel(std::make_shared<fw::Map>()));

    CapturedLog log;
    auto ideal = std::make_shared<fw::Map>();
    // A camera vector {640, 480} has fewer than three parameters, so neither frame has a focal
    // length: two warnings, one error, and false.
    ideal->addFrame(std::make_shared<FakeFrame>(1, 50.0, true, 20, std::vector<double>{640, 480}));
    ideal->addFrame(std::make_shared<FakeFrame>(2, 50.0, true, 20, std::vector<double>{640, 480}));
    EXPECT_FALSE(pf.calcZoomLevel(ideal));
    EXPECT_EQ(log.count("has no focal length", fw::kWarning), 2u);
    EXPECT_EQ(log.count("No frame of the map has a focal length", fw::kError), 1u);

    // One frame without a focal length among others: only its sample goes.
    auto mixed = std::make_shared<fw::Map>();
    // Frame 1, without a focal length, is skipped. Frame 2 supplies both f = 500 and the only
    // height, 40, so gsd = 40 / 500.
    mixed->addFrame(std::make_shared<FakeFrame>(1, 90.0, true, 20, std::vector<double>{640, 480}));
    mixed->addFrame(std::make_shared<FakeFrame>(2, 40.0));
    ASSERT_TRUE(pf.calcZoomLevel(mixed));
    EXPECT_EQ(pf.zoomLevel(), mercatorZoom(40.0 / kFocal, 0.0));
}

// Records the frames that feedMap hands on instead of building a chain.
class RecordingFusion : public PointsFusion {
public:
    using PointsFusion::PointsFusion;
    // Records the id only, so the test sees the order in which feedMap handed frames on.
    bool feedFrame(const std::shared_ptr<fw::MapFrame>& frame) override {
        fed.push_back(frame->id);
        return true;
    }
    std::vector<uint64_t> fed;
};

// feedMap writes the zoom into the terrain configuration only when there is
// one and the zoom could be calculated; the frames go on in id order anyway.
TEST(ZoomLevelFeed, ZoomIntoTheTerrainConfigurationThenTheFramesInIdOrder) {
    struct Case {
        const char* name;
        const char* config;
        bool focal;
        bool stopped;
        bool calculated, written;
    };
    // Only an object legacy_tf gets a zoom calculation. A missing focal length makes the
    // calculation fail, so nothing is written. A stop published beforehand skips the calculation
    // and feeds no frame, leaving frameCount at -1.
    const Case cases[] = {
        {"terrain object", R"({"legacy_tf":{}})", true, false, true, true},
        {"terrain not an object", R"({"legacy_tf":3})", true, false, false, false},
        {"no terrain", "{}", true, false, false, false},
        {"zoom fails", R"({"legacy_tf":{}})", false, false, true, false},
        {"stopped", R"({"legacy_tf":{}})", true, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> camera =
            c.focal ? std::vector<double>{640, 480, kFocal, kFocal, 320, 240} : std::vector<double>{640, 480};
        auto map = std::make_shared<fw::Map>();
        // Frames are added in id order 3, 1, 2, so the expected 1, 2, 3 shows that feedMap sorts
        // by id.
        for (uint64_t id : {3, 1, 2}) map->addFrame(std::make_shared<FakeFrame>(id, 50.0, true, 20, camera));
        CapturedLog log;
        RecordingFusion pf(c.config, nullptr);
        // The stop message is published before feedMap runs.
        if (c.stopped) fw::Messenger::instance().publish("sbt.input.stop", true);
        EXPECT_TRUE(pf.feedMap(map));
        EXPECT_EQ(log.count("Calculate zoom level for map", fw::kInfo), c.calculated ? 1u : 0u);
        EXPECT_EQ(log.count("[POINTSFUSION] set pre computed gps and zoom level", fw::kInfo), c.written ? 1u : 0u);
        // A missing legacy_tf leaves tf null, so the not-written check below passes through
        // is_object being false.
        const nlohmann::json& tf = pf.config().contains("legacy_tf") ? pf.config()["legacy_tf"] : nlohmann::json();
        if (c.written) {
            EXPECT_EQ(tf["zoom_level"], mercatorZoom(50.0 / kFocal, 0.0));
            EXPECT_EQ(tf["fetch_gps"], true);
        } else {
            EXPECT_FALSE(tf.is_object() && tf.contains("zoom_level"));
        }
        EXPECT_EQ(pf.fed, c.stopped ? std::vector<uint64_t>{} : (std::vector<uint64_t>{1, 2, 3}));
        EXPECT_EQ(pf.frameCount(), c.stopped ? -1 : 3);
    }
}

}  // namespace
