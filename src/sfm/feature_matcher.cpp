#include "sfm/feature_matcher.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include <ceres/ceres.h>
#include <ceres/rotation.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/flann.hpp>

namespace sfm {
namespace {

// The farthest a verified match may lie, in baselines: OpenCV's own bound,
// and the one for frames that hover a metre or two apart, 100 m over the
// ground, whose matches are as right as any.
constexpr double kNearFarthest = 50.0;
constexpr double kFarthest = 1e4;

// The descriptor search over train's keypoints, built on first use.
cv::flann::Index& indexOf(const ImageFeatures& train) {
    if (!train.index) {
        // The trees are random: a fixed seed makes every run match alike.
        const cv::RNG saved = cv::theRNG();
        cv::theRNG() = cv::RNG(20241208);
        train.index = std::make_shared<cv::flann::Index>(train.descriptors, cv::flann::KDTreeIndexParams(4));
        cv::theRNG() = saved;
    }
    return *train.index;
}

// The k nearest keypoints of train for each keypoint of query (indices and squared distances).
void knn(const ImageFeatures& query, const ImageFeatures& train, int k, cv::Mat& indices, cv::Mat& distances) {
    indexOf(train).knnSearch(query.descriptors, indices, distances, k, cv::flann::SearchParams(32));
}

// For each keypoint of query, its nearest keypoint of train when it passes
// the ratio test among the candidates that accept allows; -1 otherwise.
template <typename Accept>
std::vector<int> nearest(const cv::Mat& indices, const cv::Mat& distances, int trainSize, double ratio, Accept accept) {
    std::vector<int> best(static_cast<size_t>(indices.rows), -1);
    for (int i = 0; i < indices.rows; ++i) {
        int first = -1;
        float d0 = 0.0f, d1 = -1.0f;  // squared distances
        for (int c = 0; c < indices.cols; ++c) {
            const int j = indices.at<int>(i, c);
            if (j < 0 || j >= trainSize || !accept(i, j)) continue;
            if (first < 0) {
                first = j;
                d0 = distances.at<float>(i, c);
            } else {
                d1 = distances.at<float>(i, c);
                break;
            }
        }
        // A lone candidate passes when the search had none further to offer.
        if (first >= 0 && (d1 < 0.0f || d0 < ratio * ratio * d1)) best[static_cast<size_t>(i)] = first;
    }
    return best;
}

// The mutual pairs of two one-way nearest lists.
std::vector<std::pair<int, int>> mutualPairs(const std::vector<int>& forward, const std::vector<int>& backward) {
    std::vector<std::pair<int, int>> out;
    for (size_t i = 0; i < forward.size(); ++i) {
        const int j = forward[i];
        if (j >= 0 && backward[static_cast<size_t>(j)] == static_cast<int>(i)) out.emplace_back(static_cast<int>(i), j);
    }
    return out;
}

// Sampson distance of a pair of rays to the epipolar geometry E (on the plane z = 1).
double sampson(const cv::Matx33d& E, const cv::Point2f& a, const cv::Point2f& b) {
    const cv::Vec3d x(a.x, a.y, 1.0), y(b.x, b.y, 1.0);
    const cv::Vec3d Ex = E * x, Ety = E.t() * y;
    const double e = y.dot(Ex);
    const double d = Ex[0] * Ex[0] + Ex[1] * Ex[1] + Ety[0] * Ety[0] + Ety[1] * Ety[1];
    return d > 0 ? std::abs(e) / std::sqrt(d) : 1e9;
}

// Sampson distance of a pair of rays to a relative pose (x2 = R x1 + t, t
// of unit length), in processing pixels.
struct SampsonCost {
    SampsonCost(const cv::Point2f& a, const cv::Point2f& b, double focal) : x{a.x, a.y}, y{b.x, b.y}, focal(focal) {}
    template <typename T>
    bool operator()(const T* rotation, const T* t, T* residual) const {
        const T first[3] = {T(x[0]), T(x[1]), T(1.0)}, second[3] = {T(y[0]), T(y[1]), T(1.0)};
        T r[3];
        ceres::AngleAxisRotatePoint(rotation, first, r);
        // E x = t x (R x); E' y = R' (y x t).
        const T ex[3] = {t[1] * r[2] - t[2] * r[1], t[2] * r[0] - t[0] * r[2], t[0] * r[1] - t[1] * r[0]};
        const T yt[3] = {second[1] * t[2] - second[2] * t[1], second[2] * t[0] - second[0] * t[2],
                         second[0] * t[1] - second[1] * t[0]};
        const T inverse[3] = {-rotation[0], -rotation[1], -rotation[2]};
        T ety[3];
        ceres::AngleAxisRotatePoint(inverse, yt, ety);
        const T e = second[0] * ex[0] + second[1] * ex[1] + second[2] * ex[2];
        const T d = ex[0] * ex[0] + ex[1] * ex[1] + ety[0] * ety[0] + ety[1] * ety[1];
        if (!(d > T(0.0))) return false;
        residual[0] = T(focal) * e / ceres::sqrt(d);
        return true;
    }
    double x[2], y[2], focal;
};

// The relative pose that fits all the verified pairs (RANSAC's comes from
// its best sample of five): the guided pass searches along its lines, and
// a pose a little off would keep the matches that agree with its error.
void refinePose(const std::vector<cv::Point2d>& a, const std::vector<cv::Point2d>& b, const cv::Mat& mask, double focal,
                double pixels, cv::Mat& R, cv::Mat& t) {
    double rotation[3], translation[3];
    cv::Mat rvec;
    cv::Rodrigues(R, rvec);
    for (int k = 0; k < 3; ++k) {
        rotation[k] = rvec.at<double>(k);
        translation[k] = t.at<double>(k);
    }
    const double length = std::sqrt(translation[0] * translation[0] + translation[1] * translation[1] + translation[2] * translation[2]);
    if (!(length > 0.0)) return;
    for (double& v : translation) v /= length;
    ceres::Problem problem;
    int used = 0;
    for (size_t k = 0; k < a.size(); ++k) {
        if (!mask.at<uchar>(static_cast<int>(k))) continue;
        problem.AddResidualBlock(new ceres::AutoDiffCostFunction<SampsonCost, 1, 3, 3>(new SampsonCost(a[k], b[k], focal)),
                                 new ceres::HuberLoss(pixels), rotation, translation);
        ++used;
    }
    if (used < 8) return;
    problem.SetManifold(translation, new ceres::SphereManifold<3>());
    ceres::Solver::Options options;
    options.linear_solver_type = ceres::DENSE_QR;
    options.max_num_iterations = 20;
    options.num_threads = 1;
    options.logging_type = ceres::SILENT;
    ceres::Solver::Summary summary;
    ceres::Solve(options, &problem, &summary);
    if (!summary.IsSolutionUsable()) return;
    for (int k = 0; k < 3; ++k) {
        rvec.at<double>(k) = rotation[k];
        t.at<double>(k) = translation[k];
    }
    cv::Rodrigues(rvec, R);
}

// The essential matrix of a relative pose.
cv::Matx33d essentialOf(const cv::Matx33d& R, const cv::Vec3d& t) {
    const cv::Matx33d skew(0, -t[2], t[1], t[2], 0, -t[0], -t[1], t[0], 0);
    return skew * R;
}
cv::Mat essentialOf(const cv::Mat& R, const cv::Mat& t) {
    return cv::Mat(essentialOf(cv::Matx33d(R), cv::Vec3d(t.at<double>(0), t.at<double>(1), t.at<double>(2))));
}

}  // namespace

cv::Vec3d stepDirection(const cv::Matx33d& Ra, const cv::Matx33d& Rb, const std::vector<cv::Point2f>& raysA,
                        const std::vector<cv::Point2f>& raysB, double* spread) {
    const cv::Matx33d R = Rb * Ra.t();  // camera a to camera b
    if (spread) *spread = 3.14159265358979323846;
    if (raysA.size() < 8) return {0, 0, 0};
    cv::Matx33d normal = cv::Matx33d::zeros();
    for (size_t k = 0; k < raysA.size(); ++k) {
        const cv::Vec3d x(raysA[k].x, raysA[k].y, 1.0), y(raysB[k].x, raysB[k].y, 1.0);
        const cv::Vec3d row = (R * x).cross(y);
        normal += row * row.t();
    }
    cv::Mat values, vectors;
    cv::eigen(cv::Mat(normal), values, vectors);
    cv::Vec3d t(vectors.at<double>(2, 0), vectors.at<double>(2, 1), vectors.at<double>(2, 2));
    // Least squares on the unit sphere: the rows' scatter (the smallest
    // eigenvalue over the rows' degrees of freedom) over the next eigenvalue.
    if (spread) {
        const double scatter = std::max(values.at<double>(2), 0.0) / static_cast<double>(raysA.size() - 2);
        const double next = values.at<double>(1);
        if (next > 0.0) *spread = std::sqrt(scatter / next);
    }
    // The sign that puts the points in front of camera a: y = R x depth + t.
    int ahead = 0;
    for (size_t k = 0; k < raysA.size(); ++k) {
        const cv::Vec3d x(raysA[k].x, raysA[k].y, 1.0), y(raysB[k].x, raysB[k].y, 1.0);
        const cv::Vec3d yRx = y.cross(R * x), yt = y.cross(t);
        ahead += -(yt.dot(yRx)) > 0 ? 1 : -1;
    }
    if (ahead < 0) t = -t;
    // x_b = R_b (X - C_b): the centre of b lies along -R_b' t from a's.
    return -(Rb.t() * t);
}

void buildIndex(const ImageFeatures& features) {
    if (!features.empty()) indexOf(features);
}

namespace {

// Twins nearer than this (processing pixels) are one keypoint found twice.
constexpr double kSamePlace = 10.0;
// The share of the keypoints with a twin at one offset that makes a view
// repeat: over ground that repeats, 0.4 to 0.8; over ground that does not
// (a beach, fields, roofs), 0.02 or less.
constexpr double kRepeatShare = 0.2;
constexpr int kTwinCandidates = 4;

using Bins = std::map<std::pair<long, long>, int>;

// Calls take with the count of each bin of the 3 x 3 around bin that holds one.
template <typename Take>
void eachAround(const Bins& bins, const std::pair<long, long>& bin, Take take) {
    for (long dx = -1; dx <= 1; ++dx)
        for (long dy = -1; dy <= 1; ++dy) {
            const auto f = bins.find({bin.first + dx, bin.second + dy});
            if (f != bins.end()) take(f->second);
        }
}

}  // namespace

double viewRepeat(const ImageFeatures& features, double processingFocal) {
    if (features.size() < 8 || !(processingFocal > 0.0)) return 0.0;
    cv::Mat indices, distances;
    knn(features, features, kTwinCandidates, indices, distances);
    Bins bins;
    const int n = static_cast<int>(features.size());
    for (int i = 0; i < indices.rows; ++i)
        for (int c = 0; c < indices.cols; ++c) {
            const int j = indices.at<int>(i, c);
            if (j < 0 || j >= n || j == i) continue;
            cv::Point2d o = cv::Point2d(features.rays[static_cast<size_t>(j)] - features.rays[static_cast<size_t>(i)]) *
                            processingFocal;
            if (!(std::hypot(o.x, o.y) >= kSamePlace)) continue;
            // A twin at o is one at -o seen from the other side.
            if (o.x < 0.0 || (o.x == 0.0 && o.y < 0.0)) o = -o;
            ++bins[{std::lround(o.x / kRepeatBinPixels), std::lround(o.y / kRepeatBinPixels)}];
        }
    // The twins of each bin and the bins around it.
    Bins sums;
    int most = 0;
    for (const auto& entry : bins) {
        int& sum = sums[entry.first];
        eachAround(bins, entry.first, [&sum](int count) { sum += count; });
        most = std::max(most, sum);
    }
    if (double(most) < kRepeatShare * double(n)) return 0.0;
    // Ground that repeats both ways gives a peak for each period within the
    // view, and for their sums: the shortest of those that hold half as
    // many twins as the most.
    double shortest = std::numeric_limits<double>::infinity();
    for (const auto& [bin, sum] : sums) {
        if (2 * sum < most) continue;
        int highest = 0;
        eachAround(sums, bin, [&highest](int around) { highest = std::max(highest, around); });
        if (highest == sum) shortest = std::min(shortest, std::hypot(double(bin.first), double(bin.second)));
    }
    return shortest * kRepeatBinPixels / processingFocal;
}

namespace {

// The depth in the first camera (in baselines) of a match under a relative
// pose (x2 = R x1 + t, t of unit length); not above 0 when the point lies
// behind either camera.
double depthInBaselines(const cv::Matx33d& R, const cv::Vec3d& t, const cv::Point2f& a, const cv::Point2f& b) {
    const cv::Vec3d Rx = R * cv::Vec3d(a.x, a.y, 1.0), y(b.x, b.y, 1.0);
    // z1 R x + t = z2 y.
    const cv::Vec3d yRx = y.cross(Rx), Rxy = Rx.cross(y);
    const double d1 = yRx.dot(yRx), d2 = Rxy.dot(Rxy);
    if (!(d1 > 0.0) || !(d2 > 0.0)) return 0.0;
    const double z1 = -y.cross(t).dot(yRx) / d1, z2 = Rx.cross(t).dot(Rxy) / d2;
    return z2 > 0.0 ? z1 : 0.0;
}

// Matches of a pose's depth lie within this factor of the most common depth
// among the candidates it admits, and of the verified matches' median: a
// twin of the ground a repeat along the epipolar line lies at another.
constexpr double kDepthFactor = 2.0;
// The share of a pair's matches beyond that factor of their median depth
// from which they are taken for a twin of the view (a few stray matches
// make a hundredth or two).
constexpr double kTwinShare = 0.1;

// The most common depth (in baselines) of the candidates that a pose admits
// by their epipolar lines; 0 without any.
template <typename Admits>
double commonDepth(const cv::Mat& indices, int trainSize, const ImageFeatures& first, const ImageFeatures& second,
                   const cv::Matx33d& R, const cv::Vec3d& t, Admits admits) {
    // Bins of an eighth of the factor, in log depth.
    const double width = std::log(kDepthFactor) / 8.0;
    std::map<long, int> bins;
    for (int i = 0; i < indices.rows; ++i)
        for (int c = 0; c < indices.cols; ++c) {
            const int j = indices.at<int>(i, c);
            if (j < 0 || j >= trainSize || !admits(i, j)) continue;
            // Twins a whole repeat along the step hardly move: no depth.
            const double z = depthInBaselines(R, t, first.rays[static_cast<size_t>(i)],
                                              second.rays[static_cast<size_t>(j)]);
            if (z > 0.0 && z < kNearFarthest) ++bins[std::lround(std::log(z) / width)];
        }
    long peak = 0;
    int most = 0;
    for (const auto& [bin, n] : bins) {
        const auto at = [&](long b) {
            const auto f = bins.find(b);
            return f == bins.end() ? 0 : f->second;
        };
        const int around = at(bin - 1) + n + at(bin + 1);
        if (around > most) {
            most = around;
            peak = bin;
        }
    }
    return most > 0 ? std::exp(double(peak) * width) : 0.0;
}

// From the mutual matches on: the essential matrix by RANSAC, the pose that
// fits its inliers, and the guided pass along its lines (within the depth
// factor of the verified matches, when asked).
bool verifyMatches(const ImageFeatures& first, const ImageFeatures& second, const PairMatcher::Candidates& k,
                   std::vector<std::pair<int, int>> mutual, double processingFocal, bool depthGate, PairMatch& out,
                   const MatchSettings& s) {
    const int n1 = static_cast<int>(first.size()), n2 = static_cast<int>(second.size());
    if (mutual.size() < static_cast<size_t>(std::max(8, s.minInliers))) return false;
    std::vector<cv::Point2d> a, b;
    for (const auto& [i, j] : mutual) {
        a.emplace_back(first.rays[static_cast<size_t>(i)]);
        b.emplace_back(second.rays[static_cast<size_t>(j)]);
    }

    const double threshold = s.epipolarPixels / processingFocal;
    cv::Mat mask;
    const cv::Mat E = cv::findEssentialMat(a, b, cv::Mat::eye(3, 3, CV_64F), cv::RANSAC, 0.999, threshold, mask);
    if (E.rows != 3 || E.cols != 3 || mask.empty()) return false;
    cv::Mat R, t;
    // Matches seen as far as OpenCV takes them, unless too few are: then
    // the frames lie too close together for that bound (a hover).
    const cv::Mat ransacMask = mask.clone();
    double farthest = kNearFarthest;
    cv::recoverPose(E, a, b, cv::Mat::eye(3, 3, CV_64F), R, t, farthest, mask, cv::noArray());
    size_t verified = static_cast<size_t>(cv::countNonZero(mask));
    if (verified < static_cast<size_t>(s.minInliers)) {
        farthest = kFarthest;
        mask = ransacMask.clone();
        cv::recoverPose(E, a, b, cv::Mat::eye(3, 3, CV_64F), R, t, farthest, mask, cv::noArray());
        verified = static_cast<size_t>(cv::countNonZero(mask));
    }
    if (verified < static_cast<size_t>(s.minInliers)) return false;

    // The pose that fits all the verified pairs.
    refinePose(a, b, mask, processingFocal, s.epipolarPixels, R, t);
    const cv::Mat refined = essentialOf(R, t);
    const cv::Matx33d Rm(R);
    const cv::Vec3d tm(t.at<double>(0), t.at<double>(1), t.at<double>(2));
    double low = 0.0, high = std::numeric_limits<double>::infinity();
    if (depthGate) {
        std::vector<double> depths;
        for (size_t m = 0; m < a.size(); ++m)
            if (mask.at<uchar>(static_cast<int>(m))) {
                const double z = depthInBaselines(Rm, tm, cv::Point2f(a[m]), cv::Point2f(b[m]));
                if (z > 0.0) depths.push_back(z);
            }
        if (depths.empty()) return false;
        std::nth_element(depths.begin(), depths.begin() + static_cast<std::ptrdiff_t>(depths.size() / 2), depths.end());
        low = depths[depths.size() / 2] / kDepthFactor;
        high = depths[depths.size() / 2] * kDepthFactor;
    }

    // Guided: repeated texture (tree canopy, lawn) fails the ratio test
    // over the whole picture but passes it along the epipolar line. The
    // pairs the relative pose admits are matched again, then checked in
    // front of both views.
    const cv::Matx33d Em(refined);
    auto admits = [&](int i, int j) {
        const cv::Point2f &x = first.rays[static_cast<size_t>(i)], &y = second.rays[static_cast<size_t>(j)];
        if (!(sampson(Em, x, y) < threshold)) return false;
        if (!depthGate) return true;
        const double z = depthInBaselines(Rm, tm, x, y);
        return z > low && z < high;
    };
    auto forwardLine = [&](int i, int j) { return admits(i, j); };
    auto backwardLine = [&](int j, int i) { return admits(i, j); };
    mutual = mutualPairs(nearest(k.forwardIndices, k.forwardDistances, n2, s.guidedRatio, forwardLine),
                         nearest(k.backwardIndices, k.backwardDistances, n1, s.guidedRatio, backwardLine));
    a.clear();
    b.clear();
    for (const auto& [i, j] : mutual) {
        a.emplace_back(first.rays[static_cast<size_t>(i)]);
        b.emplace_back(second.rays[static_cast<size_t>(j)]);
    }
    if (mutual.size() < static_cast<size_t>(s.minInliers)) return false;
    mask = cv::Mat(static_cast<int>(mutual.size()), 1, CV_8U, cv::Scalar(255));
    cv::recoverPose(refined, a, b, cv::Mat::eye(3, 3, CV_64F), R, t, farthest, mask, cv::noArray());
    for (size_t m = 0; m < mutual.size(); ++m)
        if (mask.at<uchar>(static_cast<int>(m))) out.inliers.push_back(mutual[m]);
    if (out.inliers.size() < static_cast<size_t>(s.minInliers)) {
        out = PairMatch();
        return false;
    }
    out.rotation = cv::Matx33d(R);
    out.closeTogether = farthest > kNearFarthest;
    out.direction = cv::Vec3d(t.at<double>(0), t.at<double>(1), t.at<double>(2));
    return true;
}

// Candidates for the guided passes: the nearest few descriptors both ways.
constexpr int kCandidates = 8;

}  // namespace

PairMatcher::PairMatcher(const ImageFeatures& first, const ImageFeatures& second, double processingFocal,
                         const MatchSettings& settings)
    : first_(first), second_(second), focal_(processingFocal), settings_(settings) {
    usable_ = first.size() >= 8 && second.size() >= 8 && processingFocal > 0.0;
    if (!usable_) return;
    knn(first, second, kCandidates, k_.forwardIndices, k_.forwardDistances);
    knn(second, first, kCandidates, k_.backwardIndices, k_.backwardDistances);
}

bool PairMatcher::own(PairMatch& out) const {
    out = PairMatch();
    if (!usable_) return false;
    const int n1 = static_cast<int>(first_.size()), n2 = static_cast<int>(second_.size());
    auto any = [](int, int) { return true; };
    const std::vector<std::pair<int, int>> mutual = mutualPairs(
        nearest(k_.forwardIndices, k_.forwardDistances, n2, settings_.ratio, any),
        nearest(k_.backwardIndices, k_.backwardDistances, n1, settings_.ratio, any));
    return verifyMatches(first_, second_, k_, mutual, focal_, false, out, settings_);
}

double PairMatcher::commonDepthOn(const cv::Matx33d& rotation, const cv::Vec3d& direction, double tolerance) const {
    const double length = cv::norm(direction);
    if (!usable_ || !(length > 0.0) || !(tolerance > 0.0)) return 0.0;
    const cv::Vec3d t = direction / length;
    const cv::Matx33d E = essentialOf(rotation, t);
    auto onLine = [&](int i, int j) {
        return sampson(E, first_.rays[static_cast<size_t>(i)], second_.rays[static_cast<size_t>(j)]) < tolerance;
    };
    return commonDepth(k_.forwardIndices, static_cast<int>(second_.size()), first_, second_, rotation, t, onLine);
}

bool PairMatcher::onPose(const cv::Matx33d& rotation, const cv::Vec3d& direction, double tolerance, double depth,
                         PairMatch& out) const {
    out = PairMatch();
    if (!(depth > 0.0)) depth = commonDepthOn(rotation, direction, tolerance);
    if (!(depth > 0.0)) return false;
    const int n1 = static_cast<int>(first_.size()), n2 = static_cast<int>(second_.size());
    const cv::Vec3d t = direction / cv::norm(direction);
    const cv::Matx33d E = essentialOf(rotation, t);
    // The candidates on the pose's epipolar lines, at the depth most of them share.
    auto admits = [&](int i, int j) {
        const cv::Point2f &x = first_.rays[static_cast<size_t>(i)], &y = second_.rays[static_cast<size_t>(j)];
        if (!(sampson(E, x, y) < tolerance)) return false;
        const double z = depthInBaselines(rotation, t, x, y);
        return z > depth / kDepthFactor && z < depth * kDepthFactor;
    };
    auto forward = [&](int i, int j) { return admits(i, j); };
    auto backward = [&](int j, int i) { return admits(i, j); };
    const std::vector<std::pair<int, int>> mutual = mutualPairs(
        nearest(k_.forwardIndices, k_.forwardDistances, n2, settings_.guidedRatio, forward),
        nearest(k_.backwardIndices, k_.backwardDistances, n1, settings_.guidedRatio, backward));
    return verifyMatches(first_, second_, k_, mutual, focal_, true, out, settings_);
}

void PairMatcher::keepNearMedianDepth(PairMatch& match, const cv::Matx33d& rotation, const cv::Vec3d& direction,
                                      double median) const {
    if (!(median > 0.0)) return;
    const cv::Vec3d t = direction / cv::norm(direction);
    std::vector<std::pair<int, int>> kept;
    for (const auto& [i, j] : match.inliers) {
        const double z = depthInBaselines(rotation, t, first_.rays[static_cast<size_t>(i)],
                                          second_.rays[static_cast<size_t>(j)]);
        if (z > median / kDepthFactor && z < median * kDepthFactor) kept.emplace_back(i, j);
    }
    // A few stray matches beyond it are left to the adjustment, as on any
    // ground; a group of them is a twin of the view.
    if (double(match.inliers.size() - kept.size()) < kTwinShare * double(match.inliers.size())) return;
    match.inliers = std::move(kept);
}

double PairMatcher::depthOf(const PairMatch& match, const cv::Matx33d& rotation, const cv::Vec3d& direction) const {
    const double length = cv::norm(direction);
    if (!(length > 0.0)) return 0.0;
    std::vector<double> depths;
    for (const auto& [i, j] : match.inliers) {
        if (i < 0 || j < 0 || static_cast<size_t>(i) >= first_.size() || static_cast<size_t>(j) >= second_.size())
            continue;
        const double z = depthInBaselines(rotation, direction / length, first_.rays[static_cast<size_t>(i)],
                                          second_.rays[static_cast<size_t>(j)]);
        if (z > 0.0) depths.push_back(z);
    }
    if (depths.empty()) return 0.0;
    std::nth_element(depths.begin(), depths.begin() + static_cast<std::ptrdiff_t>(depths.size() / 2), depths.end());
    return depths[depths.size() / 2];
}

}  // namespace sfm
