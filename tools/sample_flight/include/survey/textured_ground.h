#pragma once
// Level ground at a known height in a local east-north-up frame (metres),
// its colour a procedural texture: smooth value noise on hashed lattices of
// several scales (patches of grass and soil tens of metres across, light and
// dark blobs from a few metres down to a few decimetres), each lattice turned
// by its own angle. The texture is defined everywhere and repeats nowhere, so
// no two views of it are alike, but within a disc that may be set to look
// the same turned half round its centre, and where a period may be set for it
// to repeat with; views are rendered by casting rays per pixel, with no
// raster of the ground.
//
// Thread rules: const after construction; render and colourAt may run on
// several threads.

#include <cstdint>

#include <opencv2/core.hpp>

namespace survey {

class TexturedGround {
public:
    TexturedGround(double height, uint64_t seed) : height_(height), seed_(seed) {}

    double height() const { return height_; }
    uint64_t seed() const { return seed_; }

    // Within radius metres of centre (east, north) the ground looks the same
    // turned half round the centre: its southern half (and the western half
    // of the line through the centre) is the northern half turned. A radius
    // of 0 sets none.
    void setHalfTurn(const cv::Vec2d& centre, double radius) {
        halfTurnCentre_ = centre;
        halfTurnRadius_ = radius;
    }
    const cv::Vec2d& halfTurnCentre() const { return halfTurnCentre_; }
    double halfTurnRadius() const { return halfTurnRadius_; }

    // The colour at (east, north) is the colour at (east mod period[0],
    // north mod period[1]), floored so that negatives wrap too; the half
    // turn, when set, is taken first, so that its disc stays whole on the
    // repeating ground. A period of (0, 0) sets none.
    void setRepeat(const cv::Vec2d& period) { repeat_ = period; }
    const cv::Vec2d& repeat() const { return repeat_; }
    bool repeats() const { return repeat_[0] > 0.0 && repeat_[1] > 0.0; }

    // Colour (BGR, 0 to 255) of the ground at a local point.
    cv::Vec3d colourAt(double east, double north) const;

    // The view of a pinhole camera (camera-to-local rotation R, centre C),
    // each pixel the mean of 2 x 2 rays across its square; k1 as for
    // ReliefScene::render. missed (when given) counts the pixels whose rays
    // do not come down to the ground.
    cv::Mat render(const cv::Matx33d& K, const cv::Matx33d& R, const cv::Vec3d& C, cv::Size size,
                   int64_t* missed = nullptr, double k1 = 0.0) const;

private:
    double height_;
    uint64_t seed_;
    cv::Vec2d halfTurnCentre_{0, 0};
    double halfTurnRadius_ = 0.0;
    cv::Vec2d repeat_{0, 0};
};

}  // namespace survey
