#include "sfm/window_anchor.h"

#include "fw/log.h"

#include <algorithm>
#include <cmath>

#include <opencv2/calib3d.hpp>

namespace sfm {
namespace {

// A measurement this many of its standard deviations off (per value) counts less and less.
constexpr double kLossSigmas = 3.0;
// What is known of the window's frame without any record: a turn of a
// tenth of a radian, a shift of a kilometre, a scale to 1 %.
constexpr double kLooseTurn = 0.1, kLooseShift = 1000.0, kLooseScale = 0.01;

cv::Matx33d cross(const cv::Vec3d& v) { return cv::Matx33d(0, -v[2], v[1], v[2], 0, -v[0], -v[1], v[0], 0); }

// The rows of a position seen from about: the centre moves by turn x d + shift + scale d.
cv::Matx<double, 3, 7> positionRows(const cv::Vec3d& d) {
    cv::Matx<double, 3, 7> H;
    const cv::Matx33d turn = -cross(d);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) H(r, c) = turn(r, c);
        H(r, 3 + r) = 1.0;
        H(r, 6) = d[r];
    }
    return H;
}

cv::Matx<double, 3, 7> turnRows() {
    cv::Matx<double, 3, 7> H;
    for (int r = 0; r < 3; ++r) H(r, r) = 1.0;
    return H;
}

// A measurement's variance that a filter can take.
bool usableVariance(double sigma) {
    const double v = sigma * sigma;
    return std::isfinite(v) && v > 0.0;
}
bool usablePosition(const cv::Vec3d& sigma) {
    return usableVariance(sigma[0]) && usableVariance(sigma[1]) && usableVariance(sigma[2]);
}

template <typename M>
bool finite(const M& m) {
    for (int k = 0; k < M::rows * M::cols; ++k)
        if (!std::isfinite(m.val[k])) return false;
    return true;
}

// v shortened to at most limit.
cv::Vec3d bounded(const cv::Vec3d& v, double limit) {
    const double n = cv::norm(v);
    return n > limit ? v * (limit / n) : v;
}

}  // namespace

void WindowAnchor::start(const std::vector<Sample>& samples) {
    Mat7 information;
    for (int k = 0; k < 3; ++k) {
        information(k, k) = 1.0 / (kLooseTurn * kLooseTurn);
        information(3 + k, 3 + k) = 1.0 / (kLooseShift * kLooseShift);
    }
    information(6, 6) = 1.0 / (kLooseScale * kLooseScale);
    about_ = samples.empty() ? cv::Vec3d(0, 0, 0) : samples.back().centre;
    for (const Sample& s : samples) {
        if (usablePosition(s.gpsSigma)) {
            const cv::Matx<double, 3, 7> H = positionRows(s.centre - about_);
            cv::Matx33d weight;
            for (int k = 0; k < 3; ++k) weight(k, k) = 1.0 / (s.gpsSigma[k] * s.gpsSigma[k]);
            information += H.t() * weight * H;
        }
        if (usableVariance(s.turnSigma)) {
            const cv::Matx<double, 3, 7> H = turnRows();
            information += H.t() * H * (1.0 / (s.turnSigma * s.turnSigma));
        }
    }
    covariance_ = information.inv(cv::DECOMP_CHOLESKY);
    mean_ = Vec7();
    started_ = finite(about_) && finite(covariance_);
    if (!started_) {
        FW_LOG(Warning) << "The live window's anchor could not start: the window keeps its frame.";
        warned_ = true;
    }
}

void WindowAnchor::moveTo(const cv::Vec3d& about) {
    const cv::Vec3d d = about - about_;
    Mat7 J = Mat7::eye();
    const cv::Matx33d turn = -cross(d);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) J(3 + r, c) = turn(r, c);
        J(3 + r, 6) = d[r];
    }
    mean_ = J * mean_;
    covariance_ = J * covariance_ * J.t();
    about_ = about;
}

template <int N>
void WindowAnchor::update(const cv::Matx<double, N, 7>& H, const cv::Vec<double, N>& z, const cv::Vec<double, N>& variance) {
    const cv::Vec<double, N> innovation = z - H * mean_;
    const cv::Matx<double, N, N> predicted = H * covariance_ * H.t();
    cv::Matx<double, N, N> noise;
    for (int k = 0; k < N; ++k) noise(k, k) = variance[k];
    const double distance = innovation.dot((predicted + noise).inv(cv::DECOMP_CHOLESKY) * innovation);
    // A record far off what the window and the others tell (a wrong fix)
    // counts as if it were that much less accurate.
    const double expected = kLossSigmas * kLossSigmas * N;
    if (distance > expected) noise *= distance / expected;
    const cv::Matx<double, 7, N> gain = covariance_ * H.t() * (predicted + noise).inv(cv::DECOMP_CHOLESKY);
    const Mat7 kept = Mat7::eye() - gain * H;
    const Vec7 mean = mean_ + gain * innovation;
    const Mat7 covariance = kept * covariance_ * kept.t() + gain * noise * gain.t();
    // A measurement that the arithmetic cannot take leaves the state as it was.
    if (!finite(mean) || !finite(covariance)) {
        if (!warned_)
            FW_LOG(Warning) << "The live window's anchor left out a recorded position or attitude it could not take; "
                               "the window keeps its frame.";
        warned_ = true;
        return;
    }
    mean_ = mean;
    covariance_ = covariance;
}

WindowCorrection WindowAnchor::settle(const Sample& sample) {
    WindowCorrection out;
    if (!started_ || !finite(sample.centre)) return out;
    out.about = sample.centre;
    moveTo(sample.centre);
    for (int k = 0; k < 3; ++k) {
        covariance_(k, k) += kDriftTurn * kDriftTurn;
        covariance_(3 + k, 3 + k) += kDriftShift * kDriftShift;
    }
    covariance_(6, 6) += kDriftScale * kDriftScale;
    if (usablePosition(sample.gpsSigma)) {
        cv::Vec3d variance;
        for (int k = 0; k < 3; ++k) variance[k] = sample.gpsSigma[k] * sample.gpsSigma[k];
        update<3>(positionRows(cv::Vec3d(0, 0, 0)), sample.gps - sample.centre, variance);
    }
    if (usableVariance(sample.turnSigma)) {
        const double v = sample.turnSigma * sample.turnSigma;
        update<3>(turnRows(), sample.turn, cv::Vec3d(v, v, v));
    }
    // As much of the estimate as one frame may take; the rest waits for
    // the next frames.
    const cv::Vec3d turn = bounded(pendingTurn(), kMaxTurn);
    const cv::Vec3d shift = bounded(pendingShift(), kMaxShift);
    const double scale = std::clamp(mean_[6], -kMaxScale, kMaxScale);
    for (int k = 0; k < 3; ++k) {
        mean_[k] -= turn[k];
        mean_[3 + k] -= shift[k];
    }
    mean_[6] -= scale;
    cv::Rodrigues(turn, out.turn);
    out.shift = shift;
    out.scale = 1.0 + scale;
    return out;
}

}  // namespace sfm
