#pragma once
// The ray of a pixel through the sample flights' lens.

#include <opencv2/core.hpp>

namespace survey {

// The direction, in camera axes, of pixel (x, y) of a camera with inverse
// intrinsics Kinv and radial distortion k1: the undistorted normalised
// position n with n (1 + k1 |n|^2) = the distorted one, solved by
// fixed-point steps (a few for |k1 r^2| well below 1).
inline cv::Vec3d lensRay(const cv::Matx33d& Kinv, double k1, double x, double y) {
    const cv::Vec3d n = Kinv * cv::Vec3d(x, y, 1.0);
    double u = n[0], v = n[1];
    if (k1 != 0.0)
        for (int i = 0; i < 20; ++i) {
            const double radial = 1.0 + k1 * (u * u + v * v);
            u = n[0] / radial;
            v = n[1] / radial;
        }
    return cv::Vec3d(u, v, 1.0);
}

}  // namespace survey
