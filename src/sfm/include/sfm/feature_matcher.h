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

// The share of a frame's keypoints whose nearest other keypoint (by
// descriptor, passing the ratio test) lies where one half turn of the
// picture about a point puts it: near 1 for a view that looks the same
// turned half round (a sports pitch, a symmetric roof seen straight down),
// near 0 otherwise. Builds the search index as matching does.
double halfTurnShare(const ImageFeatures& features, double ratio = MatchSettings().ratio);
// A share at or above this looks the same turned half round: its pairs
// match it turned as well as not, and only its record tells which. The
// long sample survey's views lay at 0.06 at most (0.13 beside such a
// disc), the real flight's at 0.001; the one over the middle of a disc
// that looks the same turned at 0.6, a step from it at 0.3.
constexpr double kAlikeTurned = 0.2;

// False (out empty) when fewer than minInliers matches are verified.
bool matchFeatures(const ImageFeatures& first, const ImageFeatures& second, double processingFocal, PairMatch& out,
                   const MatchSettings& settings = MatchSettings());

}  // namespace sfm
