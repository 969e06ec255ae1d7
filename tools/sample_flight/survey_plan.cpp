/*
 * Defines named survey flights and turns them into per-shot records. byName fills preset plans,
 * setPlanned swaps the regular grid for an explicit shot list, and groundPoint lays strips out
 * from the north in a serpentine. shots turns plan points into geodetic positions and attitudes
 * with small seeded jitter, rounded as a drone writes them, and recorded adds seeded Gaussian
 * error to such records. halfExtent sizes the ground area the views can reach.
 */
#include "survey/survey_plan.h"

#include "survey/local_frame.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace survey {
namespace {

// The value that a drone's text of it reads back as.
double rounded(double value, int decimals) {
    // Printing and parsing back yields exactly the double a reader of the text gets:
    // rounded(12.34567, 2) gives 12.35.
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return std::strtod(text, nullptr);
}

}  // namespace

bool SurveyPlan::byName(const std::string& name, SurveyPlan& plan) {
    // Each preset starts from defaults; "small" is the defaults unchanged. An unknown name returns
    // false with a reset plan that keeps the name.
    plan = SurveyPlan();
    plan.name = name;
    if (name == "small") return true;
    if (name == "large") {
        plan.strips = 3;
        plan.framesPerStrip = 12;
        return true;
    }
    if (name == "flat" || name == "flat-noisy") {
        plan.strips = 3;
        plan.framesPerStrip = 10;
        plan.height = 100.0;
        plan.spacing = 20.0;
        plan.stripSpacing = 50.0;
        plan.camera.fx = plan.camera.fy = 1000.0;
        plan.flatGround = true;
        if (name == "flat-noisy") {
            plan.noise = {2.0, 3.0, 1.0, 20241209};
            plan.positionStd[0] = plan.positionStd[1] = 2.0;
            plan.positionStd[2] = 3.0;
            plan.attitudeStd[0] = plan.attitudeStd[1] = plan.attitudeStd[2] = 1.0;
        }
        return true;
    }
    if (name == "long") {
        plan.strips = 13;
        plan.framesPerStrip = 12;
        plan.height = 100.0;
        plan.spacing = 24.0;       // 75 % forward overlap
        plan.stripSpacing = 51.2;  // 60 % side overlap
        plan.camera.width = 640;
        plan.camera.height = 480;
        plan.camera.fx = plan.camera.fy = 500.0;
        plan.camera.cx = 320.0;
        plan.camera.cy = 240.0;
        plan.texturedGround = true;
        return true;
    }
    return false;
}

bool SurveyPlan::setPlanned(const std::vector<PlannedShot>& shots, std::string& error) {
    if (shots.empty()) {
        error = "a plan needs one shot or more";
        return false;
    }
    double furthest = 0.0, highest = 0.0;
    for (size_t k = 0; k < shots.size(); ++k) {
        const PlannedShot& s = shots[k];
        // The first shot is compared with strip 0, so it may lie on strip 0 or 1; after that each
        // strip equals or follows the previous one.
        const int before = k > 0 ? shots[k - 1].strip : 0;
        if (s.strip != before && s.strip != before + 1) {
            error = "shot " + std::to_string(k) + ": strip " + std::to_string(s.strip) + " after strip " +
                    std::to_string(before) + " (strips are flown in order from 0)";
            return false;
        }
        // The negated tests also reject NaN positions and heights.
        if (!(s.position >= 0.0 && s.position * spacing <= 1e4) || !(s.height > 0.0 && s.height <= 1e4)) {
            error = "shot " + std::to_string(k) + ": a place of " + std::to_string(s.position) + " and a height of " +
                    std::to_string(s.height) + " m cannot be flown";
            return false;
        }
        furthest = std::max(furthest, s.position);
        highest = std::max(highest, s.height);
    }
    // The plan changes only after every shot passes, so a rejected list leaves it as it was.
    planned = shots;
    strips = shots.back().strip + 1;
    // Furthest place 10.4 gives 12 frames per strip; frames is cleared so the grid cap of shots()
    // does not apply.
    framesPerStrip = static_cast<int>(std::ceil(furthest)) + 1;
    height = highest;
    frames = 0;
    return true;
}

cv::Vec2d SurveyPlan::groundPoint(int strip, double position) const {
    // Strips from the north, in a serpentine: east-bound strips start in the west.
    const double step = (position - (framesPerStrip - 1) / 2.0) * spacing;
    return {strip % 2 == 0 ? step : -step, ((strips - 1) / 2.0 - strip) * stripSpacing};
}

cv::Vec2d SurveyPlan::halfExtent() const {
    // Half the footprint at the lowest ground, tilted by up to two degrees, and a margin.
    const double depth = height + 12.0;
    const double reach = depth * std::tan(2.0 * 3.141592653589793 / 180.0) + 8.0;
    // Half the strip length, 1 m, half the image footprint at that depth, and the tilt reach;
    // along-track comes first and is rounded up to whole tens of metres.
    const double alongTrack = (framesPerStrip - 1) / 2.0 * spacing + 1.0 + depth * camera.height / 2 / camera.fy + reach;
    const double acrossTrack = (strips - 1) / 2.0 * stripSpacing + 1.0 + depth * camera.width / 2 / camera.fx + reach;
    return {std::ceil(alongTrack / 10.0) * 10.0, std::ceil(acrossTrack / 10.0) * 10.0};
}

std::vector<SurveyShot> SurveyPlan::shots(double takeoffHeight) const {
    const LocalFrame frame(latitude, longitude);
    // All draws come from one seeded generator in a fixed order per shot, so a plan repeats the
    // same shots.
    cv::RNG rng(seed);
    std::vector<SurveyShot> out;
    // A shot of the plan: the strip, the place along it in spacings from
    // its start, the height.
    auto place = [&](int s, double along, double over) {
        const bool eastBound = s % 2 == 0;
        const cv::Vec2d planned = groundPoint(s, along);
        // Jitter of up to 0.5 m east, 0.7 m north and 0.4 m up.
        const double east = planned[0] + rng.uniform(-0.5, 0.5);
        const double north = planned[1] + rng.uniform(-0.7, 0.7);
        const double up = takeoffHeight + over + rng.uniform(-0.4, 0.4);
        const cv::Vec3d geo = frame.toGeodetic({east, north, up});
        SurveyShot shot;
        shot.index = static_cast<int>(out.size());
        shot.strip = s;
        // The interval is truncated to whole units before multiplying by the shot's index.
        shot.timestamp = startTime + static_cast<int64_t>(interval) * shot.index;
        shot.latitude = rounded(geo[0], 9);
        shot.longitude = rounded(geo[1], 9);
        shot.altitude = rounded(geo[2], 3);
        // Taken from the already rounded altitude, so the two fields agree in text.
        shot.relativeAltitude = rounded(shot.altitude - takeoffHeight, 3);
        // Pitch lies 0 to 1.5 degrees off straight down; yaw is near 90 for east-bound strips and
        // -90 for west-bound ones.
        shot.pitch = rounded(-90.0 + rng.uniform(0.0, 1.5), 2);
        shot.yaw = rounded((eastBound ? 90.0 : -90.0) + rng.uniform(-1.5, 1.5), 2);
        shot.roll = rounded(rng.uniform(-0.8, 0.8), 2);
        out.push_back(shot);
    };
    if (!planned.empty()) {
        // A planned list replaces the regular grid and ignores the frames cap.
        for (const PlannedShot& p : planned) place(p.strip, p.position, p.height);
        return out;
    }
    for (int s = 0; s < strips; ++s) {
        for (int j = 0; j < framesPerStrip; ++j) {
            // A positive frames cuts the flight after that many shots, even in mid-strip.
            if (frames > 0 && static_cast<int>(out.size()) == frames) return out;
            place(s, j, height);
        }
    }
    return out;
}

std::vector<SurveyShot> SurveyPlan::recorded(const std::vector<SurveyShot>& shots, double takeoffHeight) const {
    if (!noise.any()) return shots;
    const LocalFrame frame(latitude, longitude);
    // A generator separate from the flight's, so adding noise does not change the flight itself.
    cv::RNG rng(noise.seed);
    std::vector<SurveyShot> out;
    for (SurveyShot s : shots) {
        // The error is applied in metres east, north and up, then converted back and rounded like
        // a fresh record.
        const cv::Vec3d at = frame.fromGeodetic(s.latitude, s.longitude, s.altitude);
        const cv::Vec3d error(rng.gaussian(noise.horizontal), rng.gaussian(noise.horizontal), rng.gaussian(noise.vertical));
        const cv::Vec3d geo = frame.toGeodetic(at + error);
        s.latitude = rounded(geo[0], 9);
        s.longitude = rounded(geo[1], 9);
        s.altitude = rounded(geo[2], 3);
        s.relativeAltitude = rounded(s.altitude - takeoffHeight, 3);
        s.pitch = rounded(s.pitch + rng.gaussian(noise.attitude), 2);
        s.yaw = rounded(s.yaw + rng.gaussian(noise.attitude), 2);
        s.roll = rounded(s.roll + rng.gaussian(noise.attitude), 2);
        out.push_back(s);
    }
    return out;
}

}  // namespace survey
