/*
 * Turns the program's arguments into the job's JSON configuration. It reads the --task and
 * --config pairs, base64-decodes them, parses them as JSON and checks that the task has a string
 * home and an object dataset. It then builds a two-entry chain: a front end chosen by the locate
 * method and a back end chosen by the dense method, each layered from a work folder under
 * home/.cache, a preset and the user's section. Every refusal echoes a line (except the two
 * unsupported-method cases), fills StartupError with a code from -1 to -8 and returns false.
 * jobConfig is written only on success.
 */
#include "tarn/startup.h"

#include "zel_text/exit_with_error.h"
#include "zel_text/text_codec.h"
#include "fw/json_input.h"
#include "fw/shown.h"
#include "tarn/method_presets.h"

#include <filesystem>
#include <utility>
#include <string>

namespace tarn {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Sets error to the refusal and returns false.
bool refuse(StartupError& error, int code, std::string message) {
    error.code = code;
    error.message = std::move(message);
    return false;
}

// The method text of a section, or "" when it has none that is a string.
std::string methodOf(const json& section) {
    auto it = section.find("method");
    return it != section.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool hasStringMethod(const json& section) {
    // Returns true only when "method" is present and is a string.
    auto it = section.find("method");
    return it != section.end() && it->is_string();
}

// target is taken by value, so the preset passed in stays unchanged. merge_patch follows RFC 7386:
// objects merge key by key, a null removes the key, and any other value replaces the old one.
json patched(json target, const json& patch) {
    target.merge_patch(patch);
    return target;
}

}  // namespace

bool buildJobConfig(const std::vector<std::string>& arguments, std::ostream& echo, json& jobConfig,
                    StartupError& error) {
    // std::endl flushes each line as it is said.
    auto say = [&echo](const std::string& line) { echo << line << std::endl; };
    const MethodPresets& presets = methodPresets();
    const int argc = static_cast<int>(arguments.size());
    // The program name is used only in the usage line, with a fallback when there are no arguments
    // at all.
    const std::string program = argc > 0 ? arguments[0] : "zel_mapper";

    // Options come in pairs; an option without a value is a usage error.
    std::string taskText, configText;
    // For example, {prog, --task, X, --config} gives argc 4 and three options, which is odd. The
    // loop below skips the unpaired option, and this flag still refuses the arguments.
    const bool oddArguments = argc > 1 && (argc - 1) % 2 != 0;
    // Unknown options are skipped, and a repeated option keeps its last value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string& option = arguments[static_cast<size_t>(i)];
        if (option == "--task") taskText = arguments[static_cast<size_t>(i) + 1];
        else if (option == "--config") configText = arguments[static_cast<size_t>(i) + 1];
    }
    // Neither a task nor a config, or an option left without its value.
    if ((taskText.empty() && configText.empty()) || oddArguments) {
        say("Usage: " + program + " --task <task> --config <config>");
        return refuse(error, -1, "Invalid arguments");
    }
    // The task, and the config where one is given, are base64.
    const std::string task = zel::text::base64Decode(taskText);
    if (task.empty()) {
        say("Invalid task");
        return refuse(error, -2, "Invalid task string");
    }
    std::string config;
    if (!configText.empty()) {
        config = zel::text::base64Decode(configText);
        if (config.empty()) {
            say("Invalid config");
            return refuse(error, -3, "Invalid config string");
        }
    }
    // Both are JSON within the bounds on input texts; the config is parsed but not used.
    json taskJson;
    try {
        say("task string: " + task);
        // A parse failure may surface as json::exception or as fw::JsonInputError. Both give code
        // -4, and the second adds its own message.
        taskJson = fw::parseJsonInput(task, "the task");
        if (!config.empty()) {
            say("config string: " + config);
            const json configJson = fw::parseJsonInput(config, "the config");
            (void)configJson;
        }
    } catch (const json::exception&) {
        say("Invalid task or config format");
        return refuse(error, -4, "Invalid task or config format");
    } catch (const fw::JsonInputError& e) {
        say("Invalid task or config format");
        return refuse(error, -4, std::string("Invalid task or config format: ") + e.what());
    }
    say(zel::text::compactJson(taskJson));

    // The task names its home folder and its dataset.
    if (!taskJson.is_object() || !taskJson.contains("home") || !taskJson["home"].is_string()) {
        say("No home");
        return refuse(error, -5, "No home");
    }
    const std::string homeText = taskJson["home"].get<std::string>();
    const fs::path home(homeText);
    // Every work folder set below (sfm, slam, tf, pf, pixfuse) lies under home/.cache.
    const fs::path cache = home / ".cache";
    if (!taskJson.contains("dataset") || !taskJson["dataset"].is_object()) {
        say("No dataset");
        return refuse(error, -6, "No dataset");
    }

    // The job: its home, its log settings, the dataset and the chain built below.
    json job = {{"home", homeText},
                {"verbose", {{"level", "debug"}, {"file", true}, {"console", false}}},
                {"dataset", taskJson["dataset"]},
                {"chain", json::array()}};

    // Front end.
    json locate = taskJson.contains("locate") && taskJson["locate"].is_object() ? taskJson["locate"]
                                                                                 : presets.locateDefault;
    say("locate: " + zel::text::compactJson(locate));
    const std::string locateMethod = methodOf(locate);
    json frontEnd;
    if (hasStringMethod(locate) && locateMethod == "legacy_sfm") {
        frontEnd = {{"name", "legacy_sfm"}, {"type", "front_end"}, {"config", {{"work_dir", (cache / "sfm").string()}}}};
        frontEnd["config"].merge_patch(presets.legacySfmConfig);
    } else if (hasStringMethod(locate) && locateMethod == "zel_slam3") {
        frontEnd = {{"name", "zel_slam3"}, {"type", "front_end"}, {"config", {{"work_dir", (cache / "slam").string()}}}};
        frontEnd["config"].merge_patch(presets.zelSlam3Config);
    } else {
        return refuse(error, -7, "Unsupported locate method" + fw::cut(locateMethod));
    }
    frontEnd["config"].merge_patch(locate);
    job["chain"].push_back(frontEnd);
    say("locate: " + zel::text::compactJson(frontEnd));

    // Sections over their defaults, then the fixed raster tiling.
    struct Section {
        const char* name;
        const json* defaults;
    };
    // Each user section that is an object is patched over its default. A missing or non-object
    // section takes the default as it is.
    const Section sections[] = {{"dense", &presets.denseDefault}, {"dom", &presets.domDefault}, {"dsm", &presets.dsmDefault}};
    json merged;
    for (const Section& s : sections) {
        const json user = taskJson.contains(s.name) ? taskJson[s.name] : json();
        merged[s.name] = user.is_object() ? patched(*s.defaults, user) : *s.defaults;
    }
    // The fixed tiling is applied after the user's values, so its keys override theirs for dom and
    // dsm.
    merged["dom"].merge_patch(presets.domFixedTiling);
    merged["dsm"].merge_patch(presets.dsmFixedTiling);

    // Default tiling locations under the home.
    for (const Section& s : sections) {
        json& section = merged[s.name];
        auto tiling = section.find("tiling");
        if (tiling != section.end() && tiling->is_object()) {
            auto location = tiling->find("location");
            if (location == tiling->end() || !location->is_string()) (*tiling)["location"] = (home / s.name).string();
        }
    }

    // Terrain fusion: the DOM and DSM sections and its work folder.
    json terrainFusion = presets.terrainFusionBase;
    terrainFusion["dom"] = merged["dom"];
    terrainFusion["dsm"] = merged["dsm"];
    terrainFusion["work_dir"] = (cache / "tf").string();

    // Back end, with terrain fusion in its configuration.
    const json& dense = merged["dense"];
    const std::string denseMethod = methodOf(dense);
    json backEnd;
    // The back end is layered the same way: work_dir, then preset, then the dense section.
    // legacy_tf is then assigned whole, replacing any value the preset or the dense section gave
    // it.
    if (hasStringMethod(dense) && denseMethod == "legacy_pf") {
        backEnd = {{"name", "legacy_pf"}, {"type", "back_end"}, {"config", {{"work_dir", (cache / "pf").string()}}}};
        backEnd["config"].merge_patch(presets.legacyPfConfig);
        backEnd["config"].merge_patch(dense);
        backEnd["config"]["legacy_tf"] = terrainFusion;
    } else if (hasStringMethod(dense) && denseMethod == "zel_pixfuse") {
        backEnd = {{"name", "zel_pixfuse"}, {"type", "back_end"}, {"config", {{"work_dir", (cache / "pixfuse").string()}}}};
        backEnd["config"].merge_patch(presets.zelPixfuseConfig);
        backEnd["config"].merge_patch(dense);
        backEnd["config"]["legacy_tf"] = terrainFusion;
        // operator[] creates "specific" as an object when it is absent.
        backEnd["config"]["legacy_tf"]["specific"]["terrainfusion.render_mode"] = 2;
    } else {
        return refuse(error, -8, "Unsupported dense method" + fw::cut(denseMethod));
    }
    // The chain always ends with the front end followed by the back end.
    job["chain"].push_back(backEnd);
    say("dense: " + zel::text::compactJson(backEnd));
    say("Finished chain config: " + zel::text::compactJson(job));
    // jobConfig is assigned only here, so any refusal leaves its earlier contents untouched.
    jobConfig = std::move(job);
    return true;
}

}  // namespace tarn
