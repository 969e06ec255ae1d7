#pragma once
// The live window's frame against the local frame of the recorded positions.
// The window's settled frames are fixed and hold its frame; each new frame
// joins them through its images, so over a long flight the frame drifts:
// it turns, shifts and scales a little with every frame. The anchor follows
// that drift with a Kalman filter whose state is the similarity taking the
// window's frame to the local one, written about the latest settled frame,
// fed by each settled frame's recorded position (and gimbal attitude). It
// hands out corrections no larger per frame than neighbouring frames' images
// can tell, which the live driver applies to its whole window before it
// hands a frame on: neighbours keep the relative poses of their images, and
// the flight keeps to its records.
//
// Thread rules: none; it belongs to the live driver's thread.

#include <vector>

#include <opencv2/core.hpp>

namespace sfm {

// x' = about + scale * turn * (x - about) + shift, for points and centres;
// rotations (world to camera) take turn's inverse on their right.
struct WindowCorrection {
    cv::Matx33d turn = cv::Matx33d::eye();
    cv::Vec3d shift{0, 0, 0};
    double scale = 1.0;
    cv::Vec3d about{0, 0, 0};

    cv::Vec3d point(const cv::Vec3d& x) const { return about + scale * (turn * (x - about)) + shift; }
    cv::Matx33d worldToCamera(const cv::Matx33d& R) const { return R * turn.t(); }
};

class WindowAnchor {
public:
    // What one frame tells of the window's frame: its centre there and
    // its recorded position with the standard deviations the record states
    // (0: no position); with a gimbal attitude, the turn from the window's
    // frame to the local one that it gives (the rotation vector) and its
    // standard deviation in radians (0: none). A deviation whose square is
    // not a finite number above 0 is no measurement.
    struct Sample {
        cv::Vec3d centre{0, 0, 0};
        cv::Vec3d gps{0, 0, 0};
        cv::Vec3d gpsSigma{0, 0, 0};
        cv::Vec3d turn{0, 0, 0};
        double turnSigma = 0.0;
    };

    // Most of a correction in one frame: a turn of the window of 0.05 mrad
    // (about the median error of neighbours' relative rotation that their
    // images give), a shift of 2 cm and a change of scale of 1e-4 (within the
    // error of a neighbour's relative position).
    static constexpr double kMaxTurn = 5e-5, kMaxShift = 0.02, kMaxScale = 1e-4;
    // How far the window's frame may drift in one frame (standard deviations).
    static constexpr double kDriftTurn = 5e-5, kDriftShift = 0.02, kDriftScale = 5e-5;

    // Starts from frames adjusted together with their records: the window's
    // frame is the local one, known as well as their records tell it.
    void start(const std::vector<Sample>& samples);
    // One more settled frame (after one frame's drift): the correction to
    // apply to the window now.
    WindowCorrection settle(const Sample& sample);

    // The estimated turn (radians), shift (metres) and change of scale that
    // the window still lacks, about the latest settled frame.
    cv::Vec3d pendingTurn() const { return {mean_[0], mean_[1], mean_[2]}; }
    cv::Vec3d pendingShift() const { return {mean_[3], mean_[4], mean_[5]}; }

private:
    using Vec7 = cv::Vec<double, 7>;
    using Mat7 = cv::Matx<double, 7, 7>;
    // The state written about another point.
    void moveTo(const cv::Vec3d& about);
    // A measurement z = H x + noise (a robust weight for the far ones).
    template <int N>
    void update(const cv::Matx<double, N, 7>& H, const cv::Vec<double, N>& z, const cv::Vec<double, N>& variance);

    bool started_ = false;
    bool warned_ = false;  // of a measurement left out
    Vec7 mean_;  // turn (3), shift (3), change of scale
    Mat7 covariance_;
    cv::Vec3d about_{0, 0, 0};
};

}  // namespace sfm
