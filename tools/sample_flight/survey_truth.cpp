/*
 * Writes and reads the ground truth of a sample survey folder. One write puts a relief scene into
 * truth.json plus height, colour and roof rasters; the other writes only truth.json for textured
 * level ground, with the procedural texture's parameters. Both share surveyDescription for plan,
 * camera and shots and pass their steps to reported along with the error string. load reads a
 * folder back into either a TexturedGround or the rasters, and heightAt and colourAt answer
 * queries from whichever was loaded.
 */
#include "survey/survey_truth.h"

#include "reported.h"
#include "survey/relief_scene.h"
#include "survey/survey_plan.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>

using nlohmann::json;
namespace fs = std::filesystem;

namespace survey {

namespace {

// Geographic box around the corners of a local rectangle.
json geographicBounds(const LocalFrame& frame, double eastMin, double eastMax, double northMin, double northMax) {
    // The box spans the four corners' geodetic coordinates at height 0, starting from sentinels
    // that any corner replaces.
    double west = 1e9, east = -1e9, south = 1e9, north = -1e9;
    for (double e : {eastMin, eastMax})
        for (double n : {northMin, northMax}) {
            const cv::Vec3d g = frame.toGeodetic({e, n, 0.0});
            west = std::min(west, g[1]);
            east = std::max(east, g[1]);
            south = std::min(south, g[0]);
            north = std::max(north, g[0]);
        }
    return {{"west", west}, {"east", east}, {"south", south}, {"north", north}};
}

// What every truth says of the survey: its name, frame, flight, records and camera.
json surveyDescription(const SurveyPlan& plan, const json& shots) {
    const SurveyCamera& c = plan.camera;
    return {
        {"survey", plan.name},
        {"reference", {{"latitude", plan.latitude}, {"longitude", plan.longitude}}},
        {"axes", "east, north, up in metres: the tangent frame of the WGS84 ellipsoid at the reference (height 0)"},
        {"takeoff_height", ReliefScene::takeoffHeight()},
        {"flight",
         {{"strips", plan.strips}, {"frames_per_strip", plan.framesPerStrip}, {"height", plan.height},
          {"spacing", plan.spacing}, {"strip_spacing", plan.stripSpacing}, {"forward_overlap", plan.forwardOverlap()},
          {"side_overlap", plan.sideOverlap()}, {"ground_sample_distance", plan.height / c.fx}}},
        {"record_noise",
         {{"horizontal", plan.noise.horizontal}, {"vertical", plan.noise.vertical},
          {"attitude", plan.noise.attitude}, {"seed", plan.noise.seed}}},
        {"camera",
         {{"width", c.width}, {"height", c.height}, {"fx", c.fx}, {"fy", c.fy}, {"cx", c.cx}, {"cy", c.cy},
          {"k1", c.k1}, {"distortion", c.k1 != 0.0 ? "radial: k1" : "none"}}},
        {"shots", shots}};
}

void writeDescription(const fs::path& dir, const json& description) {
    std::ofstream out(dir / "truth.json");
    out << description.dump(2) << '\n';
    out.close();
    // The stream is closed before the check so failures while flushing are reported too.
    if (!out) throw std::runtime_error("cannot write " + (dir / "truth.json").string());
}

// The steps of SurveyTruth::write; they throw with a message on failure.
void writeTruthFiles(const std::string& folder, const ReliefScene& scene, const SurveyPlan& plan, const json& shots) {
    fs::create_directories(folder);
    const LocalFrame frame(plan.latitude, plan.longitude);
    // The true grid edges come from whole cells, matching the sample formula written into "grid".
    const double eastMax = scene.eastMin() + scene.cols() * scene.cell();
    const double northMin = scene.northMax() - scene.rows() * scene.cell();
    json buildings = json::array();
    for (const Building& b : scene.buildings())
        buildings.push_back({{"east", b.east}, {"north", b.north}, {"length", b.length}, {"width", b.width},
                             {"rotation", b.rotation}, {"roof", b.roof}});
    json targets = json::array();
    for (const Target& t : scene.targets()) {
        // Each target is also given geodetic coordinates at its recorded height, ground or roof.
        const cv::Vec3d g = frame.toGeodetic({t.east, t.north, t.up});
        targets.push_back({{"name", t.name}, {"east", t.east}, {"north", t.north}, {"up", t.up},
                           {"latitude", g[0]}, {"longitude", g[1]}, {"height", g[2]}});
    }
    json description = surveyDescription(plan, shots);
    description["grid"] = {
        {"cols", scene.cols()}, {"rows", scene.rows()}, {"cell", scene.cell()}, {"east_min", scene.eastMin()},
        {"east_max", eastMax}, {"north_min", northMin}, {"north_max", scene.northMax()},
        {"samples", "cell centres: east = east_min + (col + 0.5) * cell, north = north_max - (row + 0.5) * cell"}};
    // These names must match the files that load reads.
    description["files"] = {{"height", "height.tif"}, {"colour", "colour.png"}, {"roofs", "roofs.png"}};
    description["bounds"] = geographicBounds(frame, scene.eastMin(), eastMax, northMin, scene.northMax());
    description["ground"] = plan.flatGround ? "flat" : "relief";
    description["buildings"] = buildings;
    description["targets"] = targets;
    if (plan.flatGround) description["ground_height"] = ReliefScene::takeoffHeight();

    const fs::path dir(folder);
    writeDescription(dir, description);
    // The height raster is written as 32-bit float, which load requires.
    if (!cv::imwrite((dir / "height.tif").string(), scene.height()) ||
        !cv::imwrite((dir / "colour.png").string(), scene.colour()) ||
        !cv::imwrite((dir / "roofs.png").string(), scene.roofs()))
        throw std::runtime_error("cannot write the truth rasters in " + folder);
}

// The truth of textured level ground: truth.json alone, with the area that
// the views can reach.
void writeLevelTruth(const std::string& folder, const TexturedGround& ground, const SurveyPlan& plan,
                     const json& shots) {
    fs::create_directories(folder);
    const LocalFrame frame(plan.latitude, plan.longitude);
    // The along-track half is used as east and the across-track half as north, the directions of
    // strips flown east and west.
    const cv::Vec2d half = plan.halfExtent();
    json description = surveyDescription(plan, shots);
    description["area"] = {{"east_min", -half[0]}, {"east_max", half[0]}, {"north_min", -half[1]},
                           {"north_max", half[1]}};
    description["bounds"] = geographicBounds(frame, -half[0], half[0], -half[1], half[1]);
    description["ground"] = "flat";
    description["ground_height"] = ground.height();
    description["texture"] = {
        {"kind", "procedural"},
        {"seed", ground.seed()},
        {"description", ground.repeats() ? "value noise on hashed lattices of several scales, defined everywhere, "
                                           "repeating with the period of \"repeat\" (the half turn taken first)"
                                         : "value noise on hashed lattices of several scales, defined everywhere, "
                                           "repeating nowhere"}};
    // Half turn and repeat are written only when used; load sets them again only when their keys
    // are present.
    if (ground.halfTurnRadius() > 0.0)
        description["texture"]["half_turn"] = {{"east", ground.halfTurnCentre()[0]},
                                               {"north", ground.halfTurnCentre()[1]},
                                               {"radius", ground.halfTurnRadius()}};
    if (ground.repeats())
        description["texture"]["repeat"] = {{"east", ground.repeat()[0]}, {"north", ground.repeat()[1]}};
    // Empty lists keep the same keys as relief truths.
    description["buildings"] = json::array();
    description["targets"] = json::array();
    writeDescription(fs::path(folder), description);
}

}  // namespace

bool SurveyTruth::write(const std::string& folder, const ReliefScene& scene, const SurveyPlan& plan, const json& shots,
                        std::string& error) {
    return reported([&] { writeTruthFiles(folder, scene, plan, shots); }, error);
}

bool SurveyTruth::write(const std::string& folder, const TexturedGround& ground, const SurveyPlan& plan,
                        const json& shots, std::string& error) {
    return reported([&] { writeLevelTruth(folder, ground, plan, shots); }, error);
}

// Reads truth.json first; the grid key decides between textured level ground and the rasters.
// Earlier ground and rasters are cleared before parsing, while the error string explains any false
// result.
bool SurveyTruth::load(const std::string& folder, std::string& error) {
    const auto fail = [&](const std::string& why) {
        error = why;
        return false;
    };
    const fs::path dir(folder);
    std::ifstream in(dir / "truth.json");
    if (!in) return fail("cannot open " + (dir / "truth.json").string());
    // Parsing without exceptions marks bad JSON as discarded instead of throwing.
    description_ = json::parse(in, nullptr, false);
    if (description_.is_discarded()) return fail("truth.json is not JSON");
    ground_.reset();
    height_ = colour_ = roofs_ = cv::Mat();
    // Missing keys and wrong value types throw json exceptions, turned into a false return with
    // the message.
    try {
        frame_ = LocalFrame(description_.at("reference").at("latitude").get<double>(),
                            description_.at("reference").at("longitude").get<double>());
        if (!description_.contains("grid")) {
            // Textured level ground: no rasters.
            if (description_.at("ground") != "flat" || description_.at("texture").at("kind") != "procedural")
                return fail("truth.json: no grid, and not textured level ground");
            // The ground is rebuilt from its height and seed, then given half turn and repeat if
            // the description has them.
            ground_.emplace(description_.at("ground_height").get<double>(),
                            description_.at("texture").at("seed").get<uint64_t>());
            if (description_.at("texture").contains("half_turn")) {
                const json& turn = description_.at("texture").at("half_turn");
                ground_->setHalfTurn({turn.at("east").get<double>(), turn.at("north").get<double>()},
                                     turn.at("radius").get<double>());
            }
            if (description_.at("texture").contains("repeat")) {
                const json& period = description_.at("texture").at("repeat");
                ground_->setRepeat({period.at("east").get<double>(), period.at("north").get<double>()});
            }
            return true;
        }
        const json& grid = description_.at("grid");
        cell_ = grid.at("cell").get<double>();
        eastMin_ = grid.at("east_min").get<double>();
        northMax_ = grid.at("north_max").get<double>();
        height_ = cv::imread((dir / "height.tif").string(), cv::IMREAD_UNCHANGED);
        colour_ = cv::imread((dir / "colour.png").string(), cv::IMREAD_COLOR);
        roofs_ = cv::imread((dir / "roofs.png").string(), cv::IMREAD_GRAYSCALE);
        // A raster that fails to load comes back empty, so its type or size check fails as well.
        if (height_.type() != CV_32FC1 || height_.cols != grid.at("cols").get<int>() ||
            height_.rows != grid.at("rows").get<int>() || colour_.size() != height_.size() ||
            roofs_.size() != height_.size())
            return fail("truth rasters missing or not of the grid's size");
    } catch (const json::exception& e) {
        return fail(std::string("truth.json: ") + e.what());
    }
    return true;
}

// Level ground gives its one height everywhere. Otherwise the same bilinear scheme as
// ReliefScene::terrain is run on the height raster, roofs included, returning NaN outside the span
// of cell centres.
double SurveyTruth::heightAt(double east, double north) const {
    if (ground_) return ground_->height();
    const double u = (east - eastMin_) / cell_ - 0.5, v = (northMax_ - north) / cell_ - 0.5;
    if (!(u >= 0.0 && v >= 0.0 && u <= height_.cols - 1.0 && v <= height_.rows - 1.0))
        return std::numeric_limits<double>::quiet_NaN();
    const int c = std::min(static_cast<int>(u), height_.cols - 2), r = std::min(static_cast<int>(v), height_.rows - 2);
    const double fu = u - c, fv = v - r;
    const auto h = [&](int dr, int dc) { return static_cast<double>(height_.at<float>(r + dr, c + dc)); };
    return (h(0, 0) * (1 - fu) + h(0, 1) * fu) * (1 - fv) + (h(1, 0) * (1 - fu) + h(1, 1) * fu) * fv;
}

cv::Vec3b SurveyTruth::colourAt(double east, double north) const {
    if (ground_) {
        const cv::Vec3d c = ground_->colourAt(east, north);
        return {cv::saturate_cast<uint8_t>(c[0]), cv::saturate_cast<uint8_t>(c[1]), cv::saturate_cast<uint8_t>(c[2])};
    }
    // Nearest cell without the half-cell shift, since cell c covers east from eastMin + c * cell:
    // east -149.9 with eastMin -150 and cell 0.25 gives column 0.
    const int c = static_cast<int>(std::floor((east - eastMin_) / cell_));
    const int r = static_cast<int>(std::floor((northMax_ - north) / cell_));
    // Points off the raster come back black.
    if (c < 0 || r < 0 || c >= colour_.cols || r >= colour_.rows) return {0, 0, 0};
    return colour_.at<cv::Vec3b>(r, c);
}

}  // namespace survey
