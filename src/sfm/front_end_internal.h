#pragma once
// Constants and rotation helpers shared by the front end's core and its
// two drivers (batch and live).

#include "sfm/block_adjuster.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include <opencv2/core.hpp>

namespace sfm {
namespace front_end {

constexpr double kDegree = 3.14159265358979323846 / 180.0;
// Without gimbal angles the camera is taken to look down (its image top
// along the flight, for a start only): a loose prior on the viewing
// direction, for the rotation about a single strip's line.
constexpr double kNadirSigma = 10.0 * kDegree;
// Depth support of a handed-on point: of its nearest keypoints in the
// image, this many must lie within the tolerance of its depth.
constexpr size_t kSupportNeighbours = 8;
constexpr int kMinSupport = 2;
constexpr double kSupportTolerance = 0.01;
// Live: the most points the window's adjustment solves for.
constexpr size_t kWindowPoints = 2000;
// Live: how much looser the absolute GPS prior of a frame is than its record says.
constexpr double kLiveGpsLoosening = 20.0;
// Live: the frames' spread (weighted by their GPS accuracy) the GPS must
// show before it tells the scale (to about 1 / sqrt of it).
constexpr double kMinScaleSpread = 2500.0;
// Live: the spread at which the held frames of a flight's start are handed
// on: the scale to 1 / 300, which keeps neighbours' relative positions
// within 1 % of their baseline at three standard deviations.
constexpr double kSettledScaleSpread = 300.0 * 300.0;
// A recorded attitude that the images turn by more than this from its
// neighbours' is wrong (a gimbal heading half a turn off on a strip flown
// backwards): the images give that frame's heading.
constexpr double kHeadingDisagreement = 30.0 * kDegree;
// A turn within kHeadingDisagreement of this is half round: what a view
// that looks the same turned half round matches as well as its own.
constexpr double kHalfTurn = 180.0 * kDegree;
// The end of the INFO line (FrontEnd::sayTwin) of a twin of the view left out.
constexpr const char* kTwinNotUsed = ", and do not where the records place the frames: the pair is not used.";
// Points departing from the plane that fits a frame's points by this much
// of their depth (the median over the frames of the median) tell the radial
// terms and the principal point from a bend of the block.
constexpr double kReliefForLens = 0.01;
// The focal length trades with the flying height until the relief is larger
// still. Below this, a focal length refined with the lens follows what the
// lens model leaves out rather than the ground: on the real flight (tree
// canopy over a lawn, 1.4 %) it came out 7 % above the camera's and its DSM
// 1.8 m below the one of the recorded focal length.
constexpr double kReliefForFocalLength = 0.015;
// A GPS position this many of its standard deviations off the fit counts half.
constexpr double kGpsLossSigmas = 3.0;

// Whether a frame's pose is a number throughout.
inline bool finitePose(const BlockFrame& b) {
    for (int k = 0; k < 3; ++k)
        if (!std::isfinite(b.rotation[k]) || !std::isfinite(b.centre[k])) return false;
    return true;
}

// The nearest rotation to a 3x3 matrix.
inline cv::Matx33d nearestRotation(const cv::Matx33d& M) {
    cv::Mat w, u, vt;
    cv::SVD::compute(cv::Mat(M), w, u, vt);
    cv::Matx33d R = cv::Matx33d(cv::Mat(u * vt));
    if (cv::determinant(R) < 0) {
        cv::Mat d = cv::Mat::eye(3, 3, CV_64F);
        d.at<double>(2, 2) = -1.0;
        R = cv::Matx33d(cv::Mat(u * d * vt));
    }
    return R;
}

// The turn about the viewing axis (radians) that best fits a relative
// rotation of two cameras, and the rotation of that turn.
inline double viewTurn(const cv::Matx33d& relative) {
    return std::atan2(relative(1, 0) - relative(0, 1), relative(0, 0) + relative(1, 1));
}
inline cv::Matx33d aboutViewingAxis(double turn) {
    const double c = std::cos(turn), s = std::sin(turn);
    return cv::Matx33d(c, -s, 0, s, c, 0, 0, 0, 1);
}
// The angle of a rotation, radians.
inline double rotationAngle(const cv::Matx33d& R) { return std::acos(std::clamp((cv::trace(R) - 1.0) / 2.0, -1.0, 1.0)); }

// An angle in (-pi, pi].
inline double wrapAngle(double a) { return std::remainder(a, 2.0 * 3.14159265358979323846); }

// How much more a pair's images turn its second camera about the viewing
// axis from its first (relative: first camera axes to second) than the two
// cameras' rotations (world to camera) do, radians.
inline double headingOffset(const cv::Matx33d& relative, const cv::Matx33d& first, const cv::Matx33d& second) {
    return wrapAngle(viewTurn(relative) - viewTurn(second * first.t()));
}

// A pair's step lies within this angle of the step of its frames' records
// through either frame's recorded heading (the gimbal's heading, and the
// step the images tell), besides the records' own accuracy: a pair matched a
// repeat of the ground away steps tens of degrees off, or backwards.
constexpr double kStepAngle = 10.0 * kDegree;
// Where the records tell a pair's pose, its matches lie within this of the
// records' epipolar lines (radians on the plane z = 1): the gimbal's error.
constexpr double kRecordedPoseTolerance = 2.0 * kDegree;
// A pair's matches lie within this factor of the depth that most candidates
// share on the records' epipolar lines (relief of a fifth of the flying
// height passes); a twin of the view a repeat further along the step lies
// nearer by the repeat (a quarter, for a repeat of 72 m and a step of 24 m).
constexpr double kDepthDisagreement = 1.5;

// Smaller turns between neighbours are left to the adjustment.
constexpr double kHeadingKept = 5.0 * kDegree;

// Along a strip neighbours keep their heading: a larger relative rotation
// is a turn or a wrong decomposition, and the images' chain breaks there.
inline bool sameHeading(const cv::Matx33d& relative) { return (cv::trace(relative) - 1.0) / 2.0 > std::cos(5.0 * kDegree); }


}  // namespace front_end
}  // namespace sfm
