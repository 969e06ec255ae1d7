/*
 * Builds a synthetic survey ground on a regular east/north grid and renders camera views of it.
 * The constructor samples either the relief of terrainAt or level ground at takeoff height at cell
 * centres, places box buildings and checkerboard targets, paints a procedural colour raster and
 * keeps height, colour and roof-mask rasters. render casts a ray per pixel, finds where it meets
 * the interpolated bare terrain with a bracketed Newton search, tests it against the buildings'
 * boxes, and resamples the colour raster with cv::remap, pasting wall colours where a building
 * face is nearer. Row 0 is the northern edge and samples sit at cell centres.
 */
#include "survey/relief_scene.h"

#include "survey/lens_ray.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace survey {
namespace {

constexpr double kDegree = 3.141592653589793 / 180.0;

// Footprints, rotations and heights above the ground at the centre.
struct BuildingPlan {
    // Centre east and north, length along the axis turned by rotation degrees from east, width
    // across it, and height above the terrain at the centre.
    double east, north, length, width, rotation, height;
};
// The constructor drops entries that do not fit the grid, so an index in buildings_ can differ
// from the index here.
const BuildingPlan kBuildings[] = {
    {32, -12, 14, 9, 0, 8},    {8, 30, 11, 16, 25, 11},   {-38, -22, 13, 8, -15, 6},
    {55, 30, 7, 7, 40, 15},    {-85, 45, 12, 10, 10, 9},  {95, -40, 16, 10, -30, 7},
    {-100, -50, 9, 9, 0, 12},
};

struct TargetPlan {
    const char* name;
    double east, north;
};
// Each target keeps its name and is dropped when it lies within 20 cells of the raster's edge.
const TargetPlan kTargets[] = {
    {"centre", 0, 0},       {"hilltop", -30, 22},     {"embankment", 20, -45}, {"roof_a", 32, -12},
    {"roof_b", 8, 30},      {"west", -55, 10},        {"north_east", 40, 50},  {"south_west", -20, -58},
    {"far_east", 100, 0},   {"far_west", -100, 20},   {"far_north", 0, 72},
};

// Sunlight from the south-west, 60 degrees above the horizon.
const cv::Vec3d kSun = cv::normalize(cv::Vec3d(-0.35, -0.35, 1.2247));

// A 0.35 floor plus 0.65 of the Lambert term, so faces turned from the sun get 0.35 and faces
// toward it up to 1.0; level ground gets about 0.35 + 0.65 * 0.927 = 0.95.
double shadeOf(const cv::Vec3d& normal) { return 0.35 + 0.65 * std::max(0.0, normal.dot(kSun)); }

// Repeatable noise in [0, 1) of two integers.
double hashNoise(int64_t a, int64_t b) {
    // The value depends only on the two integers, with no shared state, so parallel rows of render
    // get the same wall texture in any order.
    uint64_t h = static_cast<uint64_t>(a) * 0x9E3779B97F4A7C15ull ^ (static_cast<uint64_t>(b) + 0x632BE59BD9B4E019ull);
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 27;
    return static_cast<double>(h >> 11) / 9007199254740992.0;
}

// Bricks and windows of a wall; s runs along the wall, depth down from the roof.
cv::Vec3d wallColour(double s, double depth, double shade, int building) {
    // Floors repeat every 3 m down from the roof and bays every 2.5 m along the wall; the +100
    // keeps the fmod argument positive for s above -100, since fmod keeps the sign of its first
    // operand.
    const double floorPos = std::fmod(depth, 3.0);
    const double bay = std::fmod(s + 100.0, 2.5);
    if (floorPos > 0.8 && floorPos < 2.0 && bay > 0.7 && bay < 1.8) return cv::Vec3d(95, 75, 60) * shade;
    // Grain cells are 0.12 m square, and the 7919 * building offset gives each building its own
    // grain pattern.
    const double grain = 0.85 + 0.15 * hashNoise(static_cast<int64_t>(std::floor(s / 0.12)) + 7919 * building,
                                                 static_cast<int64_t>(std::floor(depth / 0.12)));
    // The top 0.05 m of each 0.35 m course is darkened to 70 % as mortar.
    const double mortar = std::fmod(depth, 0.35) < 0.05 ? 0.7 : 1.0;
    const cv::Vec3d base = building % 2 ? cv::Vec3d(150, 185, 210) : cv::Vec3d(175, 175, 168);
    return base * (shade * grain * mortar);
}

// A uniform random field of the given grid, smoothed up to the full size.
cv::Mat field(cv::RNG& rng, cv::Size size, int step, int channels, int interpolation) {
    // The coarse grid has three spare cells each way; after upscaling by step, the crop starts one
    // step in, skipping the border where interpolation runs off the data. For 400x300 and step 8:
    // 53x40 coarse, 424x320 scaled, cropped at (8,8) to 400x300.
    cv::Mat coarse(size.height / step + 3, size.width / step + 3, CV_32FC(channels));
    rng.fill(coarse, cv::RNG::UNIFORM, 0.0, 1.0);
    cv::Mat out;
    cv::resize(coarse, out, cv::Size(coarse.cols * step, coarse.rows * step), 0, 0, interpolation);
    return out(cv::Rect(step, step, size.width, size.height)).clone();
}

}  // namespace

// Tilted plane of 30 m plus a 9 m Gaussian hill of sigma 16 m at (-30, 22), a tanh step adding up
// to 4 m south of north -42, and a 0.4 m ripple; at (0, 0) this gives about 30 + 0.60 = 30.6 m.
double ReliefScene::terrainAt(double east, double north) {
    double h = 30.0 + 0.03 * east - 0.015 * north;                                                   // tilt
    h += 9.0 * std::exp(-((east + 30) * (east + 30) + (north - 22) * (north - 22)) / (2 * 16.0 * 16.0));  // hill
    h += 2.0 * (1.0 + std::tanh((-north - 42.0) / 7.0));                                             // embankment
    h += 0.4 * std::sin(east / 9.0) * std::cos(north / 11.0);                                        // undulation
    return h;
}

// Rotates the offset into the building's frame: the first coordinate runs along length, the second
// along width; points on the edge count as inside.
bool ReliefScene::inside(const Building& b, double east, double north) const {
    const double c = std::cos(b.rotation * kDegree), s = std::sin(b.rotation * kDegree);
    const double de = east - b.east, dn = north - b.north;
    return std::abs(c * de + s * dn) <= b.length / 2 && std::abs(-s * de + c * dn) <= b.width / 2;
}

// Only eastMin, northMax and cell are kept; eastMax and northMin set the grid size and the
// building filter, so the true eastern edge is eastMin + cols * cell.
ReliefScene::ReliefScene(double eastMin, double northMin, double eastMax, double northMax, double cell,
                         uint64_t seed, bool flat)
    : eastMin_(eastMin), northMax_(northMax), cell_(cell) {
    // With flat set, every sample is the takeoff height and no buildings are placed.
    const auto groundAt = [flat](double east, double north) { return flat ? takeoffHeight() : terrainAt(east, north); };
    // Sizes are rounded to whole cells: east -150 to 150 at 0.25 m gives 1200 columns.
    const int cols = static_cast<int>(std::lround((eastMax - eastMin) / cell));
    const int rows = static_cast<int>(std::lround((northMax - northMin) / cell));
    const cv::Size size(cols, rows);

    terrain_.create(size, CV_64FC1);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            terrain_.at<double>(r, c) = groundAt(eastMin + (c + 0.5) * cell, northMax - (r + 0.5) * cell);
    // The bare-ground extremes bracket the ray search in render; buildings are left out and
    // handled by their own box test.
    cv::minMaxLoc(terrain_, &terrainMin_, &terrainMax_);
    // height_ starts as a float copy of terrain_ and later takes roof heights, while terrain_
    // stays bare ground for terrain().
    terrain_.convertTo(height_, CV_32FC1);

    // Buildings whose footprint lies on the grid, a metre clear of its edge.
    for (const BuildingPlan& p : kBuildings) {
        if (flat) break;
        // Half the footprint's diagonal plus 1 m covers any rotation: 14 by 9 gives 8.32 + 1 =
        // 9.32 m, so a building at east 32 needs eastMax of at least 41.32.
        const double reach = std::hypot(p.length, p.width) / 2 + 1.0;
        if (p.east - reach < eastMin || p.east + reach > eastMax || p.north - reach < northMin ||
            p.north + reach > northMax)
            continue;
        // The stored roof is an absolute height: the terrain at the centre plus the planned
        // height.
        buildings_.push_back({p.east, p.north, p.length, p.width, p.rotation, terrainAt(p.east, p.north) + p.height});
    }

    // Ground colour: grass and soil patches, blobs of about a metre, fine grain.
    cv::RNG rng(seed);
    // A step of 300 cells makes broad patches; blobs at 8 cells and grain at 3 cells add the finer
    // scales, and roofGrain is kept for the roofs.
    const cv::Mat patches = field(rng, size, 300, 1, cv::INTER_CUBIC);
    const cv::Mat blobs = field(rng, size, 8, 1, cv::INTER_CUBIC);
    const cv::Mat grain = field(rng, size, 3, 1, cv::INTER_LINEAR);
    const cv::Mat roofGrain = field(rng, size, 2, 1, cv::INTER_LINEAR);
    // Channels are in OpenCV's blue, green, red order.
    const cv::Vec3d grass(60, 135, 95), soil(80, 120, 160);
    cv::Mat colour(size, CV_64FC3);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            // Patch values up to 0.3 are pure grass and from 0.7 pure soil; 0.5 gives a half mix.
            const double mix = std::clamp((patches.at<float>(r, c) - 0.3) * 2.5, 0.0, 1.0);
            // Light ranges from 0.45 to 1.5, so bright cells can exceed 255 and are saturated when
            // converted at the end.
            const double light = 0.45 + 0.75 * blobs.at<float>(r, c) + 0.3 * grain.at<float>(r, c);
            colour.at<cv::Vec3d>(r, c) = (grass * (1 - mix) + soil * mix) * light;
        }
    // A road running east with a dashed centre line.
    for (int r = 0; r < rows; ++r) {
        const double n = northMax - (r + 0.5) * cell;
        // A 4 m band from north 3 to 7 m, painted over whatever ground lies there.
        if (n < 3.0 || n > 7.0) continue;
        for (int c = 0; c < cols; ++c) {
            const double e = eastMin + (c + 0.5) * cell;
            // The line is within 0.1 m of north 5 and drawn for the first 3 m of every 6 m; the
            // +1000 keeps fmod positive for east above -1000.
            const bool dash = std::abs(n - 5.0) < 0.1 && std::fmod(e + 1000.0, 6.0) < 3.0;
            colour.at<cv::Vec3d>(r, c) = dash ? cv::Vec3d(235, 235, 235)
                                              : cv::Vec3d(115, 118, 120) * (0.8 + 0.4 * grain.at<float>(r, c));
        }
    }
    // Sunlight on the terrain's slopes.
    for (int r = 1; r + 1 < rows; ++r)
        for (int c = 1; c + 1 < cols; ++c) {
            // Central differences; row r-1 lies north of r+1, so gy is the rise per metre
            // northward. Border rows and columns keep their unshaded colour.
            const double gx = (terrain_.at<double>(r, c + 1) - terrain_.at<double>(r, c - 1)) / (2 * cell);
            const double gy = (terrain_.at<double>(r - 1, c) - terrain_.at<double>(r + 1, c)) / (2 * cell);
            // Dividing by the shade of level ground leaves level cells unchanged and only
            // brightens or darkens slopes relative to it.
            colour.at<cv::Vec3d>(r, c) *= shadeOf(cv::normalize(cv::Vec3d(-gx, -gy, 1.0))) / shadeOf({0, 0, 1});
        }
    // Roofs: their height and their own colour.
    roofs_ = cv::Mat::zeros(size, CV_8UC1);
    const cv::Vec3d roofColours[] = {{70, 80, 170}, {120, 120, 125}, {60, 100, 140}, {150, 140, 110}};
    for (size_t i = 0; i < buildings_.size(); ++i) {
        const Building& b = buildings_[i];
        // Scans the square of half-diagonal reach around the centre, clamped to the raster, and
        // keeps cells whose centre passes inside().
        const double reach = std::hypot(b.length, b.width) / 2;
        const cv::Point2d lo = gridAt(b.east - reach, b.north + reach), hi = gridAt(b.east + reach, b.north - reach);
        for (int r = std::max(0, static_cast<int>(lo.y)); r <= std::min(rows - 1, static_cast<int>(hi.y) + 1); ++r)
            for (int c = std::max(0, static_cast<int>(lo.x)); c <= std::min(cols - 1, static_cast<int>(hi.x) + 1); ++c) {
                if (!inside(b, eastMin + (c + 0.5) * cell, northMax - (r + 0.5) * cell)) continue;
                roofs_.at<uint8_t>(r, c) = 255;
                // Roof cells overwrite the height raster and roof mask, so height_ includes
                // buildings while terrain_ does not.
                height_.at<float>(r, c) = static_cast<float>(b.roof);
                const double g = 0.7 + 0.3 * roofGrain.at<float>(r, c) + 0.2 * (blobs.at<float>(r, c) - 0.5);
                // Roof colours cycle through the four entries by building index.
                colour.at<cv::Vec3d>(r, c) = roofColours[i % 4] * g;
            }
    }
    // Targets: four squares of a metre, black where east and north have the same sign.
    for (const TargetPlan& t : kTargets) {
        const cv::Point2d at = gridAt(t.east, t.north);
        if (at.x < 20 || at.y < 20 || at.x > cols - 21 || at.y > rows - 21) continue;
        // Cells per metre: at 0.25 m this is 4, giving an 8 by 8 cell square of four 1 m quarters
        // around the corner c0, r0.
        const int half = static_cast<int>(std::lround(1.0 / cell));
        const int c0 = static_cast<int>(std::lround(at.x + 0.5)), r0 = static_cast<int>(std::lround(at.y + 0.5));
        for (int r = r0 - half; r < r0 + half; ++r)
            for (int c = c0 - half; c < c0 + half; ++c) {
                // Rows grow southward, so the north-east and south-west quarters come out black.
                const bool black = (c >= c0) == (r < r0);
                colour.at<cv::Vec3d>(r, c) = black ? cv::Vec3d(20, 20, 20) : cv::Vec3d(240, 240, 240);
            }
        // The recorded height is the ground there, or the roof of a building containing the point;
        // with overlapping buildings the last one listed wins.
        double up = groundAt(t.east, t.north);
        for (const Building& b : buildings_)
            if (inside(b, t.east, t.north)) up = b.roof;
        targets_.push_back({t.name, t.east, t.north, up});
    }
    // Conversion rounds and saturates each channel to 0..255.
    colour.convertTo(colour_, CV_8UC3);
}

// Bilinear interpolation between cell centres, with slopes from the same bilinear patch. u and v
// are fractional column and row; points outside the span from the first to the last centre return
// false, so a half-cell border is unreachable. The grid needs at least two rows and columns.
bool ReliefScene::terrain(double east, double north, double& h, double& dhde, double& dhdn) const {
    const double u = (east - eastMin_) / cell_ - 0.5, v = (northMax_ - north) / cell_ - 0.5;
    if (!(u >= 0.0 && v >= 0.0 && u <= terrain_.cols - 1.0 && v <= terrain_.rows - 1.0)) return false;
    // Clamping to the last pair lets u exactly cols - 1 use fu = 1 instead of reading past the
    // row.
    const int c = std::min(static_cast<int>(u), terrain_.cols - 2), r = std::min(static_cast<int>(v), terrain_.rows - 2);
    const double fu = u - c, fv = v - r;
    const double* top = terrain_.ptr<double>(r) + c;
    const double* bottom = terrain_.ptr<double>(r + 1) + c;
    const double h00 = top[0], h10 = top[1], h01 = bottom[0], h11 = bottom[1];
    h = (h00 * (1 - fu) + h10 * fu) * (1 - fv) + (h01 * (1 - fu) + h11 * fu) * fv;
    dhde = ((h10 - h00) * (1 - fv) + (h11 - h01) * fv) / cell_;
    // Negated because v grows southward while dhdn is the rise per metre northward.
    dhdn = -((h01 - h00) * (1 - fu) + (h11 - h10) * fu) / cell_;
    return true;
}

// K holds intrinsics, R turns camera rays into the local east/north/up frame, C is the camera
// centre in that frame, and k1 selects the distorted ray of lensRay. missed, if given, receives
// the count of pixels whose ray points up or leaves the grid.
cv::Mat ReliefScene::render(const cv::Matx33d& K, const cv::Matx33d& R, const cv::Vec3d& C, cv::Size size,
                            int64_t* missed, double k1) const {
    // Ray directions are not normalised, so every t below is in units of the ray vector.
    const cv::Matx33d toLocal = R * K.inv(), Kinv = K.inv();
    auto rayOf = [&](int x, int y) { return R * lensRay(Kinv, k1, x, y); };
    cv::Mat mapX(size, CV_32FC1), mapY(size, CV_32FC1);
    // Wall pixels are painted into walls and marked in isWall, to be pasted over the resampled
    // ground at the end.
    cv::Mat walls(size, CV_8UC3, cv::Scalar::all(0)), isWall(size, CV_8UC1, cv::Scalar(0));
    struct Box {
        double c, s;
        const Building* b;
    };
    std::vector<Box> boxes;
    // Each building's cosine and sine are computed once; Box points into buildings_, which stays
    // unchanged while rendering.
    for (const Building& b : buildings_) boxes.push_back({std::cos(b.rotation * kDegree), std::sin(b.rotation * kDegree), &b});
    // Each parallel range adds its own count once, so the atomic is touched once per range.
    std::atomic<int64_t> off{0};

    // Rows in parallel: every pixel is computed on its own, so the result
    // does not depend on the split.
    cv::parallel_for_(cv::Range(0, size.height), [&](const cv::Range& range) {
    int64_t rangeOff = 0;
    for (int y = range.start; y < range.end; ++y)
        for (int x = 0; x < size.width; ++x) {
            const cv::Vec3d d = k1 != 0.0 ? rayOf(x, y) : toLocal * cv::Vec3d(x, y, 1.0);
            // Level or upward rays, and NaN directions, are counted; their map of -1 makes remap
            // with BORDER_REPLICATE take the raster's corner colour.
            if (!(d[2] < 0.0)) {  // a ray that does not come down misses the ground
                ++rangeOff;
                mapX.at<float>(y, x) = mapY.at<float>(y, x) = -1.0f;
                continue;
            }
            // The terrain: Newton's method kept inside the bracket between the
            // terrain's highest and lowest samples.
            double lo = (C[2] - terrainMax_) / -d[2], hi = (C[2] - terrainMin_) / -d[2];
            // lo is the t at which the ray falls to the highest terrain sample and hi where it
            // falls to the lowest, so the crossing lies between: from 130 m with d[2] = -1 and
            // terrain 28 to 40 m, lo = 90, hi = 102 and t starts at 96.
            double t = (lo + hi) / 2;
            bool onGrid = true;
            for (int i = 0; i < 60; ++i) {
                double h, gx, gy;
                // Leaving the grid stops the search with t at its last value; the pixel is counted
                // as missed but still rendered there.
                if (!terrain(C[0] + t * d[0], C[1] + t * d[1], h, gx, gy)) {
                    onGrid = false;
                    break;
                }
                // A positive gap means the ray is still above ground, so the crossing is farther
                // and the bracket's near end moves up.
                const double g = C[2] + t * d[2] - h;
                if (std::abs(g) < 1e-7) break;
                (g > 0 ? lo : hi) = t;
                // The derivative of the gap along t, used for a Newton step; a step outside the
                // bracket, or NaN from a zero slope, falls back to the midpoint.
                const double slope = d[2] - gx * d[0] - gy * d[1];
                double next = t - g / slope;
                if (!(next > lo && next < hi)) next = (lo + hi) / 2;
                t = next;
            }
            // The nearest building face in front of the terrain.
            int face = -1;
            const Box* hitBox = nullptr;
            for (const Box& box : boxes) {
                const Building& b = *box.b;
                const double pe = C[0] - b.east, pn = C[1] - b.north;
                // Slab test in the building's frame; the box reaches from 50 m below the roof up
                // to the roof, with mid and half on the vertical axis both 25.
                const double o[3] = {box.c * pe + box.s * pn, -box.s * pe + box.c * pn, C[2] - (b.roof - 50.0)};
                const double v[3] = {box.c * d[0] + box.s * d[1], -box.s * d[0] + box.c * d[1], d[2]};
                const double half[3] = {b.length / 2, b.width / 2, 25.0};
                const double mid[3] = {0.0, 0.0, 25.0};
                // Starting with leave at the terrain hit keeps only faces in front of the camera
                // and nearer than the ground.
                double enter = 0.0, leave = t;
                int axis = -1;
                for (int k = 0; k < 3 && enter <= leave; ++k) {
                    if (v[k] == 0.0) {
                        // A ray parallel to a slab and outside it cannot hit, so enter is pushed
                        // past leave.
                        if (std::abs(o[k] - mid[k]) > half[k]) enter = leave + 1;
                        continue;
                    }
                    double t0 = (mid[k] - half[k] - o[k]) / v[k], t1 = (mid[k] + half[k] - o[k]) / v[k];
                    if (t0 > t1) std::swap(t0, t1);
                    // axis records which slab set the entry, which is the face hit: 0 and 1 are
                    // walls and 2 the roof.
                    if (t0 > enter) {
                        enter = t0;
                        axis = k;
                    }
                    leave = std::min(leave, t1);
                }
                // axis stays -1 when the camera is inside the box; since t shrinks with each hit,
                // the nearest building wins.
                if (axis >= 0 && enter <= leave && enter < t) {
                    t = enter;
                    face = axis;
                    hitBox = &box;
                }
            }
            if (!onGrid) ++rangeOff;
            const double e = C[0] + t * d[0], n = C[1] + t * d[1], z = C[2] + t * d[2];
            // Roof hits are not painted here; their colour comes from the colour raster, whose
            // footprint cells carry the roof colour.
            if (face == 0 || face == 1) {
                const Building& b = *hitBox->b;
                const double pe = e - b.east, pn = n - b.north;
                // The horizontal coordinate across the hit face: the width coordinate on end faces
                // and the length coordinate on long faces.
                const double along = face == 0 ? -hitBox->s * pe + hitBox->c * pn : hitBox->c * pe + hitBox->s * pn;
                // The sign picks which of the two parallel faces was hit, so the normal points
                // outward for shading.
                const double sideSign = face == 0 ? (hitBox->c * pe + hitBox->s * pn > 0 ? 1 : -1)
                                                  : (-hitBox->s * pe + hitBox->c * pn > 0 ? 1 : -1);
                const cv::Vec3d normal = face == 0 ? cv::Vec3d(hitBox->c, hitBox->s, 0) * sideSign
                                                   : cv::Vec3d(-hitBox->s, hitBox->c, 0) * sideSign;
                // The index from the pointer offset matches the building's place in buildings_ and
                // sets its grain and base colour.
                const int index = static_cast<int>(hitBox->b - buildings_.data());
                const cv::Vec3d c = wallColour(along, b.roof - z, shadeOf(normal), index);
                walls.at<cv::Vec3b>(y, x) = cv::Vec3b(cv::saturate_cast<uint8_t>(c[0]), cv::saturate_cast<uint8_t>(c[1]),
                                                      cv::saturate_cast<uint8_t>(c[2]));
                isWall.at<uint8_t>(y, x) = 255;
            }
            // Map coordinates are filled for wall pixels too; the wall paste replaces their
            // sampled colour.
            const cv::Point2d g = gridAt(e, n);
            mapX.at<float>(y, x) = static_cast<float>(g.x);
            mapY.at<float>(y, x) = static_cast<float>(g.y);
        }
    off += rangeOff;
    });
    if (missed) *missed = off;
    cv::Mat out;
    // Bilinear sampling of the colour raster at each pixel's ground point.
    cv::remap(colour_, out, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    walls.copyTo(out, isWall);
    return out;
}

}  // namespace survey
