#pragma once
// What the front end takes of a frame's record as priors: its position with
// the standard deviations it states, and its gimbal attitude with a standard
// deviation. Deviations that no receiver or gimbal could state are answered
// here: a position beyond reach with a WARNING for each frame, a deviation
// below 0 with one WARNING for each key in a job.

#include "pt/point.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

namespace fw {
class MapFrame;
}

namespace sfm {

struct RecordPriors {
    // A position deviation above this (metres, on any axis) is no position.
    static constexpr double kMaxPositionSigma = 10000.0;
    // Deviations given as 0 or below: no accuracy stated.
    static constexpr double kDefaultHorizontalSigma = 5.0, kDefaultVerticalSigma = 10.0;
    // The least position deviation taken (metres).
    static constexpr double kMinPositionSigma = 0.005;
    // An attitude deviation below 0 counts as not given (degrees); one above
    // a half turn is a half turn.
    static constexpr double kDefaultAttitudeSigma = 5.0, kMaxAttitudeSigma = 180.0;
    // The attitude prior is never tighter than this (radians).
    static constexpr double kMinAttitudeSigma = 0.05 * 3.14159265358979323846 / 180.0;

    bool position = false;         // the record's position is used
    pt::Point3d lonLatAlt;         // degrees, degrees, metres
    cv::Vec3d sigma{0, 0, 0};      // metres: longitude, latitude, altitude
    bool attitude = false;         // the record's attitude is used
    pt::Point3d pitchYawRoll;      // degrees
    double attitudeSigma = 0.0;    // radians, the largest of the three
    double tiltSigma = 0.0;        // radians, of pitch and roll
};

// Reads the records of one job's frames. A deviation below 0 counts as not
// given; the first frame that states one for a key is named by a WARNING,
// later ones are only counted, and reportCounts gives the count of each such
// key once the job's frames are read.
// Thread rules: none; it belongs to the thread that tracks the frames.
class RecordPriorsReader {
public:
    // The frame's priors as the front end takes them (no position when the
    // frame gives none it can use).
    RecordPriors read(fw::MapFrame& frame);
    // One WARNING for each key named by read: on how many frames in all.
    void reportCounts() const;

private:
    // Notes a deviation below 0 of a key of a section ("rtk_std",
    // "latitude"); true for the first one in the job, which the caller names.
    bool firstBelowZero(const char* section, const char* key, uint64_t frame);

    struct BelowZero {
        uint64_t firstFrame = 0;
        size_t frames = 0;
    };
    std::map<std::pair<std::string, std::string>, BelowZero> belowZero_;
};

}  // namespace sfm
