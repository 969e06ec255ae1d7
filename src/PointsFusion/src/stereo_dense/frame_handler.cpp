/*
 * Builds the chain node's stages from a JSON configuration in a fixed order: an optional terrain
 * node, an optional point-cloud tile writer, the pruner that forwards point clouds to both, then
 * the DenseDepth stage. The handler is marked ready only when every step succeeds. All stages
 * share one givenUp check derived from the chain's goOnCheck. Progress is one "Map Fusion" record,
 * or two children (depth and terrain) when the terrain node reports its own stage; frameFed
 * advances the depth side. The destructor resets the stages in a fixed order, dense first.
 */
#include "stereo_dense/frame_handler.h"

#include "fw/log.h"
#include "fw/map_fusion.h"
#include "fw/messenger.h"
#include "fw/shown.h"
#include "pointsfusion/terrain_factory.h"
#include "zel/wall_clock.h"

FrameHandler::FrameHandler(nlohmann::json* config, zel::Chain* owner, int32_t frameTotal, bool noProgress)
    : zel::Chain("legach_pf", owner), config_(config), frameTotal_(frameTotal), noProgress_(noProgress) {
    setProgressRecord(ProgressNode());  // none until the chain stands
    // Once the job gives the work up (its home is gone), the stages take no
    // frame and finish none.
    const std::function<bool()> givenUp = [check = goOnCheck()] { return check && !check(false); };
    cleaner_ = std::make_shared<Cleaner>(givenUp);
    FW_LOG(Info) << "[POINTSFUSION] First frame input, init handler class";
    // Every early return leaves ready_ false and the later stages unbuilt, dense_ included.
    if (!config_ || !config_->is_object()) {
        FW_LOG(Error) << "[POINTSFUSION] configuration is not a JSON object";
        return;
    }
    nlohmann::json& cfg = *config_;
    if (cfg.contains("legacy_tf")) {
        FW_LOG(Info) << "[POINTSFUSION] First frame input, init TF";
        // The terrain sub-object is passed on as JSON text.
        TerrainNode made = makeTerrainNode(cfg["legacy_tf"].dump(), this);
        if (!made.node) {
            FW_LOG(Error) << "cant find library terrainfusion";
            return;
        }
        // The node is kept even when its set-up failed, so the destructor still resets it.
        terrain_ = std::move(made.node);
        if (!made.setUpOk) {
            FW_LOG(Error) << "[POINTSFUSION] terrain fusion set-up failed";
            return;
        }
    }
    auto tiling = cfg.find("tiling");
    // A missing tiling object or location string skips the writer without failing.
    if (tiling != cfg.end() && tiling->is_object()) {
        auto location = tiling->find("location");
        if (location != tiling->end() && location->is_string()) {
            FW_LOG(Info) << "[POINTSFUSION] First frame input, init point handler";
            try {
                // An exception from the writer's construction aborts set-up with ready_ false.
                pointCloud_ = std::make_unique<PointCloudTiles>(location->get<std::string>(), this);
            } catch (const std::exception& e) {
                FW_LOG(Error) << "[POINTSFUSION] point-cloud folder cannot be made: " << fw::shown(e.what());
                return;
            }
            if (!pointCloud_->ready()) {
                FW_LOG(Error) << "[POINTSFUSION] point-cloud writer cannot be made";
                return;
            }
        }
    }
    FW_LOG(Info) << "[POINTSFUSION] First frame input, init pruner";
    // Both callbacks reach the stages through this; each forward returns when its target is null.
    pruner_ = std::make_shared<Pruner>([this](dv::Var& m) { forwardToTerrainFusion(m); },
                                       [this](dv::Var& m) { forwardToPointCloudTiles(m); }, givenUp);
    FW_LOG(Info) << "[POINTSFUSION] First frame input, init scale";
    auto scale = cfg.find("scale");
    // A missing or non-numeric scale keeps the member's default.
    if (scale != cfg.end() && scale->is_number()) scale_ = scale->get<float>();
    FW_LOG(Info) << "[POINTSFUSION] First frame input, init deepth processor";
    dense_ = std::make_shared<DenseDepth>(scale_, givenUp);
    if (!noProgress_) {
        // A terrain node that reports its own progress shares the stage: the
        // frames fed and the frames whose tiles it has written.
        auto* terrainNode = dynamic_cast<zel::Node*>(terrain_.get());
        auto* terrainFusion = dynamic_cast<fw::MapFusion*>(terrain_.get());
        // Both casts must succeed, and the node's own stage name must equal kTerrainStage.
        terrainProgress_ = terrainNode && terrainFusion && terrainNode->progress().name == kTerrainStage;
        if (terrainProgress_) {
            terrainFusion->setFrameCount(frameTotal_);
            // The two children weigh 0.5 each; for 100 frames the depth child ends at 100 and the
            // terrain child at 101.
            setProgressRecord(ProgressNode("Map Fusion", 0.0, 1.0, 1.0f, 0.0,
                                           {ProgressNode(kDepthStage, 0.0, double(frameTotal_), 0.5f, -1.0),
                                            ProgressNode(kTerrainStage, 0.0, double(frameTotal_) + 1.0, 0.5f,
                                                         -1.0)}));
        } else {
            setProgressRecord(ProgressNode("Map Fusion", 0.0, double(frameTotal_), 1.0f, 0.0));
        }
    }
    ready_ = true;
}

FrameHandler::~FrameHandler() {
    // dense_ goes first, so its pool is joined while the later stages still exist; the pruner goes
    // before terrain_ and pointCloud_.
    dense_.reset();
    cleaner_.reset();
    pruner_.reset();
    terrain_.reset();
    pointCloud_.reset();
}

void FrameHandler::frameFed() {
    const int32_t fed = countProcessed();
    if (noProgress_) return;
    // With the split record, only the depth child moves, stamped with the wall clock; otherwise
    // the single record's value is set.
    if (terrainProgress_)
        updateChildProgress(ProgressNode(kDepthStage, double(fed), double(frameTotal_), 0.5f, zel::wallClockSeconds()));
    else
        setProgress(double(fed), -1.0);
}

void FrameHandler::forwardToTerrainFusion(dv::Var& message) {
    if (!terrain_) return;
    // The exception is logged here, so a failure stays inside this call.
    try {
        terrain_->call("point_cloud", &message);
    } catch (const std::exception& e) {
        FW_LOG(Error) << "[POINTSFUSION] terrain fusion refused a point cloud: " << fw::shown(e.what());
    }
}

void FrameHandler::forwardToPointCloudTiles(dv::Var& message) {
    if (!pointCloud_) return;
    // As with terrain fusion, a writer error is logged and does not propagate.
    try {
        pointCloud_->handlePointCloud(message);
    } catch (const std::exception& e) {
        FW_LOG(Error) << "[POINTSFUSION] point-cloud writer refused a point cloud: " << fw::shown(e.what());
    }
}
