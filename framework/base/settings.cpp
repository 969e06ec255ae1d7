/*
 * Resolves named settings of int, double, string and 3-D point type. A value comes from raw text
 * set through setvar or loadJson, else from the environment variable of the same name, else from
 * the default. Each typed getter caches its first result in a map for its type and returns a
 * reference into that map, so setvar with overwrite can update the value in place. texts_ keeps
 * the raw text of each name, and reportText prints the typed maps and the raw texts in two aligned
 * columns. All of it lives in one process-wide instance guarded by mutex_.
 */
#include "fw/settings.h"

#include "fw/log.h"
#include "fw/shown.h"

#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

namespace fw {

namespace {

const char* const kRule = "------------------------------------------------------------------------------\n";

// Both columns are left-aligned and padded to 39 characters; a longer text is not cut and widens
// the line.
void appendEntry(std::string& out, const std::string& name, const std::string& value) {
    std::ostringstream line;
    line << std::left << std::setw(39) << name << "  " << std::setw(39) << value << '\n';
    out += line.str();
}

template <typename T>
std::string valueText(const T& value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

// Formatted extraction into a variable holding the default: "12abc" gives 12,
// "abc" gives 0, blank text keeps the default.
template <typename T>
T readValue(const std::string& text, const T& defaultValue) {
    T value = defaultValue;
    try {
        std::istringstream in(text);
        in >> value;
    } catch (...) {
        std::cerr << "Failed to read value from " << fw::shown(text) << std::endl;
        value = defaultValue;
    }
    return value;
}

// Strings take the text as it stands, spaces included, not only its first word.
template <>
std::string readValue<std::string>(const std::string& text, const std::string&) {
    return text;
}

std::string defaultText(int value) { return std::to_string(value); }

std::string defaultText(double value) {
    std::ostringstream text;
    // Twelve fixed decimals: a default of 0.5 is stored as the text 0.500000000000.
    text << std::fixed << std::setprecision(12) << value;
    return text.str();
}

std::string defaultText(const std::string& value) { return value; }

SettingsWithType<pt::Point3d>& pointMap() {
    static std::shared_ptr<SettingsWithType<pt::Point3d>> points = std::make_shared<SettingsWithType<pt::Point3d>>();
    return *points;
}

}  // namespace

template <typename T>
std::string SettingsWithType<T>::reportText() {
    std::lock_guard<std::mutex> lock(mutex);
    std::string out;
    for (const auto& entry : data) appendEntry(out, entry.first, valueText(entry.second));
    return out;
}

// reportText is defined only here, so each type the Settings maps use is instantiated here.
template struct SettingsWithType<int>;
template struct SettingsWithType<double>;
template struct SettingsWithType<std::string>;

Settings& Settings::instance() {
    static std::shared_ptr<Settings> store = std::make_shared<Settings>();
    return *store;
}

Settings::~Settings() {
    // Read with mode 0, so asking for the flag does not store its default as text.
    if (GetInt("Settings.DumpAllVars", 0, 0) != 0) {
        std::cout << std::endl;
        std::cout << reportText();
        std::cout.flush();
    }
}

template <typename T>
T& Settings::getTyped(SettingsWithType<T>& map, const std::string& name, const T& defaultValue, int mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A name already read keeps its cached value; the default and mode of later calls are ignored.
    if (T* cached = map.find(name)) return *cached;

    std::optional<std::string> text;
    auto it = texts_.find(name);
    if (it != texts_.end()) {
        text = it->second;
    } else if (const char* env = std::getenv(name.c_str())) {
        text = std::string(env);
    }
    // A value read from the environment is cached but gets no entry in texts_, so it is missing
    // from the report's raw-text part.
    if (text) return map.insert(name, readValue<T>(*text, defaultValue));

    T& entry = map.insert(name, defaultValue);
    // Mode bit 1 also stores the default as the name's text through setvarLocked, so it shows in
    // the report.
    if (mode & 1) setvarLocked(name, defaultText(defaultValue), true);
    return entry;
}

int& Settings::GetInt(const std::string& name, int defaultValue, int mode) {
    return getTyped(ints_, name, defaultValue, mode);
}

double& Settings::GetDouble(const std::string& name, double defaultValue, int mode) {
    return getTyped(doubles_, name, defaultValue, mode);
}

std::string& Settings::GetString(const std::string& name, const std::string& defaultValue, int mode) {
    return getTyped(strings_, name, defaultValue, mode);
}

pt::Point3d Settings::GetPoint3d(const std::string& name, const pt::Point3d& defaultValue) {
    std::lock_guard<std::mutex> lock(mutex_);
    SettingsWithType<pt::Point3d>& points = pointMap();
    if (const pt::Point3d* cached = points.find(name)) return *cached;

    std::optional<std::string> text;
    auto it = texts_.find(name);
    if (it != texts_.end()) {
        text = it->second;
    } else if (const char* env = std::getenv(name.c_str())) {
        text = std::string(env);
    }
    // Without any text the default is cached but, unlike in the typed getters, never stored as
    // text.
    if (!text) return points.insert(name, defaultValue);

    // Example: the text 1.5 2 gives the point (1.5, 2, 0).
    pt::Point3d point(0.0, 0.0, 0.0);
    std::istringstream in(*text);
    double x = 0.0, y = 0.0, z = 0.0;
    // A failed read leaves 0.0 for it and for every later coordinate.
    if (in >> x) {
        point.x = x;
        if (in >> y) {
            point.y = y;
            if (in >> z) point.z = z;
        }
    }
    // The point is cached here, and setvarLocked never touches this map, so a later setvar does
    // not change it.
    points.insert(name, point);
    return point;
}

bool Settings::setvar(std::string name, std::string text, bool overwrite) {
    std::lock_guard<std::mutex> lock(mutex_);
    return setvarLocked(name, text, overwrite);
}

bool Settings::setvarLocked(const std::string& name, const std::string& text, bool overwrite) {
    if (overwrite) {
        // Parse everything first, so a bad number changes nothing.
        std::optional<int> intValue;
        std::optional<double> doubleValue;
        // Only names already cached as int or double are parsed; stoi reads a leading number, so
        // 12abc sets 12, and text with no leading number throws.
        if (ints_.find(name)) intValue = std::stoi(text);
        if (doubles_.find(name)) doubleValue = std::stod(text);
        if (intValue) {
            if (int* entry = ints_.find(name)) {
                // Each write into a cached entry also takes that map's own mutex, besides mutex_.
                std::lock_guard<std::mutex> mapLock(ints_.mutex);
                *entry = *intValue;
            }
        }
        if (doubleValue) {
            if (double* entry = doubles_.find(name)) {
                std::lock_guard<std::mutex> mapLock(doubles_.mutex);
                *entry = *doubleValue;
            }
        }
        if (std::string* entry = strings_.find(name)) {
            std::lock_guard<std::mutex> mapLock(strings_.mutex);
            *entry = text;
        }
    }
    // True only when the name had no text yet; an existing text changes only with overwrite.
    auto it = texts_.find(name);
    if (it == texts_.end()) {
        texts_.emplace(name, text);
        return true;
    }
    if (overwrite) it->second = text;
    return false;
}

void Settings::loadJson(const nlohmann::json& json, Settings& store, const std::string& prefix) {
    if (!json.is_object() && !json.is_array()) {
        FW_LOG(Warning) << "Settings::loadJson: " << json.type_name() << " value has no members, nothing loaded";
        return;
    }
    size_t index = 0;
    for (auto it = json.begin(); it != json.end(); ++it, ++index) {
        // Nested objects extend the prefix with a dot, while arrays below the top level are stored
        // whole as JSON text: {"a":{"b":[5,6]}} sets a.b to [5,6].
        const std::string key = prefix + (json.is_object() ? it.key() : std::to_string(index));
        const nlohmann::json& member = it.value();
        if (member.is_object()) {
            loadJson(member, store, key + ".");
        } else if (member.is_string()) {
            store.setvar(key, member.get<std::string>(), true);
        } else if (member.is_boolean()) {
            // Booleans become 1 or 0, which GetInt can read.
            store.setvar(key, member.get<bool>() ? "1" : "0", true);
        } else {
            // Numbers, null and arrays are stored as their JSON text, such as 2.5 or null.
            store.setvar(key, member.dump(), true);
        }
    }
}

// True only for names already read as doubles; raw texts and the other types do not count.
bool Settings::exist(const std::string& name) { return doubles_.find(name) != nullptr; }

bool Settings::hasText(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_.count(name) > 0;
}

std::string Settings::reportText() {
    std::lock_guard<std::mutex> lock(mutex_);
    // With nothing read and nothing set the report is empty.
    if (ints_.empty() && doubles_.empty() && strings_.empty() && texts_.empty()) return "";

    std::string out;
    out += "================================== Var report ===============================\n";
    out += "NAME                                     VALUE                                \n";
    if (!ints_.empty()) out += kRule + ints_.reportText();
    if (!doubles_.empty()) out += kRule + doubles_.reportText();
    if (!strings_.empty()) out += kRule + strings_.reportText();
    out += kRule;
    // The raw texts follow the typed values under a last rule, so a name that was both read and
    // set appears in both parts.
    for (const auto& entry : texts_) appendEntry(out, entry.first, entry.second);
    out += "=============================== End of Var report ===========================\n";
    out += "\n";
    return out;
}

}  // namespace fw
