// The node: configuration, commands, zoom choice and the gridding of one
// frame of a synthetic scene.

#include "node_config.h"

#include "fw/map_projection.h"
#include "synthetic/box_scene.h"
#include "terrain/ground_plane.h"
#include "terrain/terrain_fusion.h"
#include "testsupport/captured_log.h"
#include "testsupport/temp_dir.h"
#include "tiles/terrain_fusion_tile.h"
#include "tiles/tile_manager_cached.h"
#include "zel/node.h"
#include "zel/tileset.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testsupport::CapturedLog;

struct ConfigCase {
    const char* name;
    nlohmann::json extra;  // merged into the configuration
    int zoom;              // expected zoom level (-1: not precomputed)
    const char* line;      // a line the constructor logs
};

// Each case merges its settings into a fresh base configuration in its own temporary folder and
// expects a zoom and a log line. The numbers follow the scale: scale 4 on zoom 20 gives 18 (two
// levels down, as 4 = 2²) and scale 0.5 gives 21 (one level up). Scale 3 also gives 18. Zoom 30 is
// cut to 26. Without a boolean fetch_gps the zoom is left for later, even when the value is 1.
TEST(TerrainFusionConfig, ZoomTable) {
    const std::vector<ConfigCase> cases = {
        {"scale 4", {{"zoom_level", 20}, {"fetch_gps", true}, {"dom", {{"scale", 4.0}}}}, 18,
         "[TERRAINFUSION] Using input tile zoom level:18"},
        {"capped", {{"zoom_level", 30}, {"fetch_gps", true}}, 26, "[TERRAINFUSION] Using input tile zoom level:26"},
        {"scale 3", {{"zoom_level", 20}, {"fetch_gps", false}, {"dom", {{"scale", 3.0}}}}, 18, "zoom level:18"},
        {"scale 0.5", {{"zoom_level", 20}, {"fetch_gps", true}, {"dom", {{"scale", 0.5}}}}, 21, "zoom level:21"},
        {"no fetch_gps", {{"zoom_level", 20}}, -1, "[TERRAINFUSION] wait to compute inner zoom level"},
        {"fetch_gps not boolean", {{"zoom_level", 20}, {"fetch_gps", 1}}, -1, "wait to compute inner zoom level"},
    };
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir("tf-config");
        nlohmann::json cfg = tftest::config(dir.path());
        // merge_patch replaces or adds only the keys named in extra, so the base's other settings
        // stay as they are.
        cfg.merge_patch(c.extra);
        CapturedLog log;
        // A null parent: the node is built on its own, with no chain to report to.
        TerrainFusion node(cfg.dump(), nullptr);
        ASSERT_TRUE(node.setUpOk());
        EXPECT_TRUE(log.contains(c.line)) << c.line;
        // Cases with zoom -1 only check the log line, since no zoom is fixed at construction.
        if (c.zoom >= 0) {
            EXPECT_EQ(node.zoomLevel(), c.zoom);
            // The tile manager must be set up with the same zoom the node reports, or tiles would
            // be keyed at a different level.
            EXPECT_EQ(node.tileManager()->getTileArea().z, c.zoom);
        }
        EXPECT_TRUE(log.contains("[TERRAINFUSION] init done"));
    }
}

// An empty dom object is enough for setup. The coordinate setting only picks GCJ-02 for the exact
// spelling "GCJ": lowercase "gcj" is expected to leave the Mercator projection in place.
TEST(TerrainFusionConfig, FoldersStorageAndProjection) {
    testsupport::TempDir dir("tf-config");
    {
        nlohmann::json cfg = tftest::config(dir.path());
        cfg["dom"] = nlohmann::json::object();
        cfg["specific"] = {{"terrainfusion.coordinate", "gcj"}};
        TerrainFusion node(cfg.dump(), nullptr);
        ASSERT_TRUE(node.setUpOk());
        // Storage kind 1 is what a dom without a tiling block is expected to give.
        EXPECT_EQ(node.storageKind(), 1);
        // The DOM and DSM folders are fixed names below work_dir.
        EXPECT_EQ(node.domFolder(), (fs::path(dir.path()) / "dom").string());
        EXPECT_EQ(node.dsmFolder(), (fs::path(dir.path()) / "dsm").string());
        EXPECT_EQ(node.projection()->projectionType(), fw::MercatorProjection().projectionType());
        EXPECT_EQ(node.type(), "TerrainFusion");
        EXPECT_TRUE(node.valid());
    }
    {
        testsupport::TempDir other("tf-config");
        // The second argument of tftest::config carries extra "specific" settings, here the
        // uppercase coordinate name.
        nlohmann::json cfg = tftest::config(other.path(), {{"terrainfusion.coordinate", "GCJ"}});
        TerrainFusion node(cfg.dump(), nullptr);
        EXPECT_EQ(node.projection()->projectionType(), fw::GCJ02Projection().projectionType());
    }
}

// Every case must still yield a node object from the factory, one whose setup failed and logged
// the expected error. Each such node is then driven with every command to show that it fails
// quietly.
TEST(TerrainFusionConfig, RefusedConfigurations) {
    testsupport::TempDir dir("tf-config");
    // A plain file, so that a work_dir below it cannot be created.
    const std::string file = dir.write("plain-file", "x");
    struct Case {
        std::string text;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"{not json", "failed to parse config string: "},
        {R"({"dom":{},"dsm":{}})", "work_dir is missing"},
        {nlohmann::json{{"work_dir", dir.path()}, {"dom", {}}}.dump(), "dom or dsm is missing"},
        {nlohmann::json{{"work_dir", file + "/below"}, {"dom", {}}, {"dsm", {}}}.dump(), "failed to create work folder: "},
        {nlohmann::json{{"work_dir", dir.path()}, {"dom", {{"scale", 0.0}}}, {"dsm", nlohmann::json::object()}}.dump(), "scale"},
        {nlohmann::json{{"work_dir", dir.path()}, {"dom", {{"tiling", {{"storage", 5}}}}}, {"dsm", nlohmann::json::object()}}.dump(),
         "failed to set up tile manager"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CapturedLog log;
        auto node = createTerrainFusionInstance(c.text, nullptr, nullptr, nullptr);
        // The factory returns a node even when setup fails; only setUpOk tells the failure.
        ASSERT_TRUE(node);
        EXPECT_FALSE(node->setUpOk());
        EXPECT_TRUE(log.contains(c.line, fw::kError));
        // A node without a tile manager refuses point clouds with one line and
        // answers the other commands harmlessly.
        auto frame = std::make_shared<MapFrame>(1, 1.0, fw::GImage(), "", nullptr, std::vector<double>{}, 1);
        dv::Var message(std::vector<dv::Var>{dv::Var(std::static_pointer_cast<fw::MapFrame>(frame)),
                                             dv::Var(std::vector<pt::Point3d>{{1, 2, 3}})});
        // The count is taken first because the last case already logs this line during setup, and
        // the command must add exactly one more.
        const size_t before = log.count("failed to set up tile manager", fw::kError);
        node->call("point_cloud", &message);
        EXPECT_EQ(log.count("failed to set up tile manager", fw::kError), before + 1);
        // flush_tile_cache must log nothing at all when there is no tile manager.
        const size_t lines = log.records().size();
        node->call("flush_tile_cache", nullptr);
        EXPECT_EQ(log.records().size(), lines);
        // Starting at -1 shows that the command really writes the value rather than leaving it
        // untouched.
        double progress = -1.0;
        node->call("TerrainFusion_Progress", &progress);
        EXPECT_EQ(progress, 0.0);
        // With no tile manager there is no pool, so frames are not queued.
        EXPECT_FALSE(node->feedFrame(frame));
    }
}

// Render zooms 6 on zoom 21 make each tileset span zooms 21 down to 16 (21 - 6 + 1). The parent
// chain receives the DOM and DSM tilesets.
TEST(TerrainFusionNode, CommandsAndTilesetItems) {
    testsupport::TempDir dir("tf-node");
    nlohmann::json cfg = tftest::config(dir.path(), {{"terrainfusion.render_zooms", 6}});
    cfg["zoom_level"] = 21;
    cfg["fetch_gps"] = true;
    zel::Chain parent("job", nullptr);
    CapturedLog log;
    auto node = createTerrainFusionInstance(cfg.dump(), &parent, nullptr, nullptr);
    ASSERT_TRUE(node->setUpOk());
    node->call("no_such_command", nullptr);
    // Unknown commands are answered with an error line and no other effect.
    EXPECT_TRUE(log.contains("TerrainFusion::call: unknown command: no_such_command", fw::kError));

    // Before the first point cloud: no pool.
    auto frame = std::make_shared<MapFrame>(7, 1.0, fw::GImage(), "", nullptr, std::vector<double>{}, 1);
    // No pool exists before the first point cloud, so feedFrame refuses.
    EXPECT_FALSE(node->feedFrame(frame));
    double progress = -1.0;
    node->call("TerrainFusion_Progress", &progress);
    EXPECT_EQ(progress, 0.0);
    // An empty point list: the warning, no task; the pool exists from then on.
    dv::Var empty(std::vector<dv::Var>{dv::Var(std::static_pointer_cast<fw::MapFrame>(frame)),
                                       dv::Var(std::vector<pt::Point3d>{})});
    node->call("point_cloud", &empty);
    // The frame id appears in the warning, so the log can be matched per frame.
    EXPECT_TRUE(log.contains("No points in frame: 7", fw::kWarning));
    // An undefined frame is refused.
    dv::Var undefinedFrame(std::vector<dv::Var>{dv::Var(), dv::Var(std::vector<pt::Point3d>{{1, 2, 3}})});
    node->call("point_cloud", &undefinedFrame);
    // A message whose first element is an undefined Var is refused before any point is used.
    EXPECT_TRUE(log.contains("message without a frame", fw::kError));

    node->updateTilesets();
    // updateTilesets places one item per map in the parent's outputs, DOM first.
    const auto items = parent.outputs();
    ASSERT_EQ(items.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        auto tileset = std::dynamic_pointer_cast<zel::Tileset>(items[i]);
        ASSERT_TRUE(tileset);
        EXPECT_EQ(tileset->name, i == 0 ? "dom_01" : "dsm_01");
        EXPECT_EQ(tileset->zoomRange[0], 21);
        EXPECT_EQ(tileset->zoomRange[1], 16);
        // Updating: the run has not ended, so the tilesets are not yet final.
        EXPECT_EQ(tileset->state, zel::ItemState::Updating);
    }
    node->call("flush_tile_cache", nullptr);
    EXPECT_TRUE(log.contains("Writing tiles..."));

    // With the pool made, frames are queued; a frame without keypoints fails
    // in its task, which still releases the image.
    EXPECT_TRUE(node->feedFrame(frame));
    // Destroying the node waits for the queued frame's task, so the log lines checked below are
    // already written.
    node.reset();  // the queued task finishes first
    EXPECT_TRUE(log.contains("Terrainfusion is working on 7"));
    EXPECT_TRUE(log.contains("Too few key points", fw::kError));
}

// Tiles that could not be written are counted in both tilesets' filesLost,
// during the run and after the flush at the node's end; the node's progress
// is whole only after that flush.
TEST(TerrainFusionNode, LostTilesCountedAndProgressWholeAfterTheLastWrites) {
    // Each multi-tile built below holds a 256×256 DOM and a 64×64 DSM, one DSM cell per 4×4 DOM
    // pixels. Its mask is set fully to 255, and it is marked modified so that the flush writes it.
    testsupport::TempDir dir("tf-lost");
    nlohmann::json cfg = tftest::config(dir.path());
    cfg["zoom_level"] = 21;
    cfg["fetch_gps"] = true;
    zel::Chain parent("job", nullptr);
    // The child "Terrain Fusion" record is where the node's progress is expected to land.
    parent.setProgressRecord(ProgressNode("Map Fusion", 0.0, 1.0, 1.0f, -1.0,
                                          {ProgressNode("Terrain Fusion", 0.0, -1.0, 1.0f, -1.0)}));
    CapturedLog log;
    auto node = createTerrainFusionInstance(cfg.dump(), &parent, nullptr, nullptr);
    ASSERT_TRUE(node->setUpOk());
    // Three frames plus the final flush make a progress total of 4.
    node->setFrameCount(3);
    auto tile = [](int x) {
        auto t = std::make_shared<TerrainFusionMultiTile>(
            fw::GImage(cv::Mat(256, 256, CV_8UC3, cv::Scalar::all(90))),
            fw::GImage(cv::Mat(64, 64, CV_32FC1, cv::Scalar(5.0f))), TileKey{x, 0, 21}, 1.0,
            fw::GImage(cv::Mat(256, 256, CV_8UC1, cv::Scalar(255))), fw::GImage(), 0);
        t->setModified(true);
        return t;
    };
    // Reads filesLost from each tileset the parent holds, in output order (DOM, DSM).
    auto lostCounts = [&parent] {
        std::vector<int64_t> counts;
        for (const auto& item : parent.outputs()) counts.push_back(item->filesLost);
        return counts;
    };
    node->tileManager()->SetTile(0, 0, 21, tile(0));
    node->call("flush_tile_cache", nullptr);
    node->updateTilesets();
    EXPECT_EQ(lostCounts(), (std::vector<int64_t>{0, 0}));
    // Tile files are named zoom_x_y below a zoom folder.
    ASSERT_TRUE(fs::exists(fs::path(dir.path()) / "dom" / "21" / "21_0_0.png"));

    // The folders go: every later write fails.
    for (const char* folder : {"tiles", "dom", "dsm"}) {
        fs::remove_all(fs::path(dir.path()) / folder);
        std::ofstream(fs::path(dir.path()) / folder) << "not a folder";
    }
    node->tileManager()->SetTile(1, 0, 21, tile(1));
    node->tileManager()->SetTile(2, 0, 21, tile(2));
    node->call("flush_tile_cache", nullptr);
    node->updateTilesets();
    // Two failed tiles count once in each tileset, not once per map file.
    EXPECT_EQ(lostCounts(), (std::vector<int64_t>{2, 2}));
    const ProgressNode before = parent.progress();
    ASSERT_EQ(before.children.size(), 1u);
    // Before the node ends, the flush that closes the run has not happened, so progress must stay
    // below the total.
    EXPECT_LT(before.children[0].value, 4.0) << "not whole before the last flush";

    node.reset();  // the flush at its end fails again
    // The final flush fails on the same two tiles again, yet the counts stay at 2: a tile already
    // counted as lost is not counted twice.
    EXPECT_EQ(lostCounts(), (std::vector<int64_t>{2, 2}));
    EXPECT_TRUE(log.contains("TerrainFusion: 2 tiles could not be written", fw::kError));
    const ProgressNode after = parent.progress();
    // Progress becomes whole only after that final flush, even though it failed.
    EXPECT_EQ(after.children[0].value, 4.0) << "three frames and the flush";
    EXPECT_EQ(after.children[0].total, 4.0);
}

// Files below a folder, at any depth.
size_t filesBelow(const fs::path& folder);

// Once the job gives the work up (its home is gone, so its write check
// refuses too): no point cloud is taken, the tiles cached are not flushed
// (the store is asked once and refuses; the others are not tried), and
// nothing is said of them: no ERROR, no "Writing tiles".
TEST(TerrainFusionNode, OnceTheWorkIsGivenUpNothingIsTakenNorFlushed) {
    // The job's write check refuses and counts every request once lost is set. Its go-on check
    // also stops the work from then on. Both are atomic because the node's tasks may query them
    // from other threads.
    struct Job : zel::Chain {
        Job() : zel::Chain("job", nullptr) {
            setWriteCheck([this](const std::string&) {
                if (lost) ++refused;
                return !lost.load();
            });
            setGoOnCheck([this](bool) { return !lost.load(); });
        }
        std::atomic<bool> lost{false};
        std::atomic<int> refused{0};
    };
    testsupport::TempDir dir("tf-given-up");
    nlohmann::json cfg = tftest::config(dir.path());
    cfg["zoom_level"] = 21;
    cfg["fetch_gps"] = true;
    Job job;
    // The node hangs below handler, not below the job. The checks are still expected to take
    // effect, through the handler's parent.
    zel::Chain handler("handler", &job);
    CapturedLog log;
    auto node = createTerrainFusionInstance(cfg.dump(), &handler, nullptr, nullptr);
    ASSERT_TRUE(node->setUpOk());
    // The tiles are cached while the job still accepts work, so only the flush at the node's end
    // could write them.
    for (int x = 0; x < 3; ++x) {
        auto t = std::make_shared<TerrainFusionMultiTile>(
            fw::GImage(cv::Mat(256, 256, CV_8UC3, cv::Scalar::all(90))),
            fw::GImage(cv::Mat(64, 64, CV_32FC1, cv::Scalar(5.0f))), TileKey{x, 0, 21}, 1.0,
            fw::GImage(cv::Mat(256, 256, CV_8UC1, cv::Scalar(255))), fw::GImage(), 0);
        t->setModified(true);
        node->tileManager()->SetTile(x, 0, 21, t);
    }
    // Set after caching the tiles and before the point cloud, so that the cloud and the final
    // flush both meet a job that has given up.
    job.lost = true;
    auto frame = std::make_shared<fw::MapFrame>(7, 7.0);
    dv::Var message(std::vector<dv::Var>{dv::Var(std::shared_ptr<fw::MapFrame>(frame)),
                                         dv::Var(std::vector<pt::Point3d>(100, pt::Point3d(1, 2, 3)))});
    node->call("point_cloud", &message);
    node.reset();
    // Exactly one refusal: the final flush asks once, stops at the first refusal, and tries no
    // other tile.
    EXPECT_EQ(job.refused.load(), 1);
    EXPECT_EQ(filesBelow(fs::path(dir.path()) / "dom"), 0u);
    EXPECT_EQ(filesBelow(fs::path(dir.path()) / "tiles"), 0u);
    EXPECT_EQ(log.count("Frame (7):: Node:TF"), 0u);
    EXPECT_EQ(log.count("Writing tiles"), 0u);
    // gtest builds the streamed text only when the check fails, that is when the list has an
    // element, so index 0 exists then.
    EXPECT_TRUE(log.texts(fw::kError).empty()) << log.texts(fw::kError)[0];
    EXPECT_TRUE(log.texts(fw::kWarning).empty()) << log.texts(fw::kWarning)[0];
}

// Counts regular files at any depth. An error, such as a missing folder, ends the walk and leaves
// the count reached so far (0 for a missing folder), instead of throwing.
size_t filesBelow(const fs::path& folder) {
    size_t n = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        if (it->is_regular_file()) ++n;
    return n;
}

// One frame centre per case, with the corner the warning is expected to name.
struct RangeCase {
    const char* name;
    double lat, lon;     // of the frame's centre
    const char* corner;  // the corner named beyond the range; nullptr: within it
};

// The projection clamps positions to its range: a frame with a corner beyond
// it is refused whole, named once, and touches no tile and no tileset.
TEST(TerrainFusionNode, FramesBeyondTheProjectionsRangeTouchNoTile) {
    // The frame covers 80 m east and 60 m north.
    const std::vector<RangeCase> cases = {
        {"within, 176.99 E", 0.0, 176.99, nullptr},
        {"crossing 177 E", 0.0, 177.0, "south-east"},
        {"crossing 177 W", 0.0, -177.0, "north-west"},
        {"wholly beyond, 178.44 E", -18.0, 178.44, "north-west"},
        {"across 180", -18.0, 180.0, "north-west"},
        {"86 N", 86.0, 10.0, "north-west"},
        {"crossing 85.05112878 S", -85.05112878, 10.0, "south-east"},
    };
    // The range is longitude -177 to 177 and latitude ±85.05112878. At the equator 80 m east is
    // about 0.0007°, so a centre at 176.99 E stays inside. Centres at exactly 177 E, 177 W or
    // 85.05112878 S put part of the frame beyond. For frames that lie wholly or partly beyond on
    // several sides, the north-west corner is the one expected in the warning.
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir("tf-range");
        nlohmann::json cfg = tftest::config(dir.path());
        cfg["zoom_level"] = 20;
        cfg["fetch_gps"] = true;
        zel::Chain parent("job", nullptr);
        CapturedLog log;
        auto node = createTerrainFusionInstance(cfg.dump(), &parent, nullptr, nullptr);
        ASSERT_TRUE(node->setUpOk());
        const synthetic::BoxScene scene = synthetic::BoxScene::at(c.lat, c.lon);
        auto frame = scene.frame(1, 0.0, 0.0, dir.file("frame.png"));
        dv::Var message(std::vector<dv::Var>{dv::Var(std::static_pointer_cast<fw::MapFrame>(frame)),
                                             dv::Var(scene.points(0.0, 0.0, 8))});
        node->call("point_cloud", &message);
        // Resetting waits for the queued task and the final flush, so the tile folders and the log
        // are complete when counted.
        node.reset();  // the frame's task and the last flush finish

        const size_t tiles = filesBelow(fs::path(dir.path()) / "dom") + filesBelow(fs::path(dir.path()) / "dsm");
        const size_t named = log.count("Frame 1 left out of the DOM and DSM: ", fw::kWarning);
        // The warning has one wording only; the other phrase must never appear.
        EXPECT_EQ(log.count("left out of the maps"), 0u);
        if (!c.corner) {
            EXPECT_EQ(named, 0u);
            EXPECT_GT(tiles, 0u);
            EXPECT_EQ(parent.outputs().size(), 2u);
            continue;
        }
        EXPECT_EQ(named, 1u);
        EXPECT_TRUE(log.contains({"Frame 1 left out of the DOM and DSM: its " + std::string(c.corner) + " corner",
                                  "range of longitude -177 to 177 and latitude -85.05112878 to 85.05112878"},
                                 fw::kWarning));
        // The refused frame also fails as a whole, with exactly one error, rather than with one
        // line per tile.
        EXPECT_EQ(log.count("Failed generate map.", fw::kError), 1u);
        EXPECT_EQ(tiles, 0u);
        // A refused frame must not even cause the tilesets to be published.
        EXPECT_TRUE(parent.outputs().empty()) << "the tilesets were updated";
    }
}

TEST(TerrainFusionNode, RenderZoomsAreClamped) {
    // Settings are clamped to 1..7: -3 and 0 become 1, and 12 becomes 7.
    const std::vector<std::pair<int, int>> cases = {{-3, 1}, {0, 1}, {1, 1}, {6, 6}, {7, 7}, {12, 7}};
    for (const auto& [setting, expected] : cases) {
        testsupport::TempDir dir("tf-node");
        TerrainFusion node(tftest::config(dir.path(), {{"terrainfusion.render_zooms", setting}}).dump(), nullptr);
        EXPECT_EQ(node.renderZooms(), expected) << setting;
        // The pyramid gets one level per rendered zoom.
        EXPECT_EQ(node.pyramidLevels(), expected) << setting;
    }
    // A scale of 16 takes four levels off, as scale 4 takes two in the zoom table. From zoom 2
    // this would give -2, which is held at 0.
    EXPECT_EQ(TerrainFusion::applyScaleRule(2, 16.0f, 26), 0);  // never below zoom 0
}

// The synthetic scene, one frame at zoom 20.
class Rasterisation : public testing::Test {
protected:
    // Each test gets a node fixed at zoom 20, the zoom localOfPixel assumes.
    void SetUp() override {
        nlohmann::json cfg = tftest::config(dir.path());
        cfg["zoom_level"] = 20;
        cfg["fetch_gps"] = true;
        node = std::make_unique<TerrainFusion>(cfg.dump(), nullptr);
        ASSERT_TRUE(node->setUpOk());
    }
    // Local east-north-up coordinates of global pixel (px, py) at zoom 20.
    pt::Point3d localOfPixel(double px, double py) const {
        // The pixel is floored, so the point is the pixel's top-left corner at height 0, expressed
        // relative to the scene origin.
        fw::MercatorProjection mercator;
        const fw::LatLon ll = mercator.pixelToLatLon(static_cast<int64_t>(std::floor(px)),
                                                     static_cast<int64_t>(std::floor(py)), 20);
        const pt::Point3d ecef = fw::geodeticToECEF(ll.lat, ll.lon, 0.0);
        const pt::Point3d d{ecef.x - scene.origin.x, ecef.y - scene.origin.y, ecef.z - scene.origin.z};
        return scene.enu.conjugate() * d;
    }
    testsupport::TempDir dir{"tf-raster"};
    synthetic::BoxScene scene;
    std::unique_ptr<TerrainFusion> node;
};

// One frame of the box scene is gridded. The flat ground must come out near height 0, the DOM must
// match the texture, and the box's edges must land within two DSM cells of their true places.
TEST_F(Rasterisation, SyntheticSceneDsmDomAndBoxEdges) {
    auto frame = scene.frame(1, 0.0, 0.0, dir.file("frame1.png"));
    // identifyZoom must run before makeMap_idw for the frame.
    ASSERT_TRUE(node->identifyZoom(frame, false));
    TerrainFusion::LocalDSMData record;
    ASSERT_TRUE(node->makeMap_idw(frame, record, scene.points(0.0, 0.0)));
    ASSERT_EQ(record.dom.type(), CV_8UC3);
    // One DSM column per four DOM columns, and the DOM covers whole 256-pixel tiles. For example,
    // a record spanning tiles 3 to 5 is 768 pixels wide and has 192 DSM columns.
    ASSERT_EQ(record.dsm.cols, record.width / 4);
    ASSERT_EQ(record.width, (record.xMax - record.xMin + 1) * 256);

    int flatCells = 0, boxCells = 0;
    double worstFlat = 0.0;
    for (int r = 0; r < record.dsm.rows; ++r) {
        for (int c = 0; c < record.dsm.cols; ++c) {
            const float value = record.dsm.at<float>(r, c);
            // Values below -1e8 mark cells with no height; they are neither flat nor box.
            if (value < -1e8f) continue;
            // The cell's whole footprint (and a two-cell margin) on the flat ground.
            bool flat = true;
            // The samples run from -2 to 3 cells in steps of 4 pixels. They cover the corners of
            // the cell itself and of two cells on each side, so a cell counts as flat only if
            // nothing of the box lies within that margin.
            for (int dr = -2; dr <= 3 && flat; ++dr)
                for (int dc = -2; dc <= 3 && flat; ++dc) {
                    const pt::Point3d p = localOfPixel(record.pixelOriginX + 4.0 * (c + dc),
                                                       record.pixelOriginY + 4.0 * (r + dr));
                    if (scene.inBox(p.x, p.y)) flat = false;
                }
            if (flat) {
                ++flatCells;
                worstFlat = std::max(worstFlat, std::fabs(double(value)));
            } else {
                ++boxCells;
            }
        }
    }
    // Both regions must be well populated, or the height bounds below would prove little.
    EXPECT_GT(flatCells, 5000);
    EXPECT_GT(boxCells, 200);
    EXPECT_LT(worstFlat, 0.02);

    // DOM colour against the texture, on the flat ground where the image saw it.
    double errorSum = 0.0;
    int pixels = 0;
    // Every third pixel in each direction; pixels of weight 0 were not seen by the image.
    for (int r = 0; r < record.height; r += 3) {
        for (int c = 0; c < record.width; c += 3) {
            if (record.weight.at<uint8_t>(r, c) == 0) continue;
            const pt::Point3d p = localOfPixel(record.pixelOriginX + c, record.pixelOriginY + r);
            if (p.x > scene.box.e0 - 8.0 && p.x < scene.box.e1 + 2.0 && p.y > scene.box.n0 - 2.0 &&
                p.y < scene.box.n1 + 2.0)
                continue;  // near the box: its walls hide or lean over the ground
            // Only the green channel is compared; the texture gives one value per local position.
            errorSum += std::fabs(record.dom.at<cv::Vec3b>(r, c)[1] - synthetic::BoxScene::texture(p.x, p.y));
            ++pixels;
        }
    }
    ASSERT_GT(pixels, 10000);
    // Mean absolute error under 4 grey levels over at least 10000 samples.
    EXPECT_LT(errorSum / pixels, 4.0);

    // Box edges along the row and the column through its centre.
    fw::MercatorProjection mercator;
    // Turns a local east-north position into fractional DSM cell coordinates: to ECEF, to latitude
    // and longitude, to unrounded zoom-20 pixels, then divided by the 4-pixel cell size.
    auto cellOf = [&](double e, double n) {
        const pt::Point3d ecef = scene.toEcef({e, n, 0.0});
        const pt::Point3d g = ecefToGeodetic(ecef.x, ecef.y, ecef.z);
        const fw::Point2l px = mercator.latLonToPixelUnrounded(g.x, g.y, 20);
        return cv::Point2d((px.x - record.pixelOriginX) / 4.0, (px.y - record.pixelOriginY) / 4.0);
    };
    // The row and column through this point cross the box, so their runs above 2.5 m span its
    // width and height.
    const cv::Point2d centre = cellOf(10.0, 0.0);
    const cv::Point2d west = cellOf(scene.box.e0, 0.0), east = cellOf(scene.box.e1, 0.0);
    const cv::Point2d north = cellOf(10.0, scene.box.n1), south = cellOf(10.0, scene.box.n0);
    const int row = static_cast<int>(centre.y), column = static_cast<int>(centre.x);
    int first = -1, last = -1;
    for (int c = 0; c < record.dsm.cols; ++c) {
        if (record.dsm.at<float>(row, c) > 2.5f) {
            if (first < 0) first = c;
            last = c;
        }
    }
    EXPECT_NEAR(first, west.x, 2.0);
    // last is the index of the last box cell; its far edge lies at last + 1, which is compared
    // with the box's east edge.
    EXPECT_NEAR(last + 1, east.x, 2.0);
    first = last = -1;
    for (int r = 0; r < record.dsm.rows; ++r) {
        if (record.dsm.at<float>(r, column) > 2.5f) {
            if (first < 0) first = r;
            last = r;
        }
    }
    // Rows grow southward, so the first high row meets the north edge and the last the south edge.
    EXPECT_NEAR(first, north.y, 2.0);
    EXPECT_NEAR(last + 1, south.y, 2.0);
    // Inside the box, the height must match the box to within 2 cm.
    EXPECT_NEAR(record.dsm.at<float>(row, column), scene.box.height, 0.02);
}

TEST_F(Rasterisation, RefusedInputs) {
    CapturedLog log;
    auto frame = scene.frame(1, 0.0, 0.0, dir.file("frame1.png"));
    ASSERT_TRUE(node->identifyZoom(frame, false));
    TerrainFusion::LocalDSMData record;
    // An empty point list is refused with a log line that names the frame and a count of 0.
    EXPECT_FALSE(node->makeMap_idw(frame, record, {}));
    EXPECT_TRUE(log.contains("Zero point was passed in - Frame ID: 1Point Cnt: 0"));

    // A path that is no regular file (a folder) and a file that is not an image.
    auto folderFrame = std::make_shared<MapFrame>(2, 2.0, fw::GImage(), dir.path(), scene.camera(),
                                                  std::vector<double>{10.0, 50.0, 100.0, 0.1, 0.1, 0.1}, 1);
    folderFrame->setPose(scene.pose(0, 0));
    EXPECT_FALSE(node->makeMap_idw(folderFrame, record, scene.points(0, 0, 16)));
    EXPECT_TRUE(log.contains("TerrainFusion::makeMap_idw 1 - Wrong Path! " + dir.path()));
    const std::string text = dir.write("not-image.png", "plain text");
    auto textFrame = std::make_shared<MapFrame>(3, 3.0, fw::GImage(), text, scene.camera(),
                                                std::vector<double>{10.0, 50.0, 100.0, 0.1, 0.1, 0.1}, 1);
    textFrame->setPose(scene.pose(0, 0));
    EXPECT_FALSE(node->makeMap_idw(textFrame, record, scene.points(0, 0, 16)));
    EXPECT_TRUE(log.contains("TerrainFusion::makeMap_idw 2 - Wrong Path! " + text));
    // The record names the path once, though the decoder's reason names it too.
    size_t named = 0;
    for (const std::string& e : log.texts(fw::kError)) {
        // rfind with position 0 only matches at the start, so this keeps the lines that begin with
        // the prefix.
        if (e.rfind("TerrainFusion::makeMap_idw 2 - ", 0) != 0) continue;
        ++named;
        // The first and last occurrence coincide only if the path appears once in the line.
        EXPECT_EQ(e.find(text), e.rfind(text)) << e;
    }
    EXPECT_EQ(named, 1u);

    // Images whose size the pipeline cannot process, refused with the loader's words.
    const std::vector<std::pair<cv::Mat, std::string>> sizes = {
        {cv::Mat(40000, 1, CV_8UC3, cv::Scalar(90, 90, 90)),
         "the image is 1 x 40000 pixels: a side of 32767 pixels or more cannot be processed"},
        {cv::Mat(63, 63, CV_8UC3, cv::Scalar(90, 90, 90)),
         "the image is 63 x 63 pixels: a side below 64 pixels cannot be processed"},
    };
    for (size_t i = 0; i < sizes.size(); ++i) {
        const std::string path = dir.file("size" + std::to_string(i) + ".png");
        ASSERT_TRUE(cv::imwrite(path, sizes[i].first));
        auto sizeFrame = std::make_shared<MapFrame>(uint64_t{20} + i, 20.0, fw::GImage(), path, scene.camera(),
                                                    std::vector<double>{10.0, 50.0, 100.0, 0.1, 0.1, 0.1}, 1);
        sizeFrame->setPose(scene.pose(0, 0));
        EXPECT_FALSE(node->makeMap_idw(sizeFrame, record, scene.points(0, 0, 16)));
        // The loader's reason is appended in parentheses after the path.
        EXPECT_TRUE(log.contains("TerrainFusion::makeMap_idw 2 - Wrong Path! " + path + " (" + sizes[i].second + ")",
                                 fw::kError))
            << sizes[i].second;
    }

    // One channel: grey in the three; 16 bits: scaled; four channels: alpha dropped.
    struct Pixels {
        const char* file;
        cv::Mat image;
        cv::Vec3b expected;
    };
    // The 16-bit values match scaling by 255/65535 with rounding: 1000 gives 3.89, so 4, and 129
    // gives 0.50, so 1. A shift by 8 would give 3, 2 and 0. For four channels the first three are
    // kept in order.
    const std::vector<Pixels> layouts = {
        {"grey.png", cv::Mat(480, 640, CV_8UC1, cv::Scalar(90)), cv::Vec3b(90, 90, 90)},
        {"deep.png", cv::Mat(480, 640, CV_16UC3, cv::Scalar(1000, 700, 129)), cv::Vec3b(4, 3, 1)},  // not >> 8
        {"rgba.png", cv::Mat(480, 640, CV_8UC4, cv::Scalar(10, 20, 30, 40)), cv::Vec3b(10, 20, 30)},
    };
    for (size_t i = 0; i < layouts.size(); ++i) {
        SCOPED_TRACE(layouts[i].file);
        cv::imwrite(dir.file(layouts[i].file), layouts[i].image);
        auto layoutFrame = std::make_shared<MapFrame>(uint64_t{4} + i, 4.0 + static_cast<double>(i), fw::GImage(),
                                                      dir.file(layouts[i].file), scene.camera(),
                                                      std::vector<double>{10.0, 50.0, 100.0, 0.1, 0.1, 0.1}, 1);
        layoutFrame->setPose(scene.pose(0, 0));
        TerrainFusion::LocalDSMData local;
        ASSERT_TRUE(node->makeMap_idw(layoutFrame, local, scene.points(0, 0, 16)));
        // The centre pixel lies inside the frame's view, so it carries the image's colour.
        EXPECT_EQ(local.dom.at<cv::Vec3b>(local.height / 2, local.width / 2), layouts[i].expected);
    }

    // Outlier points far away: the rectangle is capped and the frame refused.
    std::vector<pt::Point3d> spread = scene.points(0, 0, 16);
    // A single point 5000 m east and 5000 m south widens the points' rectangle past the cap, so
    // the whole frame is refused.
    spread.push_back(scene.toEcef({5000.0, -5000.0, 0.0}));
    EXPECT_FALSE(node->makeMap_idw(frame, record, spread));
    EXPECT_TRUE(log.contains("TF: frame 1 spans", fw::kError));
}

TEST_F(Rasterisation, ImagePathFolderSetting) {
    // "imagepath" replaces the folder of the frame's path.
    testsupport::TempDir other("tf-images");
    // Called only for the image file it leaves at that path; the frame it returns is unused.
    scene.frame(9, 0.0, 0.0, other.file("frame9.png"));
    nlohmann::json cfg = tftest::config(dir.path(), {{"imagepath", other.path()}});
    cfg["zoom_level"] = 20;
    cfg["fetch_gps"] = true;
    TerrainFusion withFolder(cfg.dump(), nullptr);
    // The frame's folder does not exist. Only its file name, joined to the configured image
    // folder, can reach the image.
    auto frame = std::make_shared<MapFrame>(9, 9.0, fw::GImage(), "/nowhere/at/all/frame9.png", scene.camera(),
                                            std::vector<double>{10.0, 50.0, 100.0, 0.1, 0.1, 0.1}, 1);
    frame->setPose(scene.pose(0, 0));
    ASSERT_TRUE(withFolder.identifyZoom(frame, false));
    TerrainFusion::LocalDSMData record;
    EXPECT_TRUE(withFolder.makeMap_idw(frame, record, scene.points(0, 0, 16)));
}

}  // namespace
