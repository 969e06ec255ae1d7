#pragma once
// What the front end takes of a frame's record as priors: its position with
// the standard deviations it states, and its gimbal attitude with a standard
// deviation. Deviations that no receiver or gimbal could state are answered
// here, each with a WARNING naming the frame and the key.

#include "pt/point.h"

#include <memory>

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

// The frame's priors as the front end takes them (no position when the
// frame gives none it can use).
RecordPriors readRecordPriors(fw::MapFrame& frame);

}  // namespace sfm
