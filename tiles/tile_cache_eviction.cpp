// Eviction by age of the cached tile manager, with the batch write-back into
// the three databases of the MBTiles store.

#include "fw/log.h"
#include "fw/shown.h"
#include "tiles/tile_manager_cached.h"
#include "tiles/tile_manager_mbtiles.h"

#include <sqlite3.h>

#include <cmath>
#include <exception>
#include <sstream>

namespace {

// Yields null both for an empty pointer and for a tile that is not an ImageTile, so callers need a
// single check.
fw::ImageTile* imageTileOf(const std::shared_ptr<fw::TileBase>& tile) {
    return dynamic_cast<fw::ImageTile*>(tile.get());
}

bool isModified(const std::shared_ptr<fw::TileBase>& tile) {
    const fw::ImageTile* t = imageTileOf(tile);
    return t && t->isModified();
}

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// One prepared statement, finalised when it goes.
struct Statement {
    sqlite3_stmt* stmt = nullptr;
    ~Statement() { sqlite3_finalize(stmt); }
    // Binds the key and the blob (alive until the step), steps and resets.
    int write(int z, int x, int row, const void* data, size_t size) {
        sqlite3_bind_int(stmt, 1, z);
        sqlite3_bind_int(stmt, 2, x);
        sqlite3_bind_int(stmt, 3, row);
        // SQLITE_STATIC makes SQLite use the caller's buffer instead of a copy, which is why the
        // bytes must stay alive until the step below.
        int rc = sqlite3_bind_blob64(stmt, 4, data, static_cast<sqlite3_uint64>(size), SQLITE_STATIC);
        if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
        // The reset and the cleared bindings let one statement serve the next tile and drop the
        // pointer to this buffer; the result is SQLITE_DONE on success, else the failing bind or
        // step code.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        return rc;
    }
};

// The same text is prepared on all three databases, so each needs a tiles table with these
// columns; OR REPLACE lets a rewritten key overwrite its row.
constexpr const char* kInsert =
    "INSERT OR REPLACE INTO tiles (zoom_level, tile_column, tile_row, tile_data) VALUES (?, ?, ?, ?);";

}  // namespace

// Walks from the least recently used end and stops at the first image tile stamped at or after the
// limit; empty or non-image entries do not stop it. With stamps 1, 2, 5, 3 from the back and limit
// 4, it returns the entries stamped 1 and 2, oldest first, and never reaches 3.
std::vector<fw::TileManagerCached::LruList::iterator> TileManagerCachedGDAL::oldEntries(double limit) {
    std::vector<LruList::iterator> out;
    for (auto it = lru_.end(); it != lru_.begin();) {
        --it;
        const Holder& holder = *it->holder;
        if (holder.tile) {
            const fw::ImageTile* t = imageTileOf(holder.tile);
            if (t && t->getTimestamp() >= limit) break;
        }
        if (isHeld(holder)) continue;  // still in use: it stays
        out.push_back(it);
    }
    return out;
}

fw::EvictionResult TileManagerCachedGDAL::evictOlderThan(double limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    fw::EvictionResult result;
    for (LruList::iterator it : oldEntries(limit)) {
        Holder& holder = *it->holder;
        // With a store, a modified tile is written first; erase then clears the holder's owner, so
        // its destructor does not write it again.
        if (held_ && isModified(holder.tile) && !holder.write()) continue;  // stays cached and modified
        if (!held_ && isModified(holder.tile)) continue;
        erase(it);
        ++result.evicted;
    }
    result.remaining = static_cast<uint32_t>(index_.size());
    return result;
}

fw::EvictionResult TileManagerCachedGDAL::evictOlderThanToMbtiles(double limit) {
    auto* store = dynamic_cast<TileManagerFileSystemMultiFileMbtiles*>(held_.get());
    // Other stores, or one not ready, take the per-tile path; the call comes before mutex_ is
    // locked because evictOlderThan locks it itself.
    if (!store || !store->ready()) return evictOlderThan(limit);
    std::lock_guard<std::mutex> lock(mutex_);
    fw::EvictionResult result;
    const std::vector<LruList::iterator> leaving = oldEntries(limit);
    if (leaving.empty()) {
        result.remaining = static_cast<uint32_t>(index_.size());
        return result;
    }
    // tileDb gets the serialized tile, domDb a PNG and dsmDb a TIFF, each through the statement of
    // the same index; stmtNames only labels log lines.
    sqlite3* const dbs[3] = {store->tileDb(), store->domDb(), store->dsmDb()};
    const char* const stmtNames[3] = {"stmt_meta", "stmt_dom", "stmt_dsm"};
    bool begun = true;
    // A failed BEGIN rolls back the databases already begun and ends the loop; nothing is batched
    // then, and every leaving entry takes the per-tile loop at the end.
    for (int i = 0; i < 3 && begun; ++i) {
        if (!exec(dbs[i], "BEGIN TRANSACTION;")) {
            FW_LOG(Error) << "Failed to begin transaction: " << sqlite3_errmsg(dbs[i]);
            for (int j = 0; j < i; ++j) exec(dbs[j], "ROLLBACK;");
            begun = false;
        }
    }
    std::vector<fw::ImageTile*> written;  // their three rows went into the batch
    if (begun) {
        bool prepared = true;
        {
            Statement stmts[3];
            for (int i = 0; i < 3 && prepared; ++i) {
                if (sqlite3_prepare_v2(dbs[i], kInsert, -1, &stmts[i].stmt, nullptr) != SQLITE_OK) {
                    FW_LOG(Error) << "Failed to prepare " << stmtNames[i] << ": " << sqlite3_errmsg(dbs[i]);
                    prepared = false;
                }
            }
            if (prepared) {
                for (LruList::iterator it : leaving) {
                    const std::shared_ptr<fw::TileBase>& tile = it->holder->tile;
                    auto* multi = dynamic_cast<TerrainFusionMultiTile*>(tile.get());
                    // Only modified TerrainFusionMultiTile entries join the batch; any other entry
                    // is left to the per-tile loop.
                    if (!multi || !multi->isModified()) continue;
                    try {
                        const TileKey key = multi->getTileKey();
                        // MBTiles rows count from the bottom: row = 2^z - y - 1, so at z = 3 the
                        // tile y = 2 is stored as row 5.
                        const int row = static_cast<int>(std::ldexp(1.0, key.z) - key.y - 1);
                        std::ostringstream serial;
                        if (!multi->serialize(serial) || !serial) continue;
                        const std::string bytes = serial.str();
                        int rc = stmts[0].write(key.z, key.x, row, bytes.data(), bytes.size());
                        // Without its first row the tile is not added to written, so it stays
                        // modified and the per-tile loop writes it again.
                        if (rc != SQLITE_DONE) {
                            FW_LOG(Error) << "step failed " << rc << "x,y,z" << key.x << "," << row << "," << key.z;
                            continue;
                        }
                        bool ok = true;
                        std::string error;
                        if (!multi->image.empty()) {
                            std::vector<uint8_t> png;
                            if (TileManagerFileSystemMultiFileMbtiles::encodeDomPng(*multi, png, error)) {
                                rc = stmts[1].write(key.z, key.x, row, png.data(), png.size());
                                if (rc != SQLITE_DONE) ok = false;
                            } else {
                                ok = false;
                            }
                        }
                        if (!multi->elevation.empty()) {
                            std::vector<uint8_t> tiff;
                            if (TileManagerFileSystemMultiFileMbtiles::encodeDsmTiff(*multi, tiff, error)) {
                                rc = stmts[2].write(key.z, key.x, row, tiff.data(), tiff.size());
                                if (rc != SQLITE_DONE) ok = false;
                            } else {
                                ok = false;
                            }
                        }
                        if (ok) {
                            // These raw pointers stay valid because the entries holding the tiles
                            // are erased only in the loop at the end.
                            written.push_back(multi);
                        } else {
                            FW_LOG(Error) << "Failed to save tile: " << key.x << "," << key.y << "," << key.z
                                          << " in the batch " << error;
                        }
                    } catch (const std::exception& e) {
                        FW_LOG(Error) << "Failed to save tile: " << fw::shown(e.what());
                        // An exception ends the batch; tiles already in it are still committed and
                        // the rest go through the per-tile loop.
                        break;
                    }
                }
            }
        }  // statements finalised
        if (!prepared) {
            for (sqlite3* db : dbs) exec(db, "ROLLBACK;");
            written.clear();
        } else {
            bool committed = true;
            // Commits run database by database; a failed one is rolled back while those before it
            // stay committed, so written is cleared and each tile is written again singly.
            for (sqlite3* db : dbs) {
                if (!exec(db, "COMMIT;")) {
                    FW_LOG(Error) << "Failed to commit tiles: " << sqlite3_errmsg(db);
                    exec(db, "ROLLBACK;");
                    committed = false;
                }
            }
            if (!committed) written.clear();
        }
    }
    // The flag is cleared only after every commit succeeded, so the loop below erases these tiles
    // without a second write.
    for (fw::ImageTile* t : written) t->setModified(false);
    // What the batch did not write is written one at a time; a tile that
    // still fails stays cached and modified.
    for (LruList::iterator it : leaving) {
        Holder& holder = *it->holder;
        // Unmodified tiles are erased at once; held_ is the store here, so a modified one always
        // gets a write.
        if (isModified(holder.tile) && !holder.write()) continue;
        erase(it);
        ++result.evicted;
    }
    result.remaining = static_cast<uint32_t>(index_.size());
    return result;
}
