#include "survey/textured_ground.h"

#include "survey/lens_ray.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>

namespace survey {
namespace {

// Repeatable value in [0, 1) of a lattice point.
double latticeValue(uint64_t seed, int64_t i, int64_t j) {
    uint64_t h = seed ^ (static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull) ^
                 (static_cast<uint64_t>(j) * 0xC2B2AE3D27D4EB4Full);
    h ^= h >> 30;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 27;
    h *= 0x94D049BB133111EBull;
    h ^= h >> 31;
    return static_cast<double>(h >> 11) / 9007199254740992.0;
}

// One scale of the texture: a lattice of the given spacing (metres), turned
// by its angle, its values smoothly joined.
struct Octave {
    double spacing, angle;  // metres, radians
    uint64_t salt;
    double cosine, sine;

    Octave(double spacing, double angle, uint64_t salt)
        : spacing(spacing), angle(angle), salt(salt), cosine(std::cos(angle)), sine(std::sin(angle)) {}

    double at(uint64_t seed, double east, double north) const {
        const double x = (cosine * east + sine * north) / spacing, y = (-sine * east + cosine * north) / spacing;
        const double fx = std::floor(x), fy = std::floor(y);
        const int64_t i = static_cast<int64_t>(fx), j = static_cast<int64_t>(fy);
        const auto fade = [](double t) { return t * t * t * (t * (t * 6.0 - 15.0) + 10.0); };
        const double u = fade(x - fx), v = fade(y - fy);
        const uint64_t key = seed * 0x2545F4914F6CDD1Dull + salt;
        const double a = latticeValue(key, i, j), b = latticeValue(key, i + 1, j);
        const double c = latticeValue(key, i, j + 1), d = latticeValue(key, i + 1, j + 1);
        return (a * (1 - u) + b * u) * (1 - v) + (c * (1 - u) + d * u) * v;
    }
};

// Patches of grass and soil, then light and dark blobs of a few metres down to
// a few decimetres; spacings and angles share no common period.
const Octave kPatches[] = {{41.0, 0.31, 1}, {14.7, 1.17, 2}};
const Octave kBlobs[] = {{5.3, 0.73, 3}, {1.73, 2.03, 4}, {0.61, 0.47, 5}, {0.23, 1.61, 6}};
const double kBlobWeights[] = {0.35, 0.45, 0.4, 0.2};

// value mod period, floored: in [0, period).
double wrapped(double value, double period) {
    double r = std::fmod(value, period);
    if (r < 0.0) r += period;
    return r < period ? r : 0.0;
}

}  // namespace

cv::Vec3d TexturedGround::colourAt(double east, double north) const {
    if (halfTurnRadius_ > 0.0) {
        const double e = east - halfTurnCentre_[0], n = north - halfTurnCentre_[1];
        if (e * e + n * n < halfTurnRadius_ * halfTurnRadius_ && (n < 0.0 || (n == 0.0 && e < 0.0))) {
            east = halfTurnCentre_[0] - e;
            north = halfTurnCentre_[1] - n;
        }
    }
    if (repeats()) {
        east = wrapped(east, repeat_[0]);
        north = wrapped(north, repeat_[1]);
    }
    const double patch = 0.6 * kPatches[0].at(seed_, east, north) + 0.4 * kPatches[1].at(seed_, east, north);
    const double mix = std::clamp((patch - 0.35) * 3.3, 0.0, 1.0);
    double light = 0.45;
    for (size_t k = 0; k < std::size(kBlobs); ++k) light += kBlobWeights[k] * kBlobs[k].at(seed_, east, north);
    const cv::Vec3d grass(60, 135, 95), soil(80, 120, 160);
    return (grass * (1 - mix) + soil * mix) * light;
}

cv::Mat TexturedGround::render(const cv::Matx33d& K, const cv::Matx33d& R, const cv::Vec3d& C, cv::Size size,
                               int64_t* missed, double k1) const {
    const cv::Matx33d Kinv = K.inv();
    // The ray of a point of the image plane.
    const auto rayOf = [&](double x, double y) { return R * lensRay(Kinv, k1, x, y); };
    cv::Mat out(size, CV_8UC3);
    std::atomic<int64_t> off{0};
    // Rows in parallel: every pixel is computed on its own, so the result
    // does not depend on the split.
    cv::parallel_for_(cv::Range(0, size.height), [&](const cv::Range& range) {
        int64_t rangeOff = 0;
        for (int y = range.start; y < range.end; ++y)
            for (int x = 0; x < size.width; ++x) {
                cv::Vec3d sum(0, 0, 0);
                bool seen = true;
                for (int k = 0; k < 4 && seen; ++k) {
                    const cv::Vec3d d = rayOf(x + (k % 2 ? 0.25 : -0.25), y + (k / 2 ? 0.25 : -0.25));
                    const double t = (height_ - C[2]) / d[2];
                    seen = d[2] < 0.0 && t > 0.0;
                    if (seen) sum += colourAt(C[0] + t * d[0], C[1] + t * d[1]);
                }
                if (!seen) {
                    ++rangeOff;
                    sum = cv::Vec3d(0, 0, 0);
                }
                out.at<cv::Vec3b>(y, x) = cv::Vec3b(cv::saturate_cast<uint8_t>(sum[0] / 4),
                                                    cv::saturate_cast<uint8_t>(sum[1] / 4),
                                                    cv::saturate_cast<uint8_t>(sum[2] / 4));
            }
        off += rangeOff;
    });
    if (missed) *missed = off;
    return out;
}

}  // namespace survey
