// A stand-in dense back end for black-box runs: it counts the frames it is
// fed as "Map Fusion" progress and keeps the DOM, DSM and point-cloud items
// up to date, each with one small file in its tiling location so that the
// item is on disk.
#include "fw/map.h"
#include "fw/map_frame.h"
#include "fw/map_fusion.h"
#include "zel/node.h"
#include "zel/points_fusion_factory.h"
#include "zel/tileset.h"
#include "zel/wall_clock.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

// A MapFusion that does no fusion: each frame it is fed counts as one step of its "Map Fusion"
// node, and each call republishes the DOM, DSM and point-cloud items.
class StandInBackEnd : public fw::MapFusion {
public:
    StandInBackEnd(const std::string& config, zel::Chain* owner) : node_("Map Fusion", owner) {
        // Parsing with exceptions off turns a malformed config into a non-object, so the locations
        // stay empty.
        const nlohmann::json c = nlohmann::json::parse(config, nullptr, false);
        if (c.is_object()) {
            using Pointer = nlohmann::json::json_pointer;
            domLocation_ = c.value(Pointer("/legacy_tf/dom/tiling/location"), "");
            dsmLocation_ = c.value(Pointer("/legacy_tf/dsm/tiling/location"), "");
            cloudLocation_ = c.value(Pointer("/tiling/location"), "");
        }
        node_.setProgressRecord(ProgressNode("Map Fusion", 0.0, 1.0, 1.0f, -1.0));
    }
    std::string type() const override { return "StandIn"; }
    bool feedMap(const std::shared_ptr<fw::Map>& map) override {
        std::vector<std::shared_ptr<fw::MapFrame>> frames;
        map->getFrames(frames);
        // Each frame goes through feedFrame, so progress and outputs move one frame at a time.
        for (const auto& frame : frames) feedFrame(frame);
        return true;
    }
    bool feedFrame(const std::shared_ptr<fw::MapFrame>&) override {
        ++fed_;
        // Files are written on the first frame only; later frames just refresh the items.
        if (fed_ == 1) {
            writeFile(domLocation_, "stand-in.png");
            writeFile(dsmLocation_, "stand-in.tiff");
            writeFile(cloudLocation_, "tileset.json");
        }
        const double now = zel::wallClockSeconds();
        std::vector<std::shared_ptr<zel::OutputItem>> items;
        // DOM and DSM differ only in kind and folder; the name is kind plus "_01", e.g. "dsm_01".
        for (const auto& [kind, location] : {std::pair<std::string, std::string>{"dom", domLocation_}, {"dsm", dsmLocation_}}) {
            auto tiles = std::make_shared<TfTileset>(kind);
            tiles->name = kind + "_01";
            tiles->state = zel::ItemState::Updating;
            tiles->location = location.empty() ? "stand-in" : location;
            tiles->time = now;
            items.push_back(tiles);
        }
        auto cloud = std::make_shared<zel::Tileset3D>();
        cloud->name = "pointcloud_01";
        cloud->type = zel::ItemType::Tileset3D;
        cloud->state = zel::ItemState::Updating;
        // With cloudLocation_ "/t" the path is "/t/tileset.json", the file written on the first
        // frame.
        cloud->path = (std::filesystem::path(cloudLocation_.empty() ? "stand-in" : cloudLocation_) / "tileset.json").string();
        cloud->time = now;
        items.push_back(cloud);
        // The whole list is replaced on each frame, every item still Updating and stamped with the
        // current time.
        node_.setOutputs(items);
        // Taking the max keeps progress at or below its total: with 5 expected frames and 3 fed it
        // is 3 of 5, and a sixth frame makes it 6 of 6.
        const int total = std::max(frameCount(), fed_);
        node_.setProgress(fed_, total);
        return true;
    }

private:
    static void writeFile(const std::string& folder, const char* name) {
        if (folder.empty()) return;
        std::error_code ec;
        // Directory errors are swallowed into ec; a failed open then just drops the write.
        std::filesystem::create_directories(folder, ec);
        std::ofstream(std::filesystem::path(folder) / name) << "stand-in";
    }
    // With no positive expectation the total falls back to 1.
    int frameCount() const { return expectedFrames_ > 0 ? expectedFrames_ : 1; }
    zel::Node node_;
    std::string domLocation_, dsmLocation_, cloudLocation_;
    int fed_ = 0;
};

}  // namespace

// The last two arguments are ignored.
std::shared_ptr<fw::MapFusion> createPointsFusionInstance(const std::string& config, zel::Chain* owner, void*,
                                                          void*) {
    return std::make_shared<StandInBackEnd>(config, owner);
}
