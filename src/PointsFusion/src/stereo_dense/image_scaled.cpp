/*
 * Holds a frame's image record and estimates depth ranges from sparse points. loadImage decodes
 * the frame's image file once and records a reason in loadFailure when it cannot. The range
 * helpers turn observed keypoints into camera-space points through their inverse depth and take
 * each point's z along the rectified axis. They return the span of the DBSCAN clusters, or the 2 %
 * and 98 % depths when no cluster forms. computeDepthRangeSeen moves another frame's points into
 * this frame and keeps only those that project inside its image.
 */
#include "stereo_dense/image_scaled.h"

#include "cluster/dbscan.h"
#include "fw/image_decoding.h"
#include "fw/log.h"
#include "fw/shown.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

ImageScaled::ImageScaled() : camera(std::make_shared<fw::CameraImpl>()) {}

ImageScaled::~ImageScaled() {
    // Clears the frame's image when the record goes, so its pixels are released with it.
    if (frame) frame->setImage(fw::GImage(), 0, 0);
}

void ImageScaled::loadImage() {
    // An image already loaded is not decoded again.
    if (!image.empty()) return;
    std::string path;
    // Without a frame the path stays empty, the decode fails and loadFailure is set.
    if (frame) frame->call("GetImagePath", &path);
    cv::Mat decoded;
    std::string why;
    try {
        decoded = readImageFile(path, why);
    } catch (const std::exception& e) {
        decoded.release();
        why = "Failed to load " + fw::shown(path) + ": " + fw::shown(e.what());
    }
    if (decoded.empty()) {
        FW_LOG(Error) << "ImageScaled: Wrong Path! " << fw::shown(path);
        // The reason from readImageFile comes first; only without one is a generic decode reason
        // built.
        loadFailure = why.empty() ? decodeFailure(path, "") : why;
        return;
    }
    image = decoded;
}

namespace {

// The sparse points of a frame in its camera's axes; observed, the count of
// its observations.
std::vector<pt::Point3d> sparsePointsOf(const std::shared_ptr<fw::MapFrame>& frame, size_t* observed = nullptr) {
    std::vector<pt::Point3d> points;
    if (!frame) return points;
    const std::shared_ptr<fw::CameraImpl> camera = frame->getCamera(0);
    if (!camera) return points;
    fw::ObservationMap observations;
    frame->copyObservations(observations);
    if (observed) *observed = observations.size();
    for (const auto& observation : observations) {
        // The keypoint accessors take int, so indices above INT_MAX are skipped.
        if (observation.second > uint64_t(INT_MAX)) continue;
        const int index = int(observation.second);
        pt::Point2d inverseDepth;
        if (!frame->getKeyPointInverseDepth(index, inverseDepth)) continue;
        pt::Point2f pixel;
        if (!frame->getKeyPointPosition(index, pixel)) continue;
        const pt::Point3d ray = camera->unproject(pt::Point2d(pixel.x, pixel.y));
        // Depth is the inverse of x, e.g. 0.25 turns the ray (0.1, 0, 1) into (0.4, 0, 4); a zero
        // inverse depth yields infinite coordinates, which later drop out.
        const double scale = 1.0 / inverseDepth.x;
        points.emplace_back(ray.x * scale, ray.y * scale, ray.z * scale);
    }
    return points;
}

// The densest cluster(s) of the points' depths along the rectified axis,
// else their 2 % and 98 % depths; a cluster holds a 50th of the count.
bool depthRangeOf(const std::vector<pt::Point3d>& points, size_t count, const fw::SE3& rectification, double& dmin,
                  double& dmax) {
    std::vector<vec1d> values;
    double lowest = std::numeric_limits<double>::infinity();
    double highest = -std::numeric_limits<double>::infinity();
    for (const pt::Point3d& p : points) {
        const double z = (rectification * p).z;
        if (!std::isfinite(z)) continue;
        values.emplace_back(z);
        lowest = std::min(lowest, z);
        highest = std::max(highest, z);
    }
    if (values.empty()) return false;

    DBSCAN<vec1d> dbscan;
    // eps is a fiftieth of the span and the minimum is count / 50, e.g. depths 0 to 100 with count
    // 500 give eps 2 and minimum 10; equal depths give eps 0.
    dbscan.run(values, 1, (highest - lowest) / 50.0, uint32_t(std::min<size_t>(count / 50, UINT32_MAX)));
    if (!dbscan.clusters.empty()) {
        dmin = std::numeric_limits<double>::infinity();
        dmax = -std::numeric_limits<double>::infinity();
        // The range is the union of all clusters' extents, so depths outside every cluster do not
        // widen it.
        for (const auto& group : dbscan.clusters)
            for (uint32_t i : group) {
                dmin = std::min(dmin, values[i].x);
                dmax = std::max(dmax, values[i].x);
            }
        return true;
    }
    FW_LOG(Info) << "No cluster detected, tackling by sorting depth";
    std::vector<double> sorted;
    sorted.reserve(values.size());
    for (const vec1d& v : values) sorted.push_back(v.x);
    std::sort(sorted.begin(), sorted.end());
    const size_t m = sorted.size();
    // Example: m = 200 gives i = 4 and j = 196; m = 1 gives 0 for both. j stays below m for every
    // m ≥ 1.
    const size_t i = size_t(double(m) * 0.02);
    const size_t j = size_t(double(m) * 0.98);
    FW_LOG(Info) << "min_num = " << i << "   max_num = " << j;
    dmin = sorted[i];
    dmax = sorted[j];
    return true;
}

}  // namespace

bool ImageScaled::computeDepthRange(const std::shared_ptr<fw::MapFrame>& frame, const fw::SE3& rectification,
                                    double& dmin, double& dmax) {
    size_t observed = 0;
    // The count passed is the number of observations, not of points kept, so the cluster minimum
    // counts the skipped keypoints as well.
    const std::vector<pt::Point3d> points = sparsePointsOf(frame, &observed);
    return depthRangeOf(points, observed, rectification, dmin, dmax);
}

bool ImageScaled::computeDepthRangeSeen(const std::shared_ptr<fw::MapFrame>& from,
                                        const std::shared_ptr<fw::MapFrame>& frame, const fw::SE3& rectification,
                                        double& dmin, double& dmax) {
    if (!from || !frame) return false;
    const std::shared_ptr<fw::CameraImpl> camera = frame->getCamera(0);
    if (!camera) return false;
    // Maps points from the camera axes of from into those of frame.
    const fw::SE3 toFrame = frame->getPose().inverse() * from->getPose();
    std::vector<pt::Point3d> seen;
    for (const pt::Point3d& p : sparsePointsOf(from)) {
        const pt::Point3d q = toFrame * p;
        // Points nearer than 0.1, behind the camera or non-finite are dropped; a NaN z fails the
        // comparison.
        if (!(q.z >= 0.1) || !std::isfinite(q.x) || !std::isfinite(q.y) || !std::isfinite(q.z)) continue;
        const pt::Point2d pixel = camera->project(q);
        if (!(pixel.x >= 0.0 && pixel.y >= 0.0 && pixel.x < camera->width && pixel.y < camera->height)) continue;
        seen.push_back(q);
    }
    // Here the cluster minimum uses only the points kept.
    return depthRangeOf(seen, seen.size(), rectification, dmin, dmax);
}
