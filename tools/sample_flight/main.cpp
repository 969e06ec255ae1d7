// sample_flight FOLDER: writes a short synthetic flight into FOLDER (made when
// missing): six JPEG frames of a textured ground seen straight down along an
// east-bound flight line, and "frames.json", the dataset file of their frame
// records. Prints the dataset file's path.
// sample_flight --survey small|large|flat|flat-noisy|long [--embed-metadata]
// [--k1 K] [--frames N] FOLDER: a survey in parallel strips, with its ground
// truth; --k1 renders it through a lens with that radial distortion, which the
// records do not mention; --frames flies the long survey for N frames;
// --plan flies it as a plan file places each shot (its strip, its place
// along the strip and its height) and gives its camera, and may paint a
// disc of ground that looks the same turned half round and have the ground
// repeat.
#include "reported.h"
#include "survey/survey_writer.h"
#include "synthetic/ground_scene.h"

#include <cmath>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr double kLatitude = 22.5;    // middle of the flight line
constexpr double kLongitude = 113.9;
constexpr double kHeight = 60.0;      // metres above the ground
constexpr double kSpacing = 12.0;     // metres between frames, about 80 % overlap
constexpr double kHeading = 90.0;     // east
constexpr int kFrames = 6;
constexpr double kStartTime = 1733650000.0;
constexpr double kInterval = 2.0;     // seconds between frames
const cv::Size kSize(640, 480);
const cv::Matx33d kK(500, 0, 320, 0, 500, 240, 0, 0, 1);

// A whole text that is a finite number.
bool parseNumber(const std::string& text, double& value) {
    size_t used = 0;
    try {
        value = std::stod(text, &used);
    } catch (const std::exception&) {
        return false;
    }
    return used == text.size() && std::isfinite(value);
}

// object[key] when the object holds a number there; NaN otherwise.
double numberAt(const json& object, const char* key) {
    return object.is_object() && object.contains(key) && object[key].is_number() ? object[key].get<double>()
                                                                                 : std::nan("");
}

json frameRecord(const std::string& uri, const synthetic::Shot& shot, double timestamp) {
    return {{"uri", uri},
            {"timestamp", timestamp},
            {"gps", {{"longitude", shot.lon}, {"latitude", shot.lat}, {"altitude", shot.alt}}},
            {"rtk_std", {{"longitude", 0.02}, {"latitude", 0.02}, {"altitude", 0.05}}},
            {"relative_altitude", kHeight},
            {"attitude", {{"pitch", -90.0}, {"yaw", shot.yaw}, {"roll", 0.0}}},
            {"attitude_std", {{"pitch", 0.5}, {"yaw", 1.0}, {"roll", 0.5}}},
            {"calibration",
             {{"width", kSize.width}, {"height", kSize.height}, {"fx", kK(0, 0)}, {"fy", kK(1, 1)},
              {"cx", kK(0, 2)}, {"cy", kK(1, 2)}, {"k1", 0.0}, {"k2", 0.0}, {"p1", 0.0}, {"p2", 0.0},
              {"k3", 0.0}}}};
}

// The steps of writeFlight; they throw with a message on any failure.
std::string writeFlightFiles(const fs::path& folder) {
    fs::create_directories(folder);
    if (!fs::is_directory(folder)) throw std::runtime_error("not a folder: " + folder.string());

    synthetic::GroundScene scene = synthetic::GroundScene::make(2000, 0.1);  // 200 m square
    synthetic::placeScene(scene, kLatitude, kLongitude);
    json records = json::array();
    for (int i = 0; i < kFrames; ++i) {
        const double east = (i - (kFrames - 1) / 2.0) * kSpacing;
        const synthetic::Shot shot = synthetic::shotOver(kLatitude, kLongitude, east, 0.0, kHeight, kHeading);
        cv::Mat colour;
        cv::cvtColor(scene.render(kK, shot.R, shot.C, kSize), colour, cv::COLOR_GRAY2BGR);
        const fs::path image = folder / ("frame_0" + std::to_string(i) + ".jpg");
        if (!cv::imwrite(image.string(), colour, {cv::IMWRITE_JPEG_QUALITY, 95}))
            throw std::runtime_error("cannot write " + image.string());
        records.push_back(frameRecord(image.string(), shot, kStartTime + i * kInterval));
    }

    const fs::path dataset = folder / "frames.json";
    std::ofstream out(dataset);
    out << records.dump(2) << '\n';
    out.close();
    if (!out) throw std::runtime_error("cannot write " + dataset.string());
    return dataset.string();
}

// A plan file: {"camera": {"width": W, "height": H, "focal": F}, "strips":
// [[[place, height], ...], ...], "half_turn": {"strip": S, "place": P,
// "across": A, "radius": R}, "repeat": {"east": PE, "north": PN}}, each
// strip's shots in flight order, a place in frame spacings from the strip's
// start, a height in metres above the take-off point; the camera is optional
// (the principal point at the picture's centre), and so are the disc of
// ground that looks the same turned half round the point A metres north of
// the point under a place (A 0 when not given) and the period of a ground
// that repeats. False, with the reason, for a file that is not one.
bool readPlan(const std::string& file, survey::SurveyPlan& plan, std::string& error) {
    std::ifstream in(file);
    const json text = json::parse(in, nullptr, false);
    if (!in.is_open() || text.is_discarded() || !text.is_object() || !text.contains("strips") ||
        !text["strips"].is_array()) {
        error = "the plan " + file + " is not a JSON object with \"strips\"";
        return false;
    }
    std::vector<survey::PlannedShot> shots;
    for (size_t s = 0; s < text["strips"].size(); ++s)
        for (const json& shot : text["strips"][s]) {
            if (!shot.is_array() || shot.size() != 2 || !shot[0].is_number() || !shot[1].is_number()) {
                error = "the plan's strip " + std::to_string(s) + " holds " + shot.dump() + ", not [place, height]";
                return false;
            }
            shots.push_back({static_cast<int>(s), shot[0].get<double>(), shot[1].get<double>()});
        }
    if (text.contains("camera")) {
        const json& c = text["camera"];
        for (const char* key : {"width", "height", "focal"})
            if (!(numberAt(c, key) >= 16.0 && numberAt(c, key) <= 20000.0)) {
                error = std::string("the plan's camera needs a \"") + key + "\" from 16 to 20000";
                return false;
            }
        plan.camera.width = c["width"].get<int>();
        plan.camera.height = c["height"].get<int>();
        plan.camera.fx = plan.camera.fy = c["focal"].get<double>();
        plan.camera.cx = plan.camera.width / 2.0;
        plan.camera.cy = plan.camera.height / 2.0;
    }
    if (!plan.setPlanned(shots, error)) {
        error = "the plan " + file + ": " + error;
        return false;
    }
    if (text.contains("half_turn")) {
        const json& h = text["half_turn"];
        const double place = numberAt(h, "place"), radius = numberAt(h, "radius");
        const double across = h.is_object() && h.contains("across") ? numberAt(h, "across") : 0.0;
        if (!(numberAt(h, "strip") >= 0.0 && numberAt(h, "strip") < plan.strips) || !h["strip"].is_number_integer() ||
            !(place >= 0.0 && place * plan.spacing <= 1e4) || !(radius > 0.0 && radius <= 1e4) ||
            !(std::abs(across) <= 1e4)) {
            error = "the plan " + file +
                    ": its \"half_turn\" needs a \"strip\" of the plan, a \"place\" from 0, a \"radius\" "
                    "above 0 and, when given, an \"across\" of metres, within 10 km";
            return false;
        }
        plan.halfTurn = {h["strip"].get<int>(), place, radius, across};
    }
    if (text.contains("repeat")) {
        const json& r = text["repeat"];
        const cv::Vec2d period(numberAt(r, "east"), numberAt(r, "north"));
        if (!(period[0] > 0.0 && period[0] <= 1e4 && period[1] > 0.0 && period[1] <= 1e4)) {
            error = "the plan " + file +
                    ": its \"repeat\" needs an \"east\" and a \"north\" period above 0, within 10 km";
            return false;
        }
        plan.repeat = period;
    }
    return true;
}

// Sets dataset to the flight's dataset file; false, with the reason in
// error, on failure.
bool writeFlight(const fs::path& folder, std::string& dataset, std::string& error) {
    return survey::reported([&] { dataset = writeFlightFiles(folder); }, error);
}

}  // namespace

int main(int argc, char** argv) {
    std::string folder, surveyName, planFile;
    double k1 = 0.0, frames = 0.0;
    survey::SurveyOptions options;
    bool usage = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--survey" && i + 1 < argc)
            surveyName = argv[++i];
        else if (arg == "--embed-metadata")
            options.embedMetadata = true;
        else if (arg == "--k1" && i + 1 < argc)
            usage = !parseNumber(argv[++i], k1) || usage;
        else if (arg == "--frames" && i + 1 < argc)
            usage = !parseNumber(argv[++i], frames) || frames != std::floor(frames) || frames < 1 || frames > 10000 ||
                    usage;
        else if (arg == "--plan" && i + 1 < argc)
            planFile = argv[++i];
        else if (folder.empty() && !arg.empty() && arg[0] != '-')
            folder = arg;
        else
            usage = true;
    }
    survey::SurveyPlan plan;
    const bool surveyMode = !surveyName.empty();
    if (usage || folder.empty() || (surveyMode && !survey::SurveyPlan::byName(surveyName, plan)) ||
        ((options.embedMetadata || k1 != 0.0) && !surveyMode) || std::abs(k1) > 0.5 ||
        ((frames > 0 || !planFile.empty()) && !plan.texturedGround) || (frames > 0 && !planFile.empty())) {
        std::cerr << "usage: sample_flight FOLDER | sample_flight --survey small|large|flat|flat-noisy|long "
                     "[--embed-metadata] [--k1 K] [--frames N | --plan FILE (long only)] FOLDER"
                  << std::endl;
        return 1;
    }
    plan.camera.k1 = k1;
    if (frames > 0) {
        plan.frames = static_cast<int>(frames);
        plan.strips = (plan.frames + plan.framesPerStrip - 1) / plan.framesPerStrip;
    }
    std::string path, dataset, error;
    if (!planFile.empty() && !readPlan(planFile, plan, error)) {
        std::cerr << "sample_flight: " << error << std::endl;
        return 1;
    }
    if (!survey::reported([&] { path = fs::absolute(folder).lexically_normal().string(); }, error) ||
        !(surveyMode ? survey::writeSurvey(plan, path, options, dataset, error) : writeFlight(path, dataset, error))) {
        std::cerr << "sample_flight: " << error << std::endl;
        return 1;
    }
    std::cout << dataset << std::endl;
    return 0;
}
