/*
 * Turns a JSON config into a dense back end that takes located frames and passes them to a
 * FrameHandler's dense depth stage. The constructor loads the config's "specific" object into the
 * process-wide settings and subscribes three topics whose handlers only forward to feedMap,
 * feedFrame and stop. feedMap may first store a precomputed zoom level and GPS flag in the
 * config's "legacy_tf" object, marks the run as not live, records the frame count and then feeds
 * the frames in id order through feedFrame. feedFrame builds the handler on its first accepted
 * frame. The factory installs the shared messenger and log sinks before it constructs an instance.
 */
#include "pointsfusion/points_fusion.h"

#include "fw/log.h"
#include "fw/settings.h"
#include "zel/points_fusion_factory.h"

#include <algorithm>
#include <vector>

PointsFusion::PointsFusion(const std::string& config, zel::Chain* owner) : owner_(owner) {
    try {
        config_ = nlohmann::json::parse(config);
    } catch (const std::exception&) {
        // A text that does not parse becomes a null value, which fails the object test below and
        // is refused in the same way.
        config_ = nlohmann::json();
    }
    if (!config_.is_object()) {
        FW_LOG(Error) << "[POINTSFUSION] config is not a JSON object, frames will be refused";
        // Returning here leaves every subscription unmade and configOk_ false, so no topic reaches
        // this instance and feedFrame never builds a handler.
        return;
    }
    configOk_ = true;
    auto specific = config_.find("specific");
    // These keys go into the process-wide settings instance, which later lookups read, such as the
    // cleaner's "pointsfusion.*" values.
    if (specific != config_.end() && specific->is_object()) fw::Settings::loadJson(*specific, fw::Settings::instance(), "");
    fw::Messenger& messenger = fw::Messenger::instance();
    mapSubscriber_ = messenger.subscribe("sbt.map2fuse", 0, &PointsFusion::onMapMessage, this);
    frameSubscriber_ = messenger.subscribe("sdk.fr2fuse", 0, &PointsFusion::onFrameMessage, this);
    stopSubscriber_ = messenger.subscribe("sbt.input.stop", 0, &PointsFusion::onStopMessage, this);
}

PointsFusion::~PointsFusion() {
    // The frame and map subscriptions end before the handler is released, so no delivery can reach
    // feedFrame while handler_ is being dropped.
    std::lock_guard<std::mutex> lock(mutex_);
    frameSubscriber_.shutdown();
    mapSubscriber_.shutdown();
    handler_.reset();
    stopSubscriber_.shutdown();
}

std::string PointsFusion::type() const { return "PointsFusion"; }

void PointsFusion::call(const std::string& command, void* arg) {
    // Other commands and a null arg are ignored.
    if (command == "PointsFusion_Failed" && arg) *static_cast<bool*>(arg) = failed_.load();
}

bool PointsFusion::valid() { return true; }

void PointsFusion::onMapMessage(const std::shared_ptr<fw::Map>& map) { feedMap(map); }
void PointsFusion::onFrameMessage(const std::shared_ptr<fw::MapFrame>& frame) { feedFrame(frame); }
void PointsFusion::onStopMessage(const bool&) { stop(); }
void PointsFusion::stop() { stopped_.store(true); }

bool PointsFusion::feedFrame(const std::shared_ptr<fw::MapFrame>& frame) {
    if (stopped_.load() || !frame) return false;
    // One look a frame: once the job can keep nothing, no frame is taken.
    if (owner_ && !owner_->mayGoOn()) {
        // The frame gives up its image (an empty 0x0 one takes its place) before it is refused.
        frame->setImage(fw::GImage(), 0, 0);
        return false;
    }
    // The build is tried only once, because handlerPending_ is cleared even when the config is
    // bad. After a failed build every later frame takes the refusal path below. Under feedMap the
    // handler receives the map's frame count and live_ false. A first frame from "sdk.fr2fuse"
    // finds live_ still true.
    if (handlerPending_) {
        if (configOk_) handler_ = std::make_shared<FrameHandler>(&config_, owner_, expectedFrames_, live_);
        handlerPending_ = false;
    }
    // Another thread may have called stop while the handler was being built.
    if (stopped_.load()) return false;
    if (!handler_ || !handler_->ready()) {
        // Nothing can be made of the frames: refused, said once.
        if (!failed_.exchange(true)) FW_LOG(Error) << "[POINTSFUSION] processing chain not built, frames refused";
        frame->setImage(fw::GImage(), 0, 0);
        return false;
    }
    handler_->denseDepth()->AddFrame(frame);
    handler_->frameFed();
    return true;
}

bool PointsFusion::feedMap(const std::shared_ptr<fw::Map>& map) {
    if (stopped_.load() || !map) return true;
    if (configOk_) {
        auto tf = config_.find("legacy_tf");
        if (tf != config_.end() && tf->is_object()) {
            FW_LOG(Info) << "Calculate zoom level for map";
            // The values are written before any frame of this map is fed. A handler built on the
            // first of these frames therefore gets a config that already holds them, but a handler
            // built earlier does not.
            if (calcZoomLevel(map)) {
                (*tf)["zoom_level"] = zoomLevel_;
                (*tf)["fetch_gps"] = fetchGps_;
                FW_LOG(Info) << "[POINTSFUSION] set pre computed gps and zoom level";
            }
        }
    }
    live_ = false;
    std::vector<std::shared_ptr<fw::MapFrame>> frames;
    map->getFrames(frames);
    FW_LOG(Info) << "[POINTSFUSION] pointfusion feed " << frames.size() << " frames in";
    // The count is taken before nulls are removed, so null entries count toward it.
    expectedFrames_ = int32_t(frames.size());
    frames.erase(std::remove(frames.begin(), frames.end(), nullptr), frames.end());
    // A stable sort keeps the map's order among frames that share an id.
    std::stable_sort(frames.begin(), frames.end(),
                     [](const std::shared_ptr<fw::MapFrame>& a, const std::shared_ptr<fw::MapFrame>& b) {
                         return a->id < b->id;
                     });
    for (const auto& frame : frames) {
        // The result of feedFrame is ignored, so refused frames do not stop the loop. Only the
        // owner's givenUp ends it early.
        feedFrame(std::shared_ptr<fw::MapFrame>(frame));
        if (owner_ && owner_->givenUp()) break;
    }
    return true;
}

std::shared_ptr<fw::MapFusion> createPointsFusionInstance(const std::string& config, zel::Chain* owner, void* messenger,
                                                          void* logSinks) {
    // Shared services are set only when both pointers are given.
    if (messenger && logSinks)
        fw::setGlobalServices(static_cast<fw::Messenger*>(messenger),
                              *static_cast<std::shared_ptr<fw::LogSinkSet>*>(logSinks));
    return std::shared_ptr<fw::MapFusion>(new PointsFusion(config, owner));
}
