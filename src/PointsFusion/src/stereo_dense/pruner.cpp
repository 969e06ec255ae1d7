/*
 * Subscribes the pruner to "sbt.cleaned_frames" for its lifetime and runs process on each record
 * delivered there. process first checks that the depth map, the consistency counts and the
 * rectified image agree in size and type, and that the camera matrix has focal lengths. It then
 * walks every pixel once: a depth above 0.001 is back-projected through K and the record's pose
 * into the world. That point goes to the terrain set unless its count is exactly 1, and to the
 * coloured cloud when at least two views confirm it and the sampling mask marks it. The terrain
 * sink is called before the timing line, the point-cloud sink after it.
 */
#include "stereo_dense/pruner.h"

#include "fw/log.h"
#include "fw/settings.h"
#include "pt/point.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <vector>

Pruner::Pruner(Sink terrain, Sink pointCloud, std::function<bool()> givenUp)
    : terrain_(std::move(terrain)), pointCloud_(std::move(pointCloud)), givenUp_(std::move(givenUp)) {
    // The subscription is made last, after the sinks and givenUp_ that process reads have been
    // set.
    subscriber_ = fw::Messenger::instance().subscribe("sbt.cleaned_frames", 0, &Pruner::onCleanedFrames, this);
}

Pruner::~Pruner() { subscriber_.shutdown(); }

void Pruner::onCleanedFrames(const std::shared_ptr<ImageScaled>& record) { process(record); }

int Pruner::defaultStep(int rows, int cols) { return std::max(1, std::max(rows, cols) / 700); }

cv::Mat Pruner::samplingMask(const cv::Mat& bgr, int step) {
    // Guards the r % step and c % step below against a step of 0 or a negative step.
    if (step < 1) step = 1;
    cv::Mat gray, lap;
    cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
    const cv::Mat kernel = (cv::Mat_<float>(3, 3) << 0, 1, 0, 1, -4, 1, 0, 1, 0);
    // The CV_8U output saturates, so negative responses become 0 and only a pixel darker than its
    // four neighbours can pass: centre 100 with neighbours of 115 gives 460 − 400 = 60, above 50.
    cv::filter2D(gray, lap, CV_8U, kernel, cv::Point(-1, -1), 0.0, cv::BORDER_REFLECT_101);
    cv::Mat mask(gray.size(), CV_8UC1, cv::Scalar(0));
    for (int r = 0; r < lap.rows; ++r) {
        const uint8_t* l = lap.ptr<uint8_t>(r);
        uint8_t* m = mask.ptr<uint8_t>(r);
        const bool gridRow = r % step == 0;
        // With step 3, the grid keeps rows 0, 3, 6, … crossed with columns 0, 3, 6, ….
        for (int c = 0; c < lap.cols; ++c) m[c] = (l[c] > 50 || (gridRow && c % step == 0)) ? 1 : 0;
    }
    return mask;
}

void Pruner::process(const std::shared_ptr<ImageScaled>& record) {
    // A null record or given-up work returns before either sink is called, so that frame sends no
    // message at all.
    if (!record || (givenUp_ && givenUp_())) return;
    const auto start = std::chrono::steady_clock::now();
    std::vector<pt::Point3_<double>> world;
    std::vector<pt::Point3_<float>> points;
    std::vector<pt::Point3_<unsigned char>> colours;
    size_t counter = 0;

    const cv::Mat& depth = record->depth;
    const cv::Mat& count = record->consistency;
    const cv::Mat& image = record->rectified;
    // The K checks guard the divisions by fx and fy in the back-projection.
    const bool usable = !depth.empty() && depth.type() == CV_32FC1 && count.type() == CV_8UC1 &&
                        count.size() == depth.size() && image.type() == CV_8UC3 && image.size() == depth.size() &&
                        record->K[0] != 0.0 && record->K[4] != 0.0;
    if (usable) {
        // The default applies only when the setting is absent: a 2100 × 1400 depth map gives 2100
        // / 700 = 3.
        int& configured = fw::Settings::instance().GetInt("pointsfusion.resample_step",
                                                          defaultStep(depth.rows, depth.cols));
        const cv::Mat mask = samplingMask(image, configured < 1 ? 1 : configured);
        // Cloud points are expressed in the frame's own camera coordinates, from the frame's pose
        // at pruning time; without a frame, the rectified pose is used instead.
        const fw::SE3 current = record->frame ? record->frame->getPose() : record->pose;
        const fw::SE3 toFrame = current.inverse();
        const float fx = float(record->K[0]), fy = float(record->K[4]);
        const float cx = float(record->K[2]), cy = float(record->K[5]);
        const size_t pixels = size_t(depth.rows) * size_t(depth.cols);
        if (terrain_) world.reserve(pixels);
        points.reserve(pixels);
        colours.reserve(pixels);
        for (int r = 0; r < depth.rows; ++r) {
            const float* d = depth.ptr<float>(r);
            const uint8_t* n = count.ptr<uint8_t>(r);
            const uint8_t* m = mask.ptr<uint8_t>(r);
            const cv::Vec3b* bgr = image.ptr<cv::Vec3b>(r);
            for (int c = 0; c < depth.cols; ++c) {
                // The negated test also skips NaN, and 0 marks a pixel with no depth.
                if (!(d[c] > 0.001f)) continue;
                // Pinhole back-projection: c = 60, cx = 48, fx = 80 and a depth of 100 give x =
                // 15.
                const float x = (float(c) - cx) / fx * d[c];
                const float y = (float(r) - cy) / fy * d[c];
                const pt::Point3d W = record->pose * pt::Point3d(double(x), double(y), double(d[c]));
                // Pair depth fills every count with 1, so only that value is kept out of the
                // terrain; a count of 0 still enters it.
                const bool inTerrain = n[c] != 1;
                if (terrain_ && inTerrain) {
                    world.push_back(W);
                    // counter counts terrain points when there is a terrain sink and cloud points
                    // otherwise, giving the "Points:" ratio in the log line.
                    ++counter;
                }
                if (n[c] >= 2 && m[c] == 1) {
                    const pt::Point3d p = toFrame * W;
                    points.emplace_back(float(p.x), float(p.y), float(p.z));
                    colours.emplace_back(bgr[c][2], bgr[c][1], bgr[c][0]);
                    if (!terrain_) ++counter;
                }
            }
        }
    }

    // A frame that gives neither sink a point reaches no map.
    if (record->frame && points.empty() && world.empty())
        FW_LOG(Warning) << "Frame " << record->frame->id << " left out of the maps: "
                        << (usable ? "none of its depths is confirmed by another view" : "its depth map cannot be used");
    // Both messages carry the same frame value, which is an empty Var when the record has no
    // frame.
    const dv::Var frame = record->frame ? dv::Var(record->frame) : dv::Var();
    if (terrain_) {
        dv::Var message(std::vector<dv::Var>{frame, dv::Var(std::move(world))});
        terrain_(message);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    FW_LOG(Info) << "Frame (" << (record->frame ? record->frame->id : 0) << "):: Node:PF, Stage:Prune, Points:"
                 << points.size() << "/" << counter << ", Time:" << seconds << "s";
    if (pointCloud_) {
        dv::Var message(std::vector<dv::Var>{frame, dv::Var(std::move(points)), dv::Var(std::move(colours))});
        pointCloud_(message);
    }
}
