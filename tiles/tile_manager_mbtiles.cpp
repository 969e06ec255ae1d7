/*
 * Stores the same three tile blobs in SQLite databases instead of files: dom.mbtiles holds PNGs,
 * dsm.mbtiles holds TIFFs, and tile.db holds the serialized tiles. The constructor resolves the
 * folders and refuses to open any database file that already exists. It then creates each database
 * with a tiles table and a unique (zoom, column, row) index, and gives the two mbtiles files a
 * metadata table. TilePayloadStore's readTile and writeTile drive getBlob and putBlob, which pick
 * a handle by Blob kind and flip y into a TMS row. The destructor writes bounds, center and zoom
 * metadata from area_ and then closes every handle.
 */
#include "tiles/tile_manager_mbtiles.h"

#include "fw/log.h"
#include "fw/shown.h"
#include "tile_store_io.h"
#include "tiles/png_codec.h"

#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// This prefix starts the store's own log lines and is also handed to TilePayloadStore as its
// prefix text.
constexpr const char* kPrefix = "TileManagerFileSystemMultiFileMbtiles - ";
// The placeholders come in the order zoom, column, row, which is the order bindKey binds them.
constexpr const char* kSelect = "SELECT tile_data FROM tiles WHERE zoom_level=? AND tile_column=? AND tile_row=?;";
// Because tile_index is unique, writing a key a second time replaces its row instead of adding
// another.
constexpr const char* kInsert =
    "INSERT OR REPLACE INTO tiles (zoom_level, tile_column, tile_row, tile_data) VALUES (?, ?, ?, ?);";
// The unique index on metadata.name lets the destructor overwrite a name that is already present.
constexpr const char* kMetadata = "INSERT OR REPLACE INTO metadata (name, value) VALUES (?, ?)";

// A prepared statement, finalised on every path.
class Statement {
public:
    // The prepare result is kept so callers can report the exact code even though the wrapper
    // never throws.
    Statement(sqlite3* db, const char* sql) { code_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
    // SQLite's finalize does nothing for a null statement, so a failed prepare is cleaned up
    // safely here as well.
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // SQLite can return SQLITE_OK with no statement for SQL that holds only whitespace or
    // comments, so both conditions are checked.
    bool ok() const { return code_ == SQLITE_OK && stmt_ != nullptr; }
    int code() const { return code_; }
    sqlite3_stmt* get() const { return stmt_; }

    // Binds positions 1 to 3 of both kSelect and kInsert; row is the TMS row, not the caller's y.
    void bindKey(int z, int x, int row) {
        sqlite3_bind_int(stmt_, 1, z);
        sqlite3_bind_int(stmt_, 2, x);
        sqlite3_bind_int(stmt_, 3, row);
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
    int code_ = SQLITE_ERROR;
};

// Reads the blob of one row: the step's result code; blob holds the bytes
// on SQLITE_ROW.
int selectBlob(sqlite3* db, int x, int row, int z, std::vector<uint8_t>& blob, int& prepareCode) {
    // The vector is cleared first, so a caller never sees bytes left from an earlier call when
    // this one finds nothing.
    blob.clear();
    Statement stmt(db, kSelect);
    prepareCode = stmt.code();
    // On a prepare failure the result is SQLITE_ERROR, while prepareCode carries the real code;
    // getBlob uses prepareCode to tell the two cases apart.
    if (!stmt.ok()) return SQLITE_ERROR;
    stmt.bindKey(z, x, row);
    const int step = sqlite3_step(stmt.get());
    // SQLITE_DONE here means no row has this key.
    if (step != SQLITE_ROW) return step;
    const void* data = sqlite3_column_blob(stmt.get(), 0);
    const int size = sqlite3_column_bytes(stmt.get(), 0);
    // A NULL or zero-length blob leaves the vector empty while the result is still SQLITE_ROW.
    if (data && size > 0) blob.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    return step;
}

// Writes one row; false with what failed in error.
bool insertBlob(sqlite3* db, int x, int row, int z, const void* data, size_t size, std::string& error) {
    Statement stmt(db, kInsert);
    if (!stmt.ok()) {
        error = "prepare failed " + std::to_string(stmt.code()) + " (" + sqlite3_errmsg(db) + ")";
        return false;
    }
    stmt.bindKey(z, x, row);
    // SQLITE_TRANSIENT makes SQLite copy the bytes before this call returns.
    if (sqlite3_bind_blob64(stmt.get(), 4, data, sqlite3_uint64(size), SQLITE_TRANSIENT) != SQLITE_OK) {
        error = std::string("bind failed (") + sqlite3_errmsg(db) + ")";
        return false;
    }
    const int step = sqlite3_step(stmt.get());
    if (step != SQLITE_DONE) {
        error = "step failed " + std::to_string(step) + " (" + sqlite3_errmsg(db) + ")";
        return false;
    }
    return true;
}

// Runs SQL that returns no rows. SQLite allocates the message text, so it is freed here;
// sqlite3_errstr covers the case where no message was given.
bool exec(sqlite3* db, const std::string& sql, std::string& error) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return true;
    error = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return false;
}

std::string formatF(double v) {
    char buf[64];
    // The %f format always gives six decimals, so 12.5 becomes "12.500000".
    std::snprintf(buf, sizeof buf, "%f", v);
    return buf;
}

// Metadata rows of a store's area; bounds and center only for a non-empty area.
std::vector<std::pair<std::string, std::string>> metadataRows(const TileArea& a) {
    std::vector<std::pair<std::string, std::string>> rows;
    // An inverted area gives no bounds or center rows, only the two zoom rows.
    if (a.xMin <= a.xMax && a.yMin <= a.yMax) {
        const double pi = 3.141592653589793;
        // n is the number of tiles per side at zoom z. For z=1 with x and y both 0..0: lonW is
        // -180, lonE is 1/2*360-180 = 0, latN is atan(sinh(pi)) in degrees (about 85.05) and latS
        // is atan(sinh(0)) = 0.
        const double n = std::pow(2.0, a.z);
        const double lonW = a.xMin / n * 360.0 - 180.0;
        const double lonE = (double(a.xMax) + 1) / n * 360.0 - 180.0;
        // 2 * a.yMin is an int, but dividing by the double n makes the whole term floating point.
        const double latN = std::atan(std::sinh(pi * (1 - 2 * a.yMin / n))) * 180 / pi;
        const double latS = std::atan(std::sinh(pi * (1 - 2 * (double(a.yMax) + 1) / n))) * 180 / pi;
        rows.emplace_back("bounds", formatF(lonW) + "," + formatF(latS) + "," + formatF(lonE) + "," + formatF(latN));
        rows.emplace_back("center", formatF((lonW + lonE) * 0.5) + "," + formatF((latN + latS) * 0.5));
    }
    // minzoom is five below the area's zoom, floored at 0: z=12 gives 7 and z=3 gives 0.
    rows.emplace_back("minzoom", std::to_string(std::max(0, a.z - 5)));
    rows.emplace_back("maxzoom", std::to_string(a.z));
    return rows;
}

// One prepared statement serves every row. It is reset after each step so it can run again, and a
// failed row is logged while the rest are still tried.
void writeMetadata(sqlite3* db, const std::string& path, const TileArea& area) {
    Statement stmt(db, kMetadata);
    if (!stmt.ok()) {
        FW_LOG(Error) << kPrefix << "metadata of " << fw::shown(path) << " not written: " << sqlite3_errmsg(db);
        return;
    }
    for (const auto& row : metadataRows(area)) {
        sqlite3_bind_text(stmt.get(), 1, row.first.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt.get(), 2, row.second.c_str(), -1, SQLITE_TRANSIENT);
        const int step = sqlite3_step(stmt.get());
        if (step != SQLITE_DONE)
            FW_LOG(Error) << kPrefix << "metadata \"" << row.first << "\" of " << fw::shown(path)
                          << " not written: step failed " << step << " (" << sqlite3_errmsg(db) << ")";
        sqlite3_reset(stmt.get());
    }
}

}  // namespace

// No check or failure callback is passed, PNG flags are 0, and the missing-weight text is empty,
// so readTile logs nothing about a missing weight for this store.
TileManagerFileSystemMultiFileMbtiles::TileManagerFileSystemMultiFileMbtiles(std::string folder,
                                                                             std::string domFolder,
                                                                             std::string dsmFolder)
    : TilePayloadStore(folder, {kPrefix, "Can't serialize tile. (", ")", ""}, 0) {
    if (domFolder.empty()) domFolder = folder;
    if (dsmFolder.empty()) dsmFolder = folder;
    fs::path domDir(domFolder), dsmDir(dsmFolder);
    // A folder given as a .mbtiles file is replaced by its parent: "/out/x.mbtiles" becomes
    // "/out", and the database there is still named dom.mbtiles. The tile folder gets no such
    // treatment.
    if (domDir.extension() == ".mbtiles") domDir = domDir.parent_path();
    if (dsmDir.extension() == ".mbtiles") dsmDir = dsmDir.parent_path();
    for (const fs::path& dir : {domDir, dsmDir, fs::path(folder)}) {
        if (!dir.empty() && !fs::is_directory(dir)) fs::create_directories(dir);
    }
    domPath_ = (domDir / "dom.mbtiles").string();
    dsmPath_ = (dsmDir / "dsm.mbtiles").string();
    tileDbPath_ = folder + "/tile.db";
    PngCodec::init();

    // All three paths are checked before any database is created, so a clash returns with every
    // handle still null and no new file made.
    for (const std::string* path : {&domPath_, &dsmPath_, &tileDbPath_}) {
        std::error_code ec;
        if (fs::exists(*path, ec)) {
            FW_LOG(Error) << kPrefix << "the file " << fw::shown(*path)
                          << " already exists; the store opens only databases that it creates";
            return;
        }
    }
    // An empty format marks tile.db; CrateMbtilesDatabase then skips the metadata table.
    struct Step {
        const std::string* path;
        sqlite3** handle;
        const char* name;
        const char* format;
        const char* failure;
    } steps[] = {
        {&domPath_, &domDb_, "dom", "png", "Can't create dom mbtiles file "},
        {&dsmPath_, &dsmDb_, "dsm", "tiff", "Can't create dsm mbtiles file "},
        {&tileDbPath_, &tileDb_, "", "", "Can't create tile dabase file "},
    };
    for (const Step& s : steps) {
        if (!CrateMbtilesDatabase(*s.path, *s.handle, s.name, s.format)) {
            FW_LOG(Error) << kPrefix << s.failure << fw::shown(*s.path);
            // The databases created so far stay on disk, and closeAll also closes a handle opened
            // by the step that failed. closeAll nulls the handles, so the destructor's own
            // closeAll has nothing left to close.
            closeAll();
            return;
        }
    }
}

// Metadata is written only at destruction, so bounds and zooms describe area_ as it stands then,
// and only for databases that opened.
TileManagerFileSystemMultiFileMbtiles::~TileManagerFileSystemMultiFileMbtiles() {
    try {
        logTimingReport();
        if (domDb_) writeMetadata(domDb_, domPath_, area_);
        if (dsmDb_) writeMetadata(dsmDb_, dsmPath_, area_);
    } catch (...) {
        // A destructor throws nothing: the connections are closed below all the same.
    }
    closeAll();
}

// sqlite3_close fails while statements are still open; close_v2 then defers the close until they
// are finalized. Each handle is nulled so that a second call closes nothing twice.
void TileManagerFileSystemMultiFileMbtiles::closeAll() {
    for (auto* handle : {&domDb_, &dsmDb_, &tileDb_}) {
        if (*handle && sqlite3_close(*handle) != SQLITE_OK) {
            FW_LOG(Error) << kPrefix << "can't close database: " << sqlite3_errmsg(*handle);
            sqlite3_close_v2(*handle);
        }
        *handle = nullptr;
    }
}

std::string TileManagerFileSystemMultiFileMbtiles::type() const { return "TileManagerFileSystemMultiFileMbtiles"; }

// Turns y, counted from the top, into a TMS row counted from the bottom: row = 2^z - 1 - y, so at
// z=2 y=0 gives 3 and y=3 gives 0. The result is clamped to int32 for zooms where 2^z goes past
// that range.
int TileManagerFileSystemMultiFileMbtiles::tmsRow(int y, int z) {
    const double row = std::pow(2.0, z) - 1 - y;
    if (row >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    if (row <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    return int(row);
}

bool TileManagerFileSystemMultiFileMbtiles::CrateMbtilesDatabase(const std::string& path, sqlite3*& handle,
                                                                 const std::string& name,
                                                                 const std::string& format) {
    std::error_code ec;
    if (fs::exists(path, ec)) {
        FW_LOG(Info) << kPrefix << "CrateMbtilesDatabase: file " << fw::shown(path) << " already exists";
        return false;
    }
    // sqlite3_open can fill handle even on failure; a null handle means SQLite could not allocate
    // one. A handle opened before a later failure here is left for the caller to close.
    if (sqlite3_open(path.c_str(), &handle) != SQLITE_OK) {
        FW_LOG(Error) << kPrefix << "CrateMbtilesDatabase: Can't open database: "
                      << (handle ? sqlite3_errmsg(handle) : "out of memory");
        return false;
    }
    std::string error;
    const std::string sqlError = std::string(kPrefix) + "CrateMbtilesDatabase: SQL error: ";
    if (!exec(handle, "CREATE TABLE tiles (zoom_level integer, tile_column integer, tile_row integer, tile_data blob);",
              error)) {
        FW_LOG(Error) << sqlError << error;
        return false;
    }
    const std::string cacheSize = "PRAGMA cache_size = " + std::to_string(20000) + ";";
    if (!exec(handle, cacheSize, error)) FW_LOG(Warning) << "Fail to adjust cache size: " << cacheSize;
    // This unique index is what makes kInsert's OR REPLACE replace a tile at the same key.
    if (!exec(handle, "CREATE UNIQUE INDEX IF NOT EXISTS tile_index ON tiles (zoom_level, tile_column, tile_row);",
              error)) {
        FW_LOG(Error) << sqlError << "fail to indexing ";
        return false;
    }
    // tile.db stops here, with a tiles table and its index but no metadata.
    if (format.empty()) return true;
    // Name and format are written once at creation; the destructor's rows add bounds, center and
    // zooms.
    for (const std::string& sql :
         {std::string("CREATE TABLE metadata (name text, value text);"),
          "INSERT INTO metadata (name, value) VALUES ('name', '" + name + "');",
          "INSERT INTO metadata (name, value) VALUES ('format', '" + format + "');"}) {
        if (!exec(handle, sql, error)) {
            FW_LOG(Error) << sqlError << error;
            return false;
        }
    }
    // A unique name lets writeMetadata's INSERT OR REPLACE overwrite a row instead of adding a
    // second one with the same name.
    if (!exec(handle, "CREATE UNIQUE INDEX IF NOT EXISTS tile_index ON metadata (name);", error)) {
        FW_LOG(Error) << sqlError << "fail to indexing ";
        return false;
    }
    return true;
}

bool TileManagerFileSystemMultiFileMbtiles::encodeDomPng(const TerrainFusionMultiTile& tile, std::vector<uint8_t>& png,
                                                         std::string& error) {
    std::vector<uint8_t> rgba;
    if (!tilestore::composeDomRgba(tile, rgba, error)) return false;
    // The RGBA buffer has four bytes per pixel of the tile image, and encoding uses flags 0.
    if (!PngCodec::encodeImage(rgba.data(), uint32_t(tile.image.cols), uint32_t(tile.image.rows), 4, png, 0)) {
        error = "the PNG encoder refused the image";
        return false;
    }
    return true;
}

bool TileManagerFileSystemMultiFileMbtiles::encodeDsmTiff(const TerrainFusionMultiTile& tile,
                                                          std::vector<uint8_t>& tiff, std::string& error) {
    fw::GImage dsm;
    // The && stops at the first failure, so error holds the reason from whichever step failed.
    return tilestore::composeDsm(tile, dsm, error) && tilestore::encodeDsmTiff(dsm, tiff, error);
}

std::shared_ptr<fw::TileBase> TileManagerFileSystemMultiFileMbtiles::GetTile(int x, int y, int z) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Without open databases a read returns nullptr silently; only SetTile logs.
    if (!ready()) return nullptr;
    return readTile(x, y, z);
}

bool TileManagerFileSystemMultiFileMbtiles::SetTile(int x, int y, int z, std::shared_ptr<fw::TileBase> tile) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ready()) {
        FW_LOG(Error) << kPrefix << "SetTile: the databases are not open; tile " << tilestore::keyText(x, y, z)
                      << " not written";
        return false;
    }
    return writeTile(x, y, z, tile);
}

bool TileManagerFileSystemMultiFileMbtiles::getBlob(Blob blob, int x, int y, int z, std::vector<uint8_t>& bytes) {
    // Every lookup uses the TMS row, so rows written by putBlob are found under the same flip.
    const int row = tmsRow(y, z);
    int prepare = SQLITE_OK;
    if (blob == Blob::Tile) {
        // A missing row in tile.db is silent; only a failed prepare is logged.
        if (selectBlob(tileDb_, x, row, z, bytes, prepare) != SQLITE_ROW) {
            if (prepare != SQLITE_OK) FW_LOG(Error) << kPrefix << "Can't prepare database";
            return false;
        }
        // A row that exists but holds no bytes is logged with the TMS row in place of y.
        if (bytes.empty()) {
            FW_LOG(Error) << kPrefix << "Can't read tile from database: " << x << ", " << row << ", " << z;
            return false;
        }
        return true;
    }
    // For dom and dsm every result other than a row is logged, including SQLITE_DONE when the tile
    // is absent. A row with an empty blob returns true with no bytes.
    const int step = selectBlob(blob == Blob::Dom ? domDb_ : dsmDb_, x, row, z, bytes, prepare);
    if (prepare != SQLITE_OK) {
        FW_LOG(Error) << (blob == Blob::Dom ? "GetTile: prepare failed " : "prepare failed ") << prepare << "x,y,z"
                      << tilestore::keyText(x, y, z);
        return false;
    }
    if (step != SQLITE_ROW) {
        FW_LOG(Error) << "step failed " << step << "x,y,z" << tilestore::keyText(x, y, z);
        return false;
    }
    return true;
}

bool TileManagerFileSystemMultiFileMbtiles::putBlob(Blob blob, int x, int y, int z,
                                                    const std::vector<uint8_t>& bytes) {
    // No mayMake or failureTaken call here; a database failure is always logged.
    sqlite3* const db = blob == Blob::Tile ? tileDb_ : blob == Blob::Dom ? domDb_ : dsmDb_;
    std::string error;
    if (insertBlob(db, x, tmsRow(y, z), z, bytes.data(), bytes.size(), error)) return true;
    FW_LOG(Error) << error << "x,y,z" << tilestore::keyText(x, y, z)
                  << (blob == Blob::Tile  ? " (tile.db)"
                      : blob == Blob::Dom ? " (dom.mbtiles)"
                                          : " (dsm.mbtiles)");
    return false;
}

std::string TileManagerFileSystemMultiFileMbtiles::blobName(Blob, int, int, int,
                                                            const std::string& keyAndReason) const {
    // A database row has no file name, so only the key and reason are given.
    return keyAndReason;
}
