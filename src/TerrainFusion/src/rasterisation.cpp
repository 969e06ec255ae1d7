/*
 * Turns one frame's scene points and camera image into local rasters aligned to the map's tile
 * grid: a height grid (dsm), a colour image (dom) and a per-pixel weight. makeMap_idw moves the
 * points into the geo-reference's local east-north-up frame and finds the tiles their north-west
 * and south-east corners fall in. It has gridElevation interpolate one height per cell, then
 * projects each raster pixel's centre through the camera to sample the image. processDsmDomFrame
 * instead takes rasters already made for a named tile and hands them to prepareReadyRasters and
 * renderFrame. Both read or change the zoom under zoomMutex_, and undistortion shares one
 * process-wide undistorter under its own lock.
 */
#include "terrain/terrain_fusion.h"

#include "fw/geodetic.h"
#include "fw/image_decoding.h"
#include "fw/log.h"
#include "fw/map_projection.h"
#include "fw/shown.h"
#include "terrain/grid_elevation.h"
#include "terrain/ground_plane.h"
#include "terrain/undistorter.h"
#include "tiles/terrain_fusion_tile.h"

#include <cmath>
#include <iomanip>
#include <sstream>

#include <opencv2/core.hpp>

namespace {

// The process-wide undistorter; replaced under its lock, used through copies
// of the pointer.
std::mutex undistorterLock;
std::shared_ptr<fw::UndistorterImpl> processUndistorter;

// Its columns are the images of the x, y and z unit axes under q, so the matrix times a vector
// gives the same result as applying q to it; the poses below can then be combined as plain
// matrices.
cv::Matx33d matrixOf(const fw::SO3& q) {
    const pt::Point3d ex = q * pt::Point3d{1, 0, 0};
    const pt::Point3d ey = q * pt::Point3d{0, 1, 0};
    const pt::Point3d ez = q * pt::Point3d{0, 0, 1};
    return cv::Matx33d(ex.x, ey.x, ez.x, ex.y, ey.y, ez.y, ex.z, ey.z, ez.z);
}
cv::Vec3d vecOf(const pt::Point3d& p) { return cv::Vec3d(p.x, p.y, p.z); }

// Why a corner (latitude, longitude) lies beyond the range that the maps'
// projection takes without clamping; empty when it lies within it.
std::string beyondMapRange(const char* name, const pt::Point3d& corner) {
    // corner.x is compared as latitude and corner.y as longitude; both limits are inclusive, so a
    // corner exactly on a limit is within range. Ten significant digits keep a corner just past a
    // limit from printing as the limit itself.
    constexpr double lat = fw::MercatorProjection::kLatitudeLimit, lon = fw::MercatorProjection::kLongitudeLimit;
    if (std::fabs(corner.x) <= lat && std::fabs(corner.y) <= lon) return "";
    std::ostringstream why;
    why << std::setprecision(10) << "its " << name << " corner, latitude " << corner.x << " longitude " << corner.y
        << ", lies beyond the maps' range of longitude -" << lon << " to " << lon << " and latitude -" << lat << " to "
        << lat;
    return why.str();
}

}  // namespace

// Fills record for one frame and returns true; each early false leaves the frame out, and every
// refusal except a missing camera is logged. Order matters: the image is checked before
// startRecord, and the tile range is fixed before the raster sizes, the pixel scale and the
// sampling, which all depend on it.
bool TerrainFusion::makeMap_idw(const std::shared_ptr<fw::MapFrame>& frame, LocalDSMData& record,
                                const std::vector<pt::Point3d>& points) {
    if (points.empty()) {
        FW_LOG(Error) << "Zero point was passed in - " << "Frame ID: " << frame->id << "Point Cnt: " << points.size();
        return false;
    }
    // One consistent copy of the geo-reference and zoom for the whole frame.
    GeoReference geo;
    // Copied under zoomMutex_ because processDsmDomFrame may change zoomLevel_ while frames are in
    // flight; every tile and pixel computed below uses these copies.
    int zoom = 0;
    {
        std::lock_guard<std::mutex> lock(zoomMutex_);
        geo = geo_;
        zoom = zoomLevel_;
    }
    const std::shared_ptr<fw::CameraImpl> camera = frame->getCamera(0);
    if (!camera) return false;

    std::string framePath;
    frame->call("GetImagePath", &framePath);
    std::string path = framePath;
    const std::string folder = store_.GetString("imagepath", "");
    // With an image folder set, the frame path's directory is swapped for it and the file name
    // kept from the last slash on, slash included: folder /data and frame path /a/b/img.jpg give
    // /data/img.jpg. A path with no slash, or whose last slash is at index 200 or beyond, is
    // appended whole.
    if (!folder.empty()) {
        const size_t slash = framePath.rfind('/');
        path = folder + (slash != std::string::npos && slash < 200 ? framePath.substr(slash) : framePath);
    }
    // The frame's image, read and checked as the loader reads it (its size
    // bounds among the checks), as 8-bit BGR.
    cv::Mat image;
    std::string why;
    try {
        image = readImageFile(path, why);
    } catch (const std::exception& e) {
        // A throwing reader leaves no partial image, and its text becomes the reason logged below.
        image.release();
        why = fw::shown(e.what());
    }
    if (image.empty()) {
        // The decoder's reason names the path already: it is shown once.
        const std::string named = decodeFailure(path, "");
        // Drops the leading path naming and the two characters after it; std::min keeps substr in
        // range when the reason is no longer than that prefix.
        if (why.rfind(named, 0) == 0) why = why.substr(std::min(why.size(), named.size() + 2));
        // A reason starting "Failed to open " is logged as the first case without repeating it;
        // any other reason is appended in brackets.
        if (why.rfind("Failed to open ", 0) == 0)
            FW_LOG(Error) << "TerrainFusion::makeMap_idw 1 - Wrong Path! " << fw::shown(path);
        else
            FW_LOG(Error) << "TerrainFusion::makeMap_idw 2 - Wrong Path! " << fw::shown(path) << (why.empty() ? "" : " (" + why + ")");
        return false;
    }

    if (camera->typeName() != "PinHole") {
        std::shared_ptr<fw::UndistorterImpl> undistorter;
        {
            std::lock_guard<std::mutex> lock(undistorterLock);
            // The undistorter is rebuilt only when none exists or it was made for a camera whose
            // info differs, so frames from one camera reuse it. The pointer is copied under the
            // lock so another thread replacing it cannot destroy the one in use.
            if (!processUndistorter || processUndistorter->cameraIn()->info() != camera->info())
                processUndistorter = std::make_shared<fw::UndistorterImpl>(camera, camera);
            undistorter = processUndistorter;
        }
        fw::GImage out;
        // When undistortion fails the distorted image is kept; clone gives image its own pixels,
        // independent of out.
        if (undistorter->undistort(fw::GImage(image), out)) image = static_cast<cv::Mat>(out).clone();
    }
    // Checked after undistortion, since the sampling below reads pixels as three 8-bit channels.
    if (image.type() != CV_8UC3) {
        FW_LOG(Error) << "imgIn.type() is CV_8UC3";
        return false;
    }

    startRecord(*frame, record);

    // Points into the local east-north-up frame.
    cv::Mat cloud(static_cast<int>(points.size()), 1, CV_32FC3);
    double minX = 1e9, maxX = -1e9, minY = 1e9, maxY = -1e9, minZ = 1e9;
    for (size_t i = 0; i < points.size(); ++i) {
        // Scene to ECEF to local east-north-up; the bounding box gathered here gives the raster's
        // corners.
        const pt::Point3d p = geo.ecefToEnu * (geo.sceneToEcef * points[i]);
        cloud.at<cv::Vec3f>(static_cast<int>(i), 0) =
            cv::Vec3f(static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z));
        minX = std::min(minX, p.x);
        maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y);
        maxY = std::max(maxY, p.y);
        minZ = std::min(minZ, p.z);
    }
    const pt::Point3d nwEcef = geo.enuToEcef * pt::Point3d{minX, maxY, minZ};
    const pt::Point3d nw = ecefToGeodetic(nwEcef.x, nwEcef.y, nwEcef.z);
    // h is the geodetic height of the north-west corner at local height minZ, minus minZ: adding
    // it to a local up value gives a height on that corner's geodetic scale, and subtracting it
    // later turns grid heights back into local ones.
    const float h = static_cast<float>(nw.z - minZ);
    const pt::Point3d seEcef = geo.enuToEcef * pt::Point3d{maxX, minY, minZ};
    const pt::Point3d se = ecefToGeodetic(seEcef.x, seEcef.y, seEcef.z);
    // Non-finite corners refuse the frame before any tile is computed from them.
    if (!std::isfinite(nw.x) || !std::isfinite(nw.y) || !std::isfinite(se.x) || !std::isfinite(se.y)) {
        FW_LOG(Error) << "TerrainFusion: frame " << frame->id << " has points without a position";
        return false;
    }
    // The projection would draw a frame beyond its range on the range's edge.
    std::string beyond = beyondMapRange("north-west", nw);
    if (beyond.empty()) beyond = beyondMapRange("south-east", se);
    if (!beyond.empty()) {
        FW_LOG(Warning) << "Frame " << frame->id << " left out of the DOM and DSM: " << beyond;
        return false;
    }

    const fw::Point2l tileMin = projection_->latLonToTile(nw.x, nw.y, zoom);
    const fw::Point2l tileMax = projection_->latLonToTile(se.x, se.y, zoom);
    record.xMin = tileMin.x;
    record.yMin = tileMin.y;
    // Taking the max keeps at least one tile in each direction if the south-east corner's tile
    // index comes out below the north-west one's.
    record.xMax = std::max(tileMax.x, tileMin.x);
    record.yMax = std::max(tileMax.y, tileMin.y);
    const int64_t columnsOfTiles = record.xMax - record.xMin + 1;
    const int64_t rowsOfTiles = record.yMax - record.yMin + 1;
    // A frame spanning 3 columns and 2 rows counts 6 tiles; spans above kMaxFrameTiles are refused
    // before any raster of that size is allocated.
    if (columnsOfTiles * rowsOfTiles > kMaxFrameTiles) {
        FW_LOG(Error) << "TF: frame " << frame->id << " spans " << columnsOfTiles << "x" << rowsOfTiles
                      << " tiles, more than " << kMaxFrameTiles << "; frame refused";
        return false;
    }
    const fw::Point2l origin = projection_->tileToPixel(tileMin);
    const fw::Point2l corner = projection_->tileToPixel(fw::Point2l(record.xMax, record.yMax));
    record.pixelOriginX = origin.x;
    record.pixelOriginY = origin.y;
    record.pixelCornerX = corner.x;
    record.pixelCornerY = corner.y;
    // The raster covers whole tiles: with a tile width of 256, 3 columns give 768 pixels.
    record.width = static_cast<int32_t>(columnsOfTiles * record.tileWidth);
    record.height = static_cast<int32_t>(rowsOfTiles * record.tileHeight);

    double heightSum = 0.0;
    for (int i = 0; i < cloud.rows; ++i) {
        cv::Vec3f& p = cloud.at<cv::Vec3f>(i, 0);
        // Shifts every point's up value by h so the elevation grid holds heights on the corner's
        // geodetic scale; meanHeight is the mean of those shifted values.
        p[2] += h;
        heightSum += p[2];
    }
    record.meanHeight = heightSum / cloud.rows;
    // Pixel sizes in the local frame's metres, east and north, from the
    // raster's corners: the projection's ground resolution is the sphere's
    // east-west scale, while the points are in the ellipsoid's metres.
    const fw::LatLon originLatLon = projection_->pixelToLatLon(origin.x, origin.y, zoom);
    const pt::Point3d gridOrigin =
        geo.ecefToEnu * fw::geodeticToECEF(originLatLon.lat, originLatLon.lon, 0.0);
    const fw::LatLon farLatLon = projection_->pixelToLatLon(origin.x + record.width, origin.y + record.height, zoom);
    const pt::Point3d gridFar = geo.ecefToEnu * fw::geodeticToECEF(farLatLon.lat, farLatLon.lon, 0.0);
    // Example: a raster 512 pixels wide whose corners lie 153.6 m apart to the east gives 0.3 m
    // per pixel. North is measured from the origin downwards because rows grow southwards.
    const double pixelEast = (gridFar.x - gridOrigin.x) / record.width;
    const double pixelNorth = (gridOrigin.y - gridFar.y) / record.height;
    // Written with negations so NaN fails as well as zero or negative sizes.
    if (!(pixelEast > 0.0) || !(pixelNorth > 0.0) || !std::isfinite(pixelEast) || !std::isfinite(pixelNorth)) {
        FW_LOG(Error) << "TerrainFusion: frame " << frame->id << " has no usable raster scale";
        return false;
    }
    dv::Var params = dv::Var::object();
    // One elevation cell per kCell x kCell pixels.
    const int cell = TerrainTileShape::kCell;
    // The elevation grid's sample distances are the pixel sizes times the cell size, east and
    // north.
    params["gsd"] = pixelEast * cell;
    params["gsd_lat"] = pixelNorth * cell;
    params["search_radius"] = 100;

    // Integer division: pixels beyond the last whole cell are never visited and keep the white
    // colour and zero weight set below.
    const int dsmColumns = record.width / cell, dsmRows = record.height / cell;
    // grids[0] is used as the height per cell and grids[1] as a per-cell weight; the heights are
    // cloned so the record owns them.
    std::vector<fw::GImage> grids =
        gridElevation(fw::GImage(cloud), gridOrigin.x, gridOrigin.y, dsmColumns, dsmRows, params);
    record.dsm = static_cast<cv::Mat>(grids[0]).clone();
    const cv::Mat cellWeight = grids[1];
    // Pixels that no camera ray reaches keep white and weight zero.
    record.dom = cv::Mat(record.height, record.width, CV_8UC3, cv::Scalar(255, 255, 255));
    record.weight = cv::Mat(record.height, record.width, CV_8UC1, cv::Scalar(0));

    // Local east-north-up point to the camera frame: A p + b.
    const fw::SE3 framePose = frame->getPose();
    // a and b invert the chain local to ECEF to scene to camera, taking enuToEcef as ECEF = Re p +
    // te, sceneToEcef as ECEF = s Rs x + ts and the frame pose as scene = Rf x + tf; the
    // transposes are the rotations' inverses.
    const cv::Matx33d rf = matrixOf(framePose.rotation).t();
    const cv::Matx33d rs = matrixOf(geo.sceneToEcef.rotation).t();
    const double s = geo.sceneToEcef.scale;
    const cv::Matx33d re = matrixOf(geo.enuToEcef.rotation);
    const cv::Matx33d a = rf * (rs * re) * (1.0 / s);
    const cv::Vec3d b =
        rf * ((rs * (vecOf(geo.enuToEcef.translation) - vecOf(geo.sceneToEcef.translation))) * (1.0 / s) -
              vecOf(framePose.translation));
    const int imageWidth = image.cols, imageHeight = image.rows;
    const int halfW = imageWidth / 2, halfH = imageHeight / 2;
    // The half-diagonal, truncated: a 4000 x 3000 image gives halfW 2000, halfH 1500 and radius
    // 2500.
    const double radius = std::trunc(std::sqrt(static_cast<double>(halfW) * halfW + static_cast<double>(halfH) * halfH));
    for (int r = 0; r < dsmRows; ++r) {
        const float* dsmRow = record.dsm.ptr<float>(r);
        const float* weightRow = cellWeight.ptr<float>(r);
        for (int c = 0; c < dsmColumns; ++c) {
            // Cells below -10000 count as empty and are drawn at the mean height; subtracting h
            // returns z to the local frame.
            const bool empty = dsmRow[c] < -10000.0f;
            const double z = (empty ? record.meanHeight : dsmRow[c]) - h;
            for (int i = 0; i < cell; ++i) {
                const int row = cell * r + i;
                cv::Vec3b* domRow = record.dom.ptr<cv::Vec3b>(row);
                uint8_t* wRow = record.weight.ptr<uint8_t>(row);
                for (int j = 0; j < cell; ++j) {
                    const int column = cell * c + j;
                    // The pixel's centre.
                    const cv::Vec3d local(gridOrigin.x + (column + 0.5) * pixelEast,
                                          gridOrigin.y - (row + 0.5) * pixelNorth, z);
                    const cv::Vec3d p = a * local + b;
                    const pt::Point2d uv = camera->project(pt::Point3d{p[0], p[1], p[2]});
                    // Projections in (-1, 0) pass and truncate to index 0; NaN fails the
                    // comparisons and is skipped.
                    if (!(uv.x > -1.0 && uv.y > -1.0) || !(uv.x < imageWidth && uv.y < imageHeight)) continue;
                    const int u = static_cast<int>(uv.x), v = static_cast<int>(uv.y);
                    if (u < 0 || v < 0 || u >= imageWidth || v >= imageHeight) continue;
                    // Nearest-pixel sampling: the colour at the truncated image position.
                    domRow[column] = image.at<cv::Vec3b>(v, u);
                    int w = 1;
                    if (!empty) {
                        const double d = std::trunc(std::hypot(u - halfW, v - halfH));
                        // Weight falls linearly from 255 at the image centre to about 127 at the
                        // corners: d 1250 with radius 2500 gives 255 - 64 = 191. Empty cells get 1
                        // before scaling by the cell's weight, so their pixels weigh far less than
                        // seen ones.
                        w = static_cast<int>(std::trunc(255.0 - 128.0 * d / radius)) & 255;
                    }
                    wRow[column] = static_cast<uint8_t>(std::trunc(w * weightRow[c]));
                }
            }
        }
    }
    return true;
}

// Applies a pending zoom change, then parses the tile named by text and hands the ready rasters
// on; returns false on a bad name or a failed preparation.
bool TerrainFusion::processDsmDomFrame(int index, const std::string& text, int zoomA, int zoomB,
                                       const std::shared_ptr<fw::MapFrame>& frame, cv::Mat dsm, cv::Mat dom,
                                       cv::Mat weight) {
    {
        std::lock_guard<std::mutex> lock(zoomMutex_);
        if (zoomPending_) {
            zoomPending_ = false;
            // The zoom is set only by the first call after zoomPending_ is raised, clamped to
            // 0..maxZoom: zoomA 12 and zoomB 6 with maxZoom 16 give 16. stitchMutex_ is taken
            // inside zoomMutex_, so the tile area's zoom changes together with zoomLevel_.
            zoomLevel_ = std::max(0, std::min(zoomA + zoomB, settings_.maxZoom));
            FW_LOG(Info) << "Zoom Level:" << zoomLevel_;
            std::lock_guard<std::mutex> stitch(stitchMutex_);
            TileArea area = tileManager_->getTileArea();
            area.z = zoomLevel_;
            tileManager_->setTileArea(area);
        }
    }
    // The text names the rasters' tile at zoom zoomA + zoomB: "x_y".
    long long tileX = 0, tileY = 0;
    char separator = 0;
    std::istringstream position(text);
    // "12_34" reads as x 12, separator '_', y 34; the separator may be any single non-space
    // character, and missing or negative numbers refuse the tile.
    if (!(position >> tileX >> separator >> tileY) || tileX < 0 || tileY < 0) {
        FW_LOG(Error) << "Invalid DSM/DOM was passed in - "
                      << "Tile ID: " << index << " (tile \"" << fw::shown(text) << "\")";
        return false;
    }
    LocalDSMData record;
    if (!prepareReadyRasters(index, tileX, tileY, zoomA + zoomB, frame, record, dsm, dom, weight)) {
        FW_LOG(Error) << "Failed generate map.";
        return false;
    }
    // The message index is also the frame number given to renderFrame.
    return renderFrame(frame, record, static_cast<uint64_t>(index));
}
