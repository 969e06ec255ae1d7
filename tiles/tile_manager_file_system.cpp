/*
 * Keeps tiles as files under a folder. The TileManagerFileSystem template reads each tile from a
 * z/x/y.tile file and writes image tiles through a helper that writes the whole file and then
 * swaps it into place. Writes pass through two optional callbacks: check_ may refuse a path, and
 * failed_ may take over reporting of a write error; refused_ and taken_ record both outcomes.
 * TileManagerFileSystemMultiFile builds on TilePayloadStore and maps each Blob kind to its own
 * file: the serialized tile under folder_, a PNG under domFolder_ and a TIFF under dsmFolder_.
 * GetTile and SetTile take mutex_ and hand the work to readTile and writeTile.
 */
#include "tiles/tile_manager_file_system.h"

#include "fw/log.h"
#include "fw/shown.h"
#include "tile_store_io.h"
#include "tiles/png_codec.h"

#include <opencv2/core.hpp>

#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>

namespace fs = std::filesystem;

namespace fw {

// Either callback may be empty. mayMake and failureTaken treat an empty callback as absent, so
// with neither callback every write is allowed and every error is logged here.
template <typename TileT>
TileManagerFileSystem<TileT>::TileManagerFileSystem(std::string folder, WriteCheck check, WriteFailed failed)
    : folder_(std::move(folder)), check_(std::move(check)), failed_(std::move(failed)) {
    // The projection is always a new MercatorProjection, made when the store is built.
    projection_ = std::make_shared<MercatorProjection>();
}

// Returns whether path may be created. With no check_ every path passes. A refusal sets refused_
// and returns false; callers then give up without logging, because the check's owner reports the
// refusal.
template <typename TileT>
bool TileManagerFileSystem<TileT>::mayMake(const std::string& path) const {
    if (!check_ || check_(path)) return true;
    refused_.store(true);
    return false;
}

// Decides whether failed_ takes a write error instead of the log. It returns false when there is
// no callback, when the errno is 0, or when the callback declines. For example, ENOSPC with a
// callback that accepts it adds one to taken_ and returns true, and the caller logs nothing.
template <typename TileT>
bool TileManagerFileSystem<TileT>::failureTaken(const std::string& path, int error) const {
    if (!failed_ || error == 0 || !failed_(path, error)) return false;
    taken_.fetch_add(1);
    // check_ is asked again after the failure, so a path that the check now refuses also sets
    // refused_.
    if (check_ && !check_(path)) refused_.store(true);
    return true;
}

template <typename TileT>
std::string TileManagerFileSystem<TileT>::type() const {
    return "TileManagerFileSystem";
}

// With folder "/t", x=3, y=5 and z=2 this gives "/t/2/3/5.tile"; a negative coordinate keeps its
// minus sign in the name.
template <typename TileT>
std::string TileManagerFileSystem<TileT>::tilePath(int x, int y, int z) const {
    return folder_ + "/" + std::to_string(z) + "/" + std::to_string(x) + "/" + std::to_string(y) + ".tile";
}

// A missing or unopenable file returns nullptr without any log. An existing file is deserialized
// into a fresh TileT. The read runs inside logExceptions with nullptr as its fallback value, and
// the message lambda builds its text only when it is called.
template <typename TileT>
std::shared_ptr<TileBase> TileManagerFileSystem<TileT>::GetTile(int x, int y, int z) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto read = [&]() -> std::shared_ptr<TileBase> {
        std::ifstream in(tilePath(x, y, z), std::ios::binary);
        if (!in) return nullptr;
        auto tile = std::make_shared<TileT>();
        tile->deserialize(in);
        return tile;
    };
    return tilestore::logExceptions(read, nullptr,
                                    [&] { return "TileManagerFileSystem - GetTile " + tilestore::keyText(x, y, z); });
}

// The steps run in order: null check, ImageTile cast, mayMake, parent folder check, serialization,
// write. A failure at any step returns false, and every failure except a refusal or a taken error
// is logged.
template <typename TileT>
bool TileManagerFileSystem<TileT>::SetTile(int x, int y, int z, std::shared_ptr<TileBase> tile) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string key = tilestore::keyText(x, y, z);
    if (!tile) {
        FW_LOG(Error) << "TileManagerFileSystem - SetTile: no tile for " << key;
        return false;
    }
    const auto write = [&] {
        auto* imageTile = dynamic_cast<ImageTile*>(tile.get());
        if (!imageTile) {
            FW_LOG(Error) << "TileManagerFileSystem - SetTile: not an image tile at " << key;
            return false;
        }
        const std::string path = tilePath(x, y, z);
        // Refused: the check's owner says why, once.
        if (!mayMake(path)) return false;
        std::error_code ec;
        // The z/x folder must already exist; SetTile checks it here, before writeFileReplacing
        // could create it. The error_code overload means a failed check counts as "no folder"
        // instead of throwing.
        if (!fs::is_directory(fs::path(path).parent_path(), ec)) {
            FW_LOG(Error) << "TileManagerFileSystem - SetTile: no folder for " << key << ": " << fw::shown(path);
            return false;
        }
        // serial_ is a member buffer reused by every call, which is one reason the whole write
        // runs under mutex_.
        if (!tilestore::serializeTile(*imageTile, serial_)) {
            FW_LOG(Error) << "TileManagerFileSystem - SetTile: can't serialize tile " << key;
            return false;
        }
        std::string error;
        int errorNumber = 0;
        // writeFileReplacing writes to a ".part" file and renames it over path, so the tile file
        // is only ever replaced by a completely written one.
        if (!tilestore::writeFileReplacing(path, serial_.data(), serial_.size(), error, &errorNumber)) {
            // Taken by the check's owner (a full disk): it says why, once.
            if (failureTaken(path, errorNumber)) return false;
            FW_LOG(Error) << "TileManagerFileSystem - SetTile: tile " << key << " not written: " << error;
            return false;
        }
        return true;
    };
    return tilestore::logExceptions(write, false,
                                    [&] { return "TileManagerFileSystem - SetTile: tile " + key + " not written"; });
}

// The member definitions live in this .cpp, so only this explicit instantiation for
// TerrainFusionMultiTile is available to other translation units.
template class TileManagerFileSystem<TerrainFusionMultiTile>;

}  // namespace fw

// ---- multi-file store

TileManagerFileSystemMultiFile::TileManagerFileSystemMultiFile(std::string folder, std::string domFolder,
                                                               std::string dsmFolder, fw::WriteCheck check,
                                                               fw::WriteFailed failed)
    : TilePayloadStore(
          folder,
          {"TileManagerFileSystemMultiFile - ", "TileManagerFileSystemMultiFile - SetTile: can't serialize tile ", "",
           "Fail to retrieve weight ?????????????????????????????????? "},
          PngCodec::kStored, std::move(check), std::move(failed)),
      domFolder_(domFolder.empty() ? folder : std::move(domFolder)),
      dsmFolder_(dsmFolder.empty() ? folder : std::move(dsmFolder)) {
    // A refused folder stays missing: every write into it is refused too.
    for (const std::string* dir : {&folder_, &domFolder_, &dsmFolder_}) {
        // When domFolder or dsmFolder is empty it equals folder_, so the same folder can come up
        // to three times. Once it has been created, is_directory skips it. create_directories is
        // the throwing overload here.
        if (!fs::is_directory(*dir) && mayMake(*dir)) fs::create_directories(*dir);
    }
    PngCodec::init();
    // ready_ is set only after every folder step and PngCodec::init have returned.
    ready_ = true;
}

TileManagerFileSystemMultiFile::~TileManagerFileSystemMultiFile() {
    try {
        // The timing samples collected over the store's life are logged once, here.
        logTimingReport();
    } catch (...) {
        // A destructor throws nothing; a report that cannot be logged has nowhere else to go.
    }
}

std::string TileManagerFileSystemMultiFile::type() const { return "TileManagerFileSystemMultiFile"; }

// With domFolder_ "/d", x=3, y=5 and z=2 this gives "/d/2/2_3_5.png"; the zoom names both the
// folder and the file prefix.
std::string TileManagerFileSystemMultiFile::domTilePath(int x, int y, int z) const {
    const std::string zs = std::to_string(z);
    return domFolder_ + "/" + zs + "/" + zs + "_" + std::to_string(x) + "_" + std::to_string(y) + ".png";
}

// The same layout as domTilePath under dsmFolder_, with ".tiff" as the extension.
std::string TileManagerFileSystemMultiFile::dsmTilePath(int x, int y, int z) const {
    const std::string zs = std::to_string(z);
    return dsmFolder_ + "/" + zs + "/" + zs + "_" + std::to_string(x) + "_" + std::to_string(y) + ".tiff";
}

// Blob::Tile, and any value outside the three listed kinds, falls through to the base class's
// z/x/y.tile path.
std::string TileManagerFileSystemMultiFile::pathOf(Blob blob, int x, int y, int z) const {
    switch (blob) {
        case Blob::Dom: return domTilePath(x, y, z);
        case Blob::Dsm: return dsmTilePath(x, y, z);
        case Blob::Tile: break;
    }
    return tilePath(x, y, z);
}

// readTile takes no lock itself; this lock covers its blob reads and its timing list.
std::shared_ptr<fw::TileBase> TileManagerFileSystemMultiFile::GetTile(int x, int y, int z) {
    std::lock_guard<std::mutex> lock(mutex_);
    return readTile(x, y, z);
}

// writeTile reuses member buffers and appends timing samples, which this lock serializes.
bool TileManagerFileSystemMultiFile::SetTile(int x, int y, int z, std::shared_ptr<fw::TileBase> tile) {
    std::lock_guard<std::mutex> lock(mutex_);
    return writeTile(x, y, z, tile);
}

bool TileManagerFileSystemMultiFile::getBlob(Blob blob, int x, int y, int z, std::vector<uint8_t>& bytes) {
    // A missing file returns false. An empty file returns true with no bytes, which readTile
    // treats as an absent tile.
    return tilestore::readFile(pathOf(blob, x, y, z), bytes);
}

// Unlike the base SetTile, this path does not require the folder to exist, because
// writeFileReplacing creates missing parent folders.
bool TileManagerFileSystemMultiFile::putBlob(Blob blob, int x, int y, int z, const std::vector<uint8_t>& bytes) {
    const std::string path = pathOf(blob, x, y, z);
    // Refused: the check's owner says why, once.
    if (!mayMake(path)) return false;
    std::string error;
    int errorNumber = 0;
    if (tilestore::writeFileReplacing(path, bytes.data(), bytes.size(), error, &errorNumber)) return true;
    // Taken by the check's owner (a full disk): it says why, once.
    if (failureTaken(path, errorNumber)) return false;
    // Only the wording of the log depends on the blob kind; the path, the key and the writer's
    // error text are always included.
    const char* what = blob == Blob::Tile  ? "Can't open file "
                       : blob == Blob::Dom ? "Can't write dom png file "
                                           : "Can't write dsm tiff file ";
    FW_LOG(Error) << "TileManagerFileSystemMultiFile - SetTile: " << what << fw::shown(path)
                  << (blob == Blob::Tile ? " for write. (" : " (") << tilestore::keyText(x, y, z) << ": " << error
                  << ")";
    return false;
}

std::string TileManagerFileSystemMultiFile::blobName(Blob blob, int x, int y, int z,
                                                     const std::string& keyAndReason) const {
    // writeTile uses this in its encode-failure logs to name the file that was not written.
    return fw::shown(pathOf(blob, x, y, z)) + " (" + keyAndReason + ")";
}

// Changes only the zoom; every other field of the manager's TileArea is written back unchanged.
void setTileAreaZoom(fw::TileManager& manager, int zoom) {
    TileArea a = manager.getTileArea();
    a.z = zoom;
    manager.setTileArea(a);
}

// Each list holds one vector of nanosecond durations per tile. The field counts 4, 3 and 4 match
// what writeTile and readTile push. An empty list produces no line.
void logTileTimingReport(const std::list<std::vector<int64_t>>& domWrites,
                         const std::list<std::vector<int64_t>>& demWrites,
                         const std::list<std::vector<int64_t>>& domReads) {
    if (!domWrites.empty()) {
        const auto ms = tilestore::sumMilliseconds(domWrites, 4);
        FW_LOG(Info) << "TileManagerFileSystemMultiFile - SetTile: dom write time: merge=" << ms[0]
                     << "ms, encode=" << ms[1] << "ms, write=" << ms[2] << "ms, total=" << ms[3] << "ms";
    }
    if (!demWrites.empty()) {
        const auto ms = tilestore::sumMilliseconds(demWrites, 3);
        FW_LOG(Info) << "TileManagerFileSystemMultiFile - SetTile: dem write time: encode=" << ms[0]
                     << "ms, write=" << ms[1] << "ms, total=" << ms[2] << "ms"
                     << ", write " << demWrites.size() << " tiles";
    }
    if (!domReads.empty()) {
        const auto ms = tilestore::sumMilliseconds(domReads, 4);
        FW_LOG(Info) << "TileManagerFileSystemMultiFile - GetTile: dom read time: read=" << ms[0]
                     << "ms, decode=" << ms[1] << "ms, split=" << ms[2] << "ms, total=" << ms[3] << "ms"
                     << ", read " << domReads.size() << " tiles";
    }
}
