/*
 * Converts latitude and longitude to pixel and tile indices on a square-tiled spherical Mercator
 * map and back. Two subclasses shift WGS84 positions into GCJ-02 or BD-09 before projecting and
 * shift back after unprojecting. Map size is built up through virtual calls: maxTileIndex gives
 * the tile range, tileCount builds on it, and mapSizeInPixels scales that by the tile size, which
 * toPixel and the unprojections then use. Out-of-range positions and pixels are clamped, not
 * rejected. The subclasses override only latLonToPixel and pixelToLatLon, so latLonToTile picks up
 * their shift while the unrounded variants keep the plain Mercator path.
 */
#include "fw/map_projection.h"

#include <cmath>

namespace fw {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kDegToRad = 0.017453292519943295;
constexpr int kMaxShiftZoom = 54;  // 2^54 tiles of 256 pixels still fit an int64

// v clamped to [lo, hi]; a NaN becomes lo.
double clampTo(double v, double lo, double hi) {
    // Written as a negated >=, so a NaN, which fails every comparison, takes this branch too.
    if (!(v >= lo)) return lo;
    return v > hi ? hi : v;
}

}  // namespace

// Mercator

MercatorProjection::MercatorProjection()
    : minLatitude_(-kLatitudeLimit), maxLatitude_(kLatitudeLimit), minLongitude_(-kLongitudeLimit),
      maxLongitude_(kLongitudeLimit), tileSize_(256, 256) {}

std::string MercatorProjection::projectionType() const { return "MercatorProjection"; }
double MercatorProjection::earthRadius() const { return 6378137.0; }
double MercatorProjection::flattening() const { return 0.0033528106647474805; }
Point2l MercatorProjection::tileSize() const { return tileSize_; }

// Longitude maps linearly, and latitude through ln((1+sin)/(1-sin))/(4π) measured from the middle
// row; both are fractions of the map size. At zoom 0 (256 pixels), latitude 0 and longitude 0 give
// fx = fy = 0.5, and 128 + 0.5 truncates to pixel (128, 128).
Point2l MercatorProjection::toPixel(double lat, double lon, int zoom, bool rounded) const {
    // Clamping latitude first keeps s away from ±1, where the logarithm would be infinite.
    lat = clampTo(lat, minLatitude_, maxLatitude_);
    lon = clampTo(lon, minLongitude_, maxLongitude_);
    const double s = std::sin(lat * kPi / 180);
    const Point2l size = mapSizeInPixels(zoom);
    const double W = double(size.x), H = double(size.y);
    const double fx = (lon + 180) / 360;
    const double fy = 0.5 - std::log((1 + s) / (1 - s)) / (4 * kPi);
    double x = fx * W, y = fy * H;
    // After the clamp below the values are non-negative, so adding 0.5 before the truncating cast
    // rounds to nearest.
    if (rounded) {
        x += 0.5;
        y += 0.5;
    }
    return {int64_t(clampTo(x, 0, W - 1)), int64_t(clampTo(y, 0, H - 1))};
}

Point2l MercatorProjection::latLonToPixel(double lat, double lon, int zoom) const {
    return toPixel(lat, lon, zoom, true);
}

Point2l MercatorProjection::latLonToPixelUnrounded(double lat, double lon, int zoom) const {
    return toPixel(lat, lon, zoom, false);
}

// Goes through the virtual latLonToPixel, so a subclass's datum shift applies here as well.
Point2l MercatorProjection::latLonToTile(double lat, double lon, int zoom) const {
    return pixelToTile(latLonToPixel(lat, lon, zoom));
}

Point2l MercatorProjection::latLonToTileUnrounded(double lat, double lon, int zoom) const {
    return pixelToTile(latLonToPixelUnrounded(lat, lon, zoom));
}

// v is the distance from the middle row in map heights, and lat = 90 - 360·atan(e^(-2πv))/π. For
// example, py = H/2 gives v = 0 and atan(1) = π/4, so the latitude is 0.
LatLon MercatorProjection::pixelToLatLon(int64_t x, int64_t y, int zoom) const {
    const Point2l size = mapSizeInPixels(zoom);
    const double W = double(size.x), H = double(size.y);
    const double px = clampTo(double(x), 0, W - 1), py = clampTo(double(y), 0, H - 1);
    LatLon r;
    r.lon = (px / W - 0.5) * 360;
    const double v = 0.5 - py / H;
    r.lat = 90 - 360 * std::atan(std::exp(-2 * kPi * v)) / kPi;
    return r;
}

// Gives the same latitude as asin(tanh(2πv)): here e = exp(4πv), and (e-1)/(e+1) is that
// hyperbolic tangent.
LatLon MercatorProjection::pixelToLatLonBySine(int64_t x, int64_t y, int zoom) const {
    const Point2l size = mapSizeInPixels(zoom);
    const double W = double(size.x), H = double(size.y);
    const double px = clampTo(double(x), 0, W - 1), py = clampTo(double(y), 0, H - 1);
    LatLon r;
    r.lon = (px / W - 0.5) * 360;
    const double e = std::exp(2 * kPi - (py / H) * 4 * kPi);
    r.lat = std::asin((e - 1) / (e + 1)) * 180 / kPi;
    return r;
}

// Integer division truncates toward zero, which is a floor for the non-negative pixels the
// projection returns.
Point2l MercatorProjection::pixelToTile(const Point2l& pixel) const {
    const Point2l t = tileSize();
    return {pixel.x / t.x, pixel.y / t.y};
}

Point2l MercatorProjection::tileToPixel(const Point2l& tile) const {
    const Point2l t = tileSize();
    return {tile.x * t.x, tile.y * t.y};
}

Point2l MercatorProjection::minTileIndex(int) const { return {0, 0}; }

// Zoom is clamped to 0..54. Zoom 3 gives index 7, so tileCount is 8 and mapSizeInPixels is 2048.
Point2l MercatorProjection::maxTileIndex(int zoom) const {
    const int z = zoom < 0 ? 0 : zoom > kMaxShiftZoom ? kMaxShiftZoom : zoom;
    const int64_t n = (int64_t(1) << z) - 1;
    return {n, n};
}

Point2l MercatorProjection::tileCount(int zoom) const {
    const Point2l lo = minTileIndex(zoom), hi = maxTileIndex(zoom);
    return {hi.x - lo.x + 1, hi.y - lo.y + 1};
}

Point2l MercatorProjection::mapSizeInPixels(int zoom) const {
    const Point2l n = tileCount(zoom), t = tileSize();
    return {n.x * t.x, n.y * t.y};
}

// Metres per pixel along the parallel: the equatorial circumference times cos(lat), divided by the
// map width in pixels.
double MercatorProjection::groundResolution(int zoom, const double& lat) const {
    const double W = double(mapSizeInPixels(zoom).x);
    return earthRadius() * 2 * kPi * std::cos(lat * kDegToRad) / W;
}

// Solves the ground resolution backwards for a tile count n and returns trunc(log2 n), capped at
// maxZoomLevel. At latitude 0, a circumference-to-tile ratio of 9 gives n = 8 and zoom 3; ratios
// up to 2, or a NaN, give 0.
int MercatorProjection::zoomForResolution(const double& metresPerPixel, const double& lat) const {
    const double n = earthRadius() * 2 * kPi * std::cos(lat * kDegToRad) /
                         (double(tileSize().x) * metresPerPixel) - 1.0;
    const int top = maxZoomLevel();
    if (!(n >= 1.0)) return 0;  // also a NaN
    const double z = std::trunc(std::log(n) / std::log(2.0));
    return z >= top ? top : int(z);
}

int MercatorProjection::maxZoomLevel() const { return 26; }

// GCJ-02

namespace {

// A latitude and longitude box; positions outside it get no shift from either datum conversion.
bool outsideChina(double lat, double lon) {
    return lon < 72.004 || lon > 137.8347 || lat < 0.8293 || lat > 55.8271;
}

}  // namespace

// Builds offsets dLat and dLon from polynomial and sine series in the position relative to
// latitude 35 and longitude 105. It then turns these into degrees by dividing by
// latitude-dependent scales built from m.
LatLon GCJ02Projection::fromWGS84(double lat, double lon) {
    LatLon r;
    r.lat = lat;
    r.lon = lon;
    if (outsideChina(lat, lon)) return r;
    const double x = lon - 105, y = lat - 35;
    const double common = (20 * std::sin(6 * kPi * x) + 20 * std::sin(2 * kPi * x)) * 2 / 3;
    const double dLat = -100 + 2 * x + 3 * y + 0.2 * y * y + 0.1 * x * y +
                        0.2 * std::sqrt(std::fabs(x)) + common +
                        (20 * std::sin(kPi * y) + 40 * std::sin(kPi * y / 3)) * 2 / 3 +
                        (160 * std::sin(kPi * y / 12) + 320 * std::sin(kPi * y / 30)) * 2 / 3;
    const double dLon = 300 + x + 2 * y + 0.1 * x * x + 0.1 * x * y +
                        0.1 * std::sqrt(std::fabs(x)) + common +
                        (20 * std::sin(kPi * x) + 40 * std::sin(kPi * x / 3)) * 2 / 3 +
                        (150 * std::sin(kPi * x / 12) + 300 * std::sin(kPi * x / 30)) * 2 / 3;
    const double phi = lat / 180 * kPi;
    const double sphi = std::sin(phi);
    const double m = 1 - 0.006693421622965943 * sphi * sphi;
    const double sq = std::sqrt(m);
    r.lat = lat + dLat * 180 / ((6335552.717000426 / (m * sq)) * kPi);
    r.lon = lon + dLon * 180 / ((6378245.0 / sq) * std::cos(phi) * kPi);
    return r;
}

// With g = p + d(p), the result 2p - g is p - d(p): it removes the offset that fromWGS84 would add
// at this same point.
LatLon GCJ02Projection::toWGS84(double lat, double lon) {
    LatLon r;
    r.lat = lat;
    r.lon = lon;
    if (outsideChina(lat, lon)) return r;
    const LatLon g = fromWGS84(lat, lon);
    r.lat = 2 * lat - g.lat;
    r.lon = 2 * lon - g.lon;
    return r;
}

std::string GCJ02Projection::projectionType() const { return "GCJ02Projection"; }

// Shifts into GCJ-02, then projects. The explicit base call avoids recursing into this override.
Point2l GCJ02Projection::latLonToPixel(double lat, double lon, int zoom) const {
    const LatLon g = fromWGS84(lat, lon);
    return MercatorProjection::latLonToPixel(g.lat, g.lon, zoom);
}

// Unprojects with the base class, then shifts the GCJ-02 result back to WGS84.
LatLon GCJ02Projection::pixelToLatLon(int64_t x, int64_t y, int zoom) const {
    const LatLon g = MercatorProjection::pixelToLatLon(x, y, zoom);
    return toWGS84(g.lat, g.lon);
}

// BD-09

LatLon BaiduProjection::fromWGS84(double lat, double lon) {
    // Applies GCJ-02 first. It then perturbs the result in polar form, the radius by a sine term
    // and the angle by a cosine term, and finally adds fixed latitude and longitude offsets.
    const LatLon g = GCJ02Projection::fromWGS84(lat, lon);
    const double z = std::sqrt(g.lon * g.lon + g.lat * g.lat) + 2e-5 * std::sin(g.lat * kPi);
    const double theta = std::atan2(g.lat, g.lon) + 3e-6 * std::cos(g.lon * kPi);
    LatLon r;
    r.lat = z * std::sin(theta) + 0.006;
    r.lon = z * std::cos(theta) + 0.0065;
    return r;
}

// Undoes fromWGS84 in reverse order: it removes the fixed offsets, subtracts the polar
// perturbations evaluated at the shifted point, then converts from GCJ-02 back to WGS84.
LatLon BaiduProjection::toWGS84(double lat, double lon) {
    const double x = lon - 0.0065, y = lat - 0.006;
    const double z = std::sqrt(x * x + y * y) - 2e-5 * std::sin(y * kPi);
    const double theta = std::atan2(y, x) - 3e-6 * std::cos(x * kPi);
    return GCJ02Projection::toWGS84(z * std::sin(theta), z * std::cos(theta));
}

std::string BaiduProjection::projectionType() const { return "BaiduProjection"; }

Point2l BaiduProjection::latLonToPixel(double lat, double lon, int zoom) const {
    const LatLon b = fromWGS84(lat, lon);
    return MercatorProjection::latLonToPixel(b.lat, b.lon, zoom);
}

LatLon BaiduProjection::pixelToLatLon(int64_t x, int64_t y, int zoom) const {
    const LatLon b = MercatorProjection::pixelToLatLon(x, y, zoom);
    return toWGS84(b.lat, b.lon);
}

}  // namespace fw
