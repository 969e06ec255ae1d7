/*
 * Turns one frame's recorded GPS position and gimbal attitude, with their stated deviations, into
 * the priors of a RecordPriors. read drops the position when any axis deviation exceeds the
 * maximum. It raises stated positive deviations to a floor and otherwise falls back to defaults.
 * Attitude deviations are capped, then scaled by kDegree. A negative deviation is warned of only
 * on the first frame for its section and key, and is tallied in belowZero_. reportCounts prints
 * the tallies, so it belongs after the last read.
 */
#include "sfm/record_priors.h"

#include "front_end_internal.h"

#include "fw/log.h"
#include "fw/map_frame.h"

#include <algorithm>
#include <cmath>

namespace sfm {
namespace {

using front_end::kDegree;

// Closes the WARNING that names the first frame of a key below 0.
constexpr const char* kLaterCounted = "; later frames with one below 0 are counted at the end of the job.";

}  // namespace

bool RecordPriorsReader::firstBelowZero(const char* section, const char* key, uint64_t frame) {
    // try_emplace keeps an existing entry, so firstFrame stays the earliest frame; the count rises
    // either way, and the first call leaves frames at 1 and returns true.
    auto [it, first] = belowZero_.try_emplace({section, key}, BelowZero{frame, 0});
    ++it->second.frames;
    return first;
}

// One WARNING per section and key that was ever below 0, in belowZero_'s iteration order.
void RecordPriorsReader::reportCounts() const {
    for (const auto& [key, seen] : belowZero_)
        FW_LOG(Warning) << "The \"" << key.first << "\" " << key.second << " was below 0 on " << seen.frames
                        << (seen.frames == 1 ? " frame" : " frames") << " in all; frame " << seen.firstFrame
                        << " was the first.";
}

RecordPriors RecordPriorsReader::read(fw::MapFrame& frame) {
    RecordPriors out;
    pt::Point3d sigma;
    const bool stated = frame.getGPSLLASigma(sigma);
    // Position and its deviations are read apart, so a frame can have a position with no stated
    // deviations and then takes the defaults.
    out.position = frame.getGPSLLA(out.lonLatAlt);
    const double values[3] = {sigma.x, sigma.y, sigma.z};
    const char* keys[3] = {"longitude", "latitude", "altitude"};
    if (out.position && stated) {
        for (int k = 0; k < 3 && out.position; ++k) {
            // One axis over the maximum drops the whole position; clearing out.position ends the
            // loop, so at most one WARNING is logged.
            if (values[k] <= RecordPriors::kMaxPositionSigma) continue;
            FW_LOG(Warning) << "Frame " << frame.id << ": its \"rtk_std\" " << keys[k] << " of " << values[k]
                            << " lies beyond " << RecordPriors::kMaxPositionSigma << " m: its position is not used.";
            out.position = false;
        }
    }
    if (out.position) {
        // Every axis must be positive: (0.01, 0.01, 0.02) has each value raised to
        // kMinPositionSigma if below it, while a 0 on any axis sends all three to the defaults.
        if (stated && sigma.x > 0 && sigma.y > 0 && sigma.z > 0) {
            out.sigma = cv::Vec3d(std::max(sigma.x, RecordPriors::kMinPositionSigma),
                                  std::max(sigma.y, RecordPriors::kMinPositionSigma),
                                  std::max(sigma.z, RecordPriors::kMinPositionSigma));
        } else {
            // 0 says nothing; below 0 no receiver states, and is named.
            for (int k = 0; k < 3 && stated; ++k)
                if (values[k] < 0.0 && firstBelowZero("rtk_std", keys[k], frame.id))
                    FW_LOG(Warning) << "Frame " << frame.id << ": its \"rtk_std\" " << keys[k] << " of " << values[k]
                                    << " is below 0: its position's deviations are taken as "
                                    << RecordPriors::kDefaultHorizontalSigma << ", "
                                    << RecordPriors::kDefaultHorizontalSigma << " and "
                                    << RecordPriors::kDefaultVerticalSigma << " m, as if none were given"
                                    << kLaterCounted;
            out.sigma = cv::Vec3d(RecordPriors::kDefaultHorizontalSigma, RecordPriors::kDefaultHorizontalSigma,
                                  RecordPriors::kDefaultVerticalSigma);
        }
    }

    out.attitude = frame.getAttitude(out.pitchYawRoll);
    if (out.attitude) {
        double pitch = RecordPriors::kDefaultAttitudeSigma, yaw = pitch, roll = pitch;
        pt::Point3d attitudeSigma;
        if (frame.getAttitudeSigma(attitudeSigma)) {
            // The deviation of one angle, degrees.
            auto sigmaOf = [&](const char* key, double stated) {
                if (stated < 0.0) {
                    if (firstBelowZero("attitude_std", key, frame.id))
                        FW_LOG(Warning) << "Frame " << frame.id << ": its \"attitude_std\" " << key << " of " << stated
                                        << " is below 0: taken as " << RecordPriors::kDefaultAttitudeSigma
                                        << " degrees, as if it were not given" << kLaterCounted;
                    return RecordPriors::kDefaultAttitudeSigma;
                }
                // A stated 0 passes here and is floored only after scaling.
                return std::min(stated, RecordPriors::kMaxAttitudeSigma);
            };
            pitch = sigmaOf("pitch", attitudeSigma.x);
            yaw = sigmaOf("yaw", attitudeSigma.y);
            roll = sigmaOf("roll", attitudeSigma.z);
        }
        // attitudeSigma takes the loosest angle, tiltSigma only pitch and roll; pitch 0.5, yaw 3,
        // roll 0.5 gives 3 and 0.5 degrees scaled by kDegree, each then floored at
        // kMinAttitudeSigma.
        out.attitudeSigma = std::max(std::max({pitch, yaw, roll}) * kDegree, RecordPriors::kMinAttitudeSigma);
        out.tiltSigma = std::max(std::max(pitch, roll) * kDegree, RecordPriors::kMinAttitudeSigma);
    }
    return out;
}

}  // namespace sfm
