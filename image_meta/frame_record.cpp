/*
 * Turns the image metadata held in a settings store into a JSON frame record and wraps it as one
 * output line. buildFrameRecord always sets the URI and a timestamp, taken from the DateTime text
 * through dateToTimestamp or else from the steady clock, and adds calibration, GPS,
 * relative-altitude and attitude groups only when their inputs are present and finite. Calibration
 * numbers come from parseDewarpData, and dateToTimestamp reads its fields with scanInt, which
 * follows scanf's "%d". frameLine serialises the finished record and nests that text as a string
 * in the output object.
 */
#include "image_meta/frame_record.h"

#include "fw/settings.h"
#include "image_meta/number_text.h"
#include "image_meta/store_access.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>

namespace imagemeta {

namespace {

// Result of one integer scan: a number read, no digits at the position, or digits that do not fit
// an int.
enum class Scanned { Number, None, TooLarge };

// One "%d" of scanf: optional white space, sign and at least one digit; None
// when there is no number, TooLarge when it does not fit an int.
Scanned scanInt(const std::string& s, size_t& pos, int& out) {
    size_t p = pos;
    while (p < s.size() && std::isspace(static_cast<unsigned char>(s[p]))) ++p;
    bool negative = false;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) negative = s[p++] == '-';
    if (p >= s.size() || !std::isdigit(static_cast<unsigned char>(s[p]))) return Scanned::None;
    int64_t v = 0;
    bool overflow = false;
    for (; p < s.size() && std::isdigit(static_cast<unsigned char>(s[p])); ++p) {
        // Once the value passes 2^40, which no int can reach, further digits only set the overflow
        // flag, so v * 10 never overflows int64_t however many digits follow.
        if (v > (int64_t(1) << 40)) overflow = true;
        else v = v * 10 + (s[p] - '0');
    }
    if (negative) v = -v;
    if (overflow || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
        return Scanned::TooLarge;
    out = static_cast<int>(v);
    // The position advances only when a number was read; on None or TooLarge the caller's pos is
    // left unchanged.
    pos = p;
    return Scanned::Number;
}

// Used on year - 1900 and month - 1, which can fall outside int even though the scanned fields
// fit.
bool fitsInt(int64_t v) { return v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max(); }

bool allFinite(std::initializer_list<double> values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// Seconds on the monotonic steady clock, whose epoch is unspecified, so the value orders frames
// but is not calendar time.
double steadySeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Numbers are gathered in a local vector first, so a bad piece leaves values untouched.
bool parseDewarpData(const std::string& text, std::vector<double>& values) {
    const size_t semicolon = text.find(';');
    // Text without a semicolon is accepted and adds no numbers.
    if (semicolon == std::string::npos) return true;
    std::vector<double> numbers;
    size_t start = semicolon + 1;
    for (;;) {
        const size_t comma = text.find(',', start);
        // Takes the text from start up to the next comma, or to the end when there is none.
        const std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const bool last = comma == std::string::npos;
        double v = 0;
        // Only an empty final piece, as after a trailing comma, is allowed to hold no number.
        if (readNumberText(piece, v)) numbers.push_back(v);
        else if (!(last && piece.empty())) return false;
        if (last) break;
        start = comma + 1;
    }
    values.insert(values.end(), numbers.begin(), numbers.end());
    return true;
}

// The date is taken by value because the dash replacement edits it.
int64_t dateToTimestamp(std::string date) {
    // Turning dashes into colons lets "2021-03-04" read the same as "2021:03:04".
    std::replace(date.begin(), date.end(), '-', ':');
    // "%d:%d:%d %d:%d:%d"; reading stops at the first field that fails.
    int fields[6] = {2020, 0, 0, 0, 0, 0};
    // Before each field: none for the year, an exact colon for month, day, minute and second, and
    // optional white space before the hour; a colon field stops reading when no colon sits right
    // at pos.
    const char separators[6] = {0, ':', ':', ' ', ':', ':'};
    size_t pos = 0;
    for (int i = 0; i < 6; ++i) {
        if (separators[i] == ':') {
            if (pos >= date.size() || date[pos] != ':') break;
            ++pos;
        } else if (separators[i] == ' ') {
            while (pos < date.size() && std::isspace(static_cast<unsigned char>(date[pos]))) ++pos;
        }
        // A field that is not read keeps its default and ends the loop, so every later field keeps
        // its default too.
        const Scanned scanned = scanInt(date, pos, fields[i]);
        if (scanned == Scanned::TooLarge) return -1;
        if (scanned == Scanned::None) break;
    }
    // Example: with only the year read, month 0 becomes tm_mon -1 and day 0 comes before day 1,
    // which mktime normalises to 30 November of the year before.
    const int64_t year = int64_t(fields[0]) - 1900;
    const int64_t month = int64_t(fields[1]) - 1;
    if (!fitsInt(year) || !fitsInt(month)) return -1;
    std::tm tm{};
    tm.tm_year = static_cast<int>(year);
    tm.tm_mon = static_cast<int>(month);
    tm.tm_mday = fields[2];
    tm.tm_hour = fields[3];
    tm.tm_min = fields[4];
    tm.tm_sec = fields[5];
    // -1 lets mktime decide whether daylight saving time applies to the local date.
    tm.tm_isdst = -1;
    // mktime returns -1 when the broken-down time cannot be represented.
    return static_cast<int64_t>(std::mktime(&tm));
}

nlohmann::json buildFrameRecord(fw::Settings& store, const std::string& uri) {
    nlohmann::json record = nlohmann::json::object();
    record["uri"] = uri;

    const std::string date = store.GetString("DateTime", "");
    // The date is used only when the store's timestamp reads as 0.0; the date path puts an integer
    // in the record, the clock path a double.
    if (!date.empty() && store.GetDouble("timestamp", 0.0) == 0.0) {
        record["timestamp"] = dateToTimestamp(date);
    } else {
        record["timestamp"] = steadySeconds();
    }

    const int width = store.GetInt("ImageWidth", 0);
    const int height = store.GetInt("ImageHeight", 0);
    // Width and height occupy c[0] and c[1] so the dewarp numbers land at c[2] onward: fx, fy, the
    // cx and cy offsets, then k1, k2, p1, p2, k3.
    std::vector<double> c = {double(width), double(height)};
    // At least four dewarp numbers are needed, giving six entries in c.
    if (parseDewarpData(store.GetString("DewarpData", ""), c) && c.size() >= 6) {
        // Offsets are added to the integer half size. Example: width 5472 and offset -12.25 give
        // 2736 - 12.25 = 2723.75; an odd width such as 5473 also halves to 2736.
        c[4] += width / 2;
        c[5] += height / 2;
        // Distortion needs all five coefficients, which means nine dewarp numbers; with five to
        // eight the coefficients are written as 0 and numbers past the ninth are ignored.
        const bool distortion = c.size() >= 11;
        record["calibration"] = {
            {"width", c[0]},
            {"height", c[1]},
            {"fx", c[2]},
            {"fy", c[3]},
            {"cx", c[4]},
            {"cy", c[5]},
            {"k1", distortion ? c[6] : 0.0},
            {"k2", distortion ? c[7] : 0.0},
            {"p1", distortion ? c[8] : 0.0},
            {"p2", distortion ? c[9] : 0.0},
            {"k3", distortion ? c[10] : 0.0},
        };
    }

    // Position is written only when all three coordinates are stored as numbers.
    if (hasNumber(store, "Longitude") && hasNumber(store, "Latitude") && hasNumber(store, "Altitude")) {
        const double lon = store.GetDouble("Longitude", 0.0);
        const double lat = store.GetDouble("Latitude", 0.0);
        const double alt = store.GetDouble("Altitude", 0.0);
        // Sigmas default to 5, 5 and 10 when the store gives the default back.
        const double lonSigma = store.GetDouble("LongitudeSigma", 5.0);
        const double latSigma = store.GetDouble("LatitudeSigma", 5.0);
        const double altSigma = store.GetDouble("AltitudeSigma", 10.0);
        // Any non-finite coordinate or sigma drops both the gps and rtk_std groups together.
        if (allFinite({lon, lat, alt, lonSigma, latSigma, altSigma})) {
            record["gps"] = {{"longitude", lon}, {"latitude", lat}, {"altitude", alt}};
            record["rtk_std"] = {{"longitude", lonSigma}, {"latitude", latSigma}, {"altitude", altSigma}};
        }
    }

    if (hasNumber(store, "RelativeAltitude")) {
        const double relative = store.GetDouble("RelativeAltitude", 0.0);
        if (std::isfinite(relative)) record["relative_altitude"] = relative;
    }

    // Attitude follows the same rule as position, with default sigmas 1 for pitch, 10 for yaw and
    // 1 for roll.
    if (hasNumber(store, "CameraPitch") && hasNumber(store, "CameraYaw") && hasNumber(store, "CameraRoll")) {
        const double pitch = store.GetDouble("CameraPitch", 0.0);
        const double yaw = store.GetDouble("CameraYaw", 0.0);
        const double roll = store.GetDouble("CameraRoll", 0.0);
        const double pitchSigma = store.GetDouble("CameraPitchSigma", 1.0);
        const double yawSigma = store.GetDouble("CameraYawSigma", 10.0);
        const double rollSigma = store.GetDouble("CameraRollSigma", 1.0);
        if (allFinite({pitch, yaw, roll, pitchSigma, yawSigma, rollSigma})) {
            record["attitude"] = {{"pitch", pitch}, {"yaw", yaw}, {"roll", roll}};
            record["attitude_std"] = {{"pitch", pitchSigma}, {"yaw", yawSigma}, {"roll", rollSigma}};
        }
    }
    return record;
}

// The record is nested as its compact text inside a string member, so the output line carries one
// JSON value.
std::string frameLine(const nlohmann::json& record) {
    const nlohmann::json line = {{"frame", record.dump()}};
    return line.dump();
}

}  // namespace imagemeta
