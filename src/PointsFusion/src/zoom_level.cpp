// The zoom level of a whole located map, from its median flying height.
#include "cluster/dbscan.h"
#include "fw/geodetic.h"
#include "fw/log.h"
#include "fw/settings.h"
#include "pointsfusion/points_fusion.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// The frame is kept with its height so that the median record's GPS position can be read after
// sorting.
struct HeightRecord {
    std::shared_ptr<fw::MapFrame> frame;
    double height;
};

// Focal length in pixels; false for a camera without one.
bool focalOf(const std::shared_ptr<fw::MapFrame>& frame, double& f) {
    const std::shared_ptr<fw::CameraImpl> camera = frame ? frame->getCamera(0) : nullptr;
    if (!camera) return false;
    const std::vector<double> p = camera->parameterVector();
    if (p.size() < 3) return false;
    // The third camera parameter is the focal length; a vector with fewer than three entries means
    // the camera has none.
    f = p[2];
    return true;
}

}  // namespace

// Samples every step-th frame. For each frame with a focal length and GPS, turns its key points
// with positive inverse depth into up offsets from the camera in local ENU axes, and takes the
// frame's ground as the mean of the largest DBSCAN cluster. The median frame height and its GPS
// latitude, or configured fallbacks, then give the gsd and the zoom.
bool PointsFusion::calcZoomLevel(const std::shared_ptr<fw::Map>& map) {
    if (!map) return false;
    std::vector<std::shared_ptr<fw::MapFrame>> frames;
    map->getFrames(frames);
    const size_t n = frames.size();
    if (n == 0) return false;
    // At most 100 frames take step 1; 101 to 500 take step 2; above that, n / 500 + 2. For
    // example, 1200 gives 4, and 4000 gives 10.
    size_t step = n < 101 ? 1 : (n <= 500 ? 2 : n / 500 + 2);
    // Caps the step at 10, so 5000 frames, which would give 12, are sampled every 10th.
    step = std::min<size_t>(step, 10);

    fw::Settings& settings = fw::Settings::instance();
    double f = 0.0;
    bool haveFocal = false;
    std::vector<HeightRecord> records;
    for (size_t i = 0; i < n; i += step) {
        const std::shared_ptr<fw::MapFrame>& frame = frames[i];
        if (!frame) continue;
        double frameFocal = 0.0;
        if (!focalOf(frame, frameFocal)) {
            FW_LOG(Warning) << "Frame " << frame->id << " has no focal length, skipped for the zoom level";
            continue;
        }
        // f comes from the first sampled frame with a focal length; later frames' focal lengths
        // are used only as a presence check.
        if (!haveFocal) {
            f = frameFocal;
            haveFocal = true;
        }
        const fw::SE3 pose = frame->getPose();
        pt::Point3d lla;
        if (!frame->getGPSLLA(lla)) continue;
        // Rotates the pose into ENU axes at the camera's own position, which lla gives as
        // (longitude, latitude). The translation cancels, so points land as offsets from the
        // camera, with z up.
        const fw::SE3 local = fw::SE3(fw::enuRotation(lla.y, lla.x), pose.translation).inverse() * pose;
        const std::shared_ptr<fw::CameraImpl> camera = frame->getCamera(0);
        std::vector<vec1d> ups;
        const size_t keyPoints = frame->keyPointCount();
        for (size_t k = 0; k < keyPoints; ++k) {
            pt::Point2f position;
            pt::Point2d inverseDepth;
            if (!frame->getKeyPointPosition(int(k), position) || !frame->getKeyPointInverseDepth(int(k), inverseDepth))
                continue;
            // Written as a negation so that NaN and non-positive inverse depths are both skipped.
            if (!(inverseDepth.x > 0.0)) continue;
            const pt::Point3d ray = camera->unproject(pt::Point2d(position.x, position.y));
            const double depth = 1.0 / inverseDepth.x;
            const pt::Point3d p = local * pt::Point3d(ray.x * depth, ray.y * depth, ray.z * depth);
            if (std::isfinite(p.z)) ups.emplace_back(p.z);
        }
        if (ups.empty()) continue;
        DBSCAN<vec1d> dbscan;
        dbscan.run(ups, 1, 10.0, 5);
        const std::vector<uint32_t>* largest = nullptr;
        for (const auto& cluster : dbscan.clusters)
            if (!largest || cluster.size() > largest->size()) largest = &cluster;
        double sum = 0.0;
        size_t count = 0;
        if (largest && !largest->empty()) {
            for (uint32_t index : *largest) sum += ups[index].x;
            count = largest->size();
        } else {
            for (const vec1d& u : ups) sum += u.x;
            count = ups.size();
        }
        const double ground = sum / double(count);
        // The up offset of the ground is negative below the camera; its magnitude is the flying
        // height.
        records.push_back({frame, std::fabs(local.translation.z - ground)});
    }
    if (!haveFocal) {
        FW_LOG(Error) << "No frame of the map has a focal length, zoom level not calculated";
        return false;
    }

    double middleHeight = 0.0;
    pt::Point3d position;
    if (!records.empty()) {
        std::sort(records.begin(), records.end(),
                  [](const HeightRecord& a, const HeightRecord& b) { return a.height < b.height; });
        // With an even count this is the upper middle: 4 records take index 2, the third smallest.
        const HeightRecord& middle = records[records.size() / 2];
        middleHeight = middle.height;
        // This frame's getGPSLLA already succeeded during sampling.
        middle.frame->getGPSLLA(position);
        fetchGps_ = true;
    } else {
        // With no frame measured, height and origin come from the settings, with 200 and (0, 0, 0)
        // as their defaults.
        middleHeight = settings.GetDouble("pointsfusion.fake_height", 200.0);
        position = settings.GetPoint3d("pointsfusion.fake_origin", pt::Point3d(0, 0, 0));
        fetchGps_ = false;
    }
    // Ground size of one pixel at the median height: 50 / 500 = 0.1.
    const double gsd = middleHeight / f;
    FW_LOG(Info) << "nMiddleHeight:" << middleHeight << ", f:" << f << ",gsd:" << gsd << ",frame size:" << n
                 << ", fetchGPS:" << (fetchGps_ ? 1 : 0);
    const std::string coordinate = settings.GetString("pointsfusion.coordinate", "GPS");
    // Any coordinate value other than GCJ or BAIDU selects the Mercator projection.
    if (coordinate == "GCJ")
        projection_ = std::make_shared<fw::GCJ02Projection>();
    else if (coordinate == "BAIDU")
        projection_ = std::make_shared<fw::BaiduProjection>();
    else
        projection_ = std::make_shared<fw::MercatorProjection>();
    // position.y is the latitude.
    zoomLevel_ = projection_->zoomForResolution(gsd, position.y);
    FW_LOG(Info) << "Calculating zoom level using whole map: " << zoomLevel_;
    return true;
}
