#pragma once
// Matches of two frames' keypoints: nearest descriptors both ways with the
// ratio test, then the essential matrix by RANSAC keeps the matches that fit
// one relative pose.

#include "sfm/image_features.h"

#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace sfm {

struct MatchSettings {
    double ratio = 0.8;            // best over second-best descriptor distance
    double guidedRatio = 0.9;      // the same among the candidates on the epipolar line
    double epipolarPixels = 1.0;   // RANSAC threshold, in processing pixels
    int minInliers = 30;           // fewer: the frames do not overlap
};

struct PairMatch {
    std::vector<std::pair<int, int>> inliers;  // keypoint of the first, of the second
    cv::Matx33d rotation = cv::Matx33d::eye();  // first camera axes to second camera axes
    cv::Vec3d direction{0, 0, 0};               // unit translation, in the second camera's axes
    // The frames hardly moved apart (a hover): the matches and the rotation
    // hold, the direction tells little.
    bool closeTogether = false;
};

// Builds the keypoints' descriptor search index, which matching otherwise
// builds on first use: before matching one frame in several pairs at once.
void buildIndex(const ImageFeatures& features);

// The direction from frame a's centre to frame b's (world), given their
// rotations (world to camera), from their matched rays: the translation
// that best fits the epipolar constraint with the rotations held (over flat
// ground the essential matrix alone may take a tilted twin, stepping along
// the ground's normal). Zero when the rays cannot tell it. spread, where
// given, takes the angle (radians) by which the rays' scatter about the fit
// lets the direction turn: one deviation, across its worst-told way.
cv::Vec3d stepDirection(const cv::Matx33d& Ra, const cv::Matx33d& Rb, const std::vector<cv::Point2f>& raysA,
                        const std::vector<cv::Point2f>& raysB, double* spread = nullptr);

// The offset on the plane z = 1 (metres per metre of depth) at which a view
// repeats itself, as over ground that repeats: a fifth or more of its
// keypoints have a twin (one of their three nearest descriptors, away from
// their own place) at one offset. 0 where none does. Builds the view's
// search index.
double viewRepeat(const ImageFeatures& features, double processingFocal);
// The bin of viewRepeat's offsets, in processing pixels: no repeat it gives
// is shorter.
constexpr double kRepeatBinPixels = 8.0;

// The matches of two frames' keypoints (first, then second), from the few
// nearest descriptors of each both ways, found once. Thread rules: none of
// its own; const calls may run side by side once the frames' search indices
// are built (buildIndex).
class PairMatcher {
public:
    PairMatcher(const ImageFeatures& first, const ImageFeatures& second, double processingFocal,
                const MatchSettings& settings = MatchSettings());

    // The images' own matches: false (out empty) when fewer than minInliers
    // are verified.
    bool own(PairMatch& out) const;
    // The same where a relative pose is expected (x2 = rotation x1 + t, t
    // along direction), as records tell it: over ground that repeats, or
    // looks the same turned half round, a keypoint's twin passes the ratio
    // test nowhere, but its match stands alone on the pose's epipolar line
    // (within tolerance, on the plane z = 1) at the depth most candidates
    // there share, or at the depth given (in the first camera, in baselines).
    // The verified pose is the images' own.
    bool onPose(const cv::Matx33d& rotation, const cv::Vec3d& direction, double tolerance, double depth,
                PairMatch& out) const;
    // That depth, in the first camera and in baselines; 0 without candidates.
    double commonDepthOn(const cv::Matx33d& rotation, const cv::Vec3d& direction, double tolerance) const;
    // The median depth (in the first camera, in baselines) of a match's
    // inliers under a relative pose; 0 without any in front of both.
    double depthOf(const PairMatch& match, const cv::Matx33d& rotation, const cv::Vec3d& direction) const;
    // Leaves out the inliers beyond the factor of the guided passes from
    // that median (depthOf's, given) where they make a tenth of them or
    // more: twins of the view further along the step fit its epipolar lines
    // at another depth. Nothing without a median.
    void keepNearMedianDepth(PairMatch& match, const cv::Matx33d& rotation, const cv::Vec3d& direction,
                             double median) const;

    struct Candidates {
        cv::Mat forwardIndices, forwardDistances, backwardIndices, backwardDistances;
    };

private:
    const ImageFeatures& first_;
    const ImageFeatures& second_;
    double focal_;
    MatchSettings settings_;
    bool usable_ = false;
    Candidates k_;
};

}  // namespace sfm
