// stepDirection against synthetic ground truth: two nadir cameras 100 m
// over level ground, 24 m apart, their rays seen through a pixel's noise.
// The direction comes back, and the spread it gives is its deviation: the
// errors over many draws have about that size, from many points over the
// whole picture to a few noisy ones in a band of it.
#include "sfm/feature_matcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kFocal = 500.0;  // pixels: rays of the picture 640 x 480

// World: east, north, up. A camera looking down, its x east and y south.
const cv::Matx33d kDown(1, 0, 0, 0, -1, 0, 0, 0, -1);

struct Draws {
    double rmsError = 0.0;   // radians
    double meanSpread = 0.0;  // radians
};

// Points on the ground seen by both cameras, within the columns [left, right)
// of the first camera's picture (pixels from its centre), seen through
// noise of the given deviation (pixels).
Draws draw(double left, double right, size_t points, double pixels, uint32_t seed) {
    const cv::Vec3d a(0, 0, 100), b(24, 3, 100);
    const cv::Matx33d Rb = cv::Matx33d(std::cos(0.02), -std::sin(0.02), 0, std::sin(0.02), std::cos(0.02), 0, 0, 0, 1) *
                           kDown;
    const cv::Vec3d truth = (b - a) / cv::norm(b - a);
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> column(left, right), row(-240.0, 240.0);
    std::normal_distribution<double> noise(0.0, pixels / kFocal);
    constexpr int kDraws = 200;
    double squared = 0.0, spreads = 0.0;
    for (int d = 0; d < kDraws; ++d) {
        std::vector<cv::Point2f> raysA, raysB;
        while (raysA.size() < points) {
            const cv::Vec3d rayA(column(random) / kFocal, row(random) / kFocal, 1.0);
            // The ground point under that ray, then its ray in camera b.
            const cv::Vec3d world = kDown.t() * rayA;
            const cv::Vec3d point = a + world * (-a[2] / world[2]);
            const cv::Vec3d inB = Rb * (point - b);
            const double u = inB[0] / inB[2], v = inB[1] / inB[2];
            if (std::abs(u) > 320.0 / kFocal || std::abs(v) > 240.0 / kFocal) continue;
            raysA.emplace_back(static_cast<float>(rayA[0] + noise(random)), static_cast<float>(rayA[1] + noise(random)));
            raysB.emplace_back(static_cast<float>(u + noise(random)), static_cast<float>(v + noise(random)));
        }
        double spread = -1.0;
        const cv::Vec3d found = sfm::stepDirection(kDown, Rb, raysA, raysB, &spread);
        EXPECT_NEAR(cv::norm(found), 1.0, 1e-9);
        const double error = std::acos(std::clamp(found.dot(truth), -1.0, 1.0));
        squared += error * error;
        spreads += spread;
    }
    return {std::sqrt(squared / kDraws), spreads / kDraws};
}

TEST(StepDirection, ItsSpreadIsTheDeviationOfItsError) {
    struct Case {
        const char* name;
        double left, right;
        size_t points;
        double pixels;
    };
    const Case cases[] = {{"150 points over the whole picture, a pixel's noise", -320.0, 320.0, 150, 1.0},
                          {"20 points in a band down the middle, a third wide, three pixels' noise", -107.0, 107.0, 20,
                           3.0}};
    std::vector<Draws> draws;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Draws d = draw(c.left, c.right, c.points, c.pixels, 11);
        // About the error's size: one deviation of each of its two ways.
        EXPECT_GT(d.meanSpread, 0.5 * d.rmsError / std::sqrt(2.0));
        EXPECT_LT(d.meanSpread, 2.0 * d.rmsError);
        draws.push_back(d);
    }
    // The few noisy points tell the direction far worse, and say so.
    EXPECT_LT(draws[0].rmsError, 1.0 * kPi / 180.0);
    EXPECT_GT(draws[1].meanSpread, 4.0 * draws[0].meanSpread);
}

TEST(StepDirection, TooFewRaysTellNothing) {
    std::vector<cv::Point2f> rays(7, cv::Point2f(0.1f, 0.1f));
    double spread = -1.0;
    EXPECT_EQ(sfm::stepDirection(kDown, kDown, rays, rays, &spread), cv::Vec3d(0, 0, 0));
    EXPECT_GE(spread, kPi / 2);
}

}  // namespace
