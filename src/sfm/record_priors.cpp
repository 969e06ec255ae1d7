#include "sfm/record_priors.h"

#include "front_end_internal.h"

#include "fw/log.h"
#include "fw/map_frame.h"

#include <algorithm>
#include <cmath>

namespace sfm {
namespace {

using front_end::kDegree;

// The deviation of one attitude angle, degrees.
double attitudeSigmaOf(const fw::MapFrame& frame, const char* key, double stated) {
    if (stated < 0.0) {
        FW_LOG(Warning) << "Frame " << frame.id << ": its \"attitude_std\" " << key << " of " << stated
                        << " is below 0: taken as " << RecordPriors::kDefaultAttitudeSigma
                        << " degrees, as if it were not given.";
        return RecordPriors::kDefaultAttitudeSigma;
    }
    return std::min(stated, RecordPriors::kMaxAttitudeSigma);
}

}  // namespace

RecordPriors readRecordPriors(fw::MapFrame& frame) {
    RecordPriors out;
    pt::Point3d sigma;
    const bool stated = frame.getGPSLLASigma(sigma);
    out.position = frame.getGPSLLA(out.lonLatAlt);
    if (out.position && stated) {
        const double values[3] = {sigma.x, sigma.y, sigma.z};
        const char* keys[3] = {"longitude", "latitude", "altitude"};
        for (int k = 0; k < 3 && out.position; ++k) {
            if (values[k] <= RecordPriors::kMaxPositionSigma) continue;
            FW_LOG(Warning) << "Frame " << frame.id << ": its \"rtk_std\" " << keys[k] << " of " << values[k]
                            << " lies beyond " << RecordPriors::kMaxPositionSigma << " m: its position is not used.";
            out.position = false;
        }
    }
    if (out.position) {
        if (stated && sigma.x > 0 && sigma.y > 0 && sigma.z > 0)
            out.sigma = cv::Vec3d(std::max(sigma.x, RecordPriors::kMinPositionSigma),
                                  std::max(sigma.y, RecordPriors::kMinPositionSigma),
                                  std::max(sigma.z, RecordPriors::kMinPositionSigma));
        else
            out.sigma = cv::Vec3d(RecordPriors::kDefaultHorizontalSigma, RecordPriors::kDefaultHorizontalSigma,
                                  RecordPriors::kDefaultVerticalSigma);
    }

    out.attitude = frame.getAttitude(out.pitchYawRoll);
    if (out.attitude) {
        double pitch = RecordPriors::kDefaultAttitudeSigma, yaw = pitch, roll = pitch;
        pt::Point3d attitudeSigma;
        if (frame.getAttitudeSigma(attitudeSigma)) {
            pitch = attitudeSigmaOf(frame, "pitch", attitudeSigma.x);
            yaw = attitudeSigmaOf(frame, "yaw", attitudeSigma.y);
            roll = attitudeSigmaOf(frame, "roll", attitudeSigma.z);
        }
        out.attitudeSigma = std::max(std::max({pitch, yaw, roll}) * kDegree, RecordPriors::kMinAttitudeSigma);
        out.tiltSigma = std::max(std::max(pitch, roll) * kDegree, RecordPriors::kMinAttitudeSigma);
    }
    return out;
}

}  // namespace sfm
