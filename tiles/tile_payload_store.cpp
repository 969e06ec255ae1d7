/*
 * Holds the read and write logic shared by stores that keep a tile as three blobs: the serialized
 * tile, a dom PNG and a dsm TIFF. Each store supplies getBlob, putBlob and blobName. readTile
 * loads the tile and then fills its image and elevation from the other two blobs. writeTile writes
 * the serialized tile first, then encodes and writes whichever rasters are present. Neither takes
 * mutex_ itself; the stores' GetTile and SetTile hold it around both the calls and the member
 * buffers and timing lists they use.
 */
#include "tiles/tile_manager_file_system.h"

#include "fw/log.h"
#include "tile_store_io.h"
#include "tiles/png_codec.h"

#include <chrono>
#include <istream>

namespace {

using Clock = std::chrono::steady_clock;

int64_t nanosSince(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
}

}  // namespace

// pngFlags is handed to the PNG encoder: the file store passes PngCodec::kStored and the mbtiles
// store passes 0.
TilePayloadStore::TilePayloadStore(std::string folder, Texts texts, uint32_t pngFlags, fw::WriteCheck check,
                                   fw::WriteFailed failed)
    : fw::TileManagerFileSystem<TerrainFusionMultiTile>(std::move(folder), std::move(check), std::move(failed)),
      texts_(std::move(texts)),
      pngFlags_(pngFlags) {}

// Each accessor returns a copy made under the lock, so a caller can read it while writes go on.
std::list<std::vector<int64_t>> TilePayloadStore::domWriteTimes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return domWriteTimes_;
}
std::list<std::vector<int64_t>> TilePayloadStore::demWriteTimes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return demWriteTimes_;
}
std::list<std::vector<int64_t>> TilePayloadStore::domReadTimes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return domReadTimes_;
}

void TilePayloadStore::logTimingReport() const {
    // This reads the lists without taking mutex_; both stores call it from their destructors.
    logTileTimingReport(domWriteTimes_, demWriteTimes_, domReadTimes_);
}

std::shared_ptr<fw::TileBase> TilePayloadStore::readTile(int x, int y, int z) {
    const std::string key = tilestore::keyText(x, y, z);
    const auto read = [&]() -> std::shared_ptr<fw::TileBase> {
        std::vector<uint8_t> blob;
        // A missing or empty tile blob is treated as an absent tile and returns nullptr without a
        // log.
        if (!getBlob(Blob::Tile, x, y, z, blob) || blob.empty()) return nullptr;
        auto tile = std::make_shared<TerrainFusionMultiTile>();
        {
            tilestore::ByteStreamBuf buf(blob.data(), blob.size());
            std::istream in(&buf);
            if (!tile->deserialize(in)) {
                FW_LOG(Error) << "Obtained buffer but can't load tile. compressed ";
                return nullptr;
            }
        }
        // The text is logged only when one was given; the mbtiles store gives none.
        if (tile->weight.data == nullptr && !texts_.missingWeight.empty()) FW_LOG(Error) << texts_.missingWeight;

        // Decode and shape failures go through this warning, while missing blobs return nullptr
        // silently.
        const auto absent = [&](const std::string& why) {
            FW_LOG(Warning) << texts_.prefix << "GetTile: tile " << key << " absent: " << why;
            return nullptr;
        };
        // The times read-to-t1, decode-to-t2 and assign-to-t3 fill the report's read, decode and
        // split fields. A sample is pushed only when the decode succeeds.
        const auto t0 = Clock::now();
        if (!getBlob(Blob::Dom, x, y, z, blob)) return nullptr;
        const auto t1 = Clock::now();
        if (blob.empty()) return nullptr;
        std::string error;
        fw::GImage image;
        if (!tilestore::decodeDomPng(blob, image, error)) return absent(error);
        const auto t2 = Clock::now();
        tile->image = image;
        const auto t3 = Clock::now();
        domReadTimes_.push_back({nanosSince(t0, t1), nanosSince(t1, t2), nanosSince(t2, t3), nanosSince(t0, t3)});

        // A missing dsm blob drops the whole tile, even though its image has already been decoded.
        if (!getBlob(Blob::Dsm, x, y, z, blob) || blob.empty()) return nullptr;
        fw::GImage elevation;
        if (!tilestore::decodeDsmTiff(blob, elevation, error)) return absent(error);
        tile->elevation = elevation;
        // Even with both rasters decoded, this shape check can still reject the tile.
        if (!TerrainTileShape::fits(*tile, true, error)) return absent(error);
        return tile;
    };
    return tilestore::logExceptions(read, nullptr,
                                    [&] { return texts_.prefix + "GetTile: tile " + key + " not read"; });
}

// The serialized tile goes first, and if it fails nothing else is written. The two rasters are
// then tried independently: a failure in one sets ok to false but does not stop the other. A
// raster whose data is null writes no blob.
bool TilePayloadStore::writeTile(int x, int y, int z, const std::shared_ptr<fw::TileBase>& tile) {
    const std::string key = tilestore::keyText(x, y, z);
    if (!tile) {
        FW_LOG(Error) << texts_.prefix << "SetTile: no tile for " << key;
        return false;
    }
    const auto write = [&] {
        auto* multi = dynamic_cast<TerrainFusionMultiTile*>(tile.get());
        if (!multi) {
            FW_LOG(Error) << "Can't cast tile to TerrainFusionMultiTile: " << tile->type();
            return false;
        }
        if (!tilestore::serializeTile(*multi, serial_)) {
            FW_LOG(Error) << texts_.serialiseLead << key << texts_.serialiseTail;
            return false;
        }
        if (!putBlob(Blob::Tile, x, y, z, serial_)) return false;
        bool ok = true;
        std::string error;
        if (multi->image.data != nullptr) {
            const auto t0 = Clock::now();
            const bool composed = tilestore::composeDomRgba(*multi, rgba_, error);
            const auto t1 = Clock::now();
            if (!composed || !PngCodec::encodeImage(rgba_.data(), uint32_t(multi->image.cols),
                                                    uint32_t(multi->image.rows), 4, png_, pngFlags_)) {
                FW_LOG(Error) << "TileManagerFileSystemMultiFile - SetTile: Can't encode dom png file "
                              << blobName(Blob::Dom, x, y, z, key + (composed ? "" : ": " + error));
                ok = false;
            } else {
                const auto t2 = Clock::now();
                if (!putBlob(Blob::Dom, x, y, z, png_)) ok = false;
                const auto t3 = Clock::now();
                // The sample holds compose, encode, write and total times, and is pushed even when
                // putBlob failed.
                domWriteTimes_.push_back(
                    {nanosSince(t0, t1), nanosSince(t1, t2), nanosSince(t2, t3), nanosSince(t0, t3)});
            }
        }
        if (multi->elevation.data != nullptr) {
            const auto t0 = Clock::now();
            fw::GImage dsm;
            std::vector<uint8_t> tiff;
            if (!tilestore::composeDsm(*multi, dsm, error) || !tilestore::encodeDsmTiff(dsm, tiff, error)) {
                FW_LOG(Error) << "TileManagerFileSystemMultiFile - SetTile: Can't encode dsm tiff file "
                              << blobName(Blob::Dsm, x, y, z, key + ": " + error);
                ok = false;
            } else {
                const auto t1 = Clock::now();
                if (!putBlob(Blob::Dsm, x, y, z, tiff)) ok = false;
                const auto t2 = Clock::now();
                // The dsm sample has three fields, encode (compose plus TIFF), write and total,
                // which matches the field count of 3 in the report.
                demWriteTimes_.push_back({nanosSince(t0, t1), nanosSince(t1, t2), nanosSince(t0, t2)});
            }
        }
        return ok;
    };
    return tilestore::logExceptions(write, false,
                                    [&] { return texts_.prefix + "SetTile: tile " + key + " not written"; });
}
