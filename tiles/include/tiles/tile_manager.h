#pragma once
// Interface of the tile stores and of the tile cache: tiles addressed by
// (x, y, z), the range of tiles held and the map projection. The base holds
// no tile: it answers an empty tile, false and empty lists.
//
// Threads: the base keeps its area and projection without a lock; a store
// used from several threads guards them with its own lock or overrides the
// accessors.

#include "fw/gobject.h"
#include "fw/map_projection.h"
#include "tiles/image_tile.h"
#include "tiles/tile_key.h"

#include <cstdint>
#include <list>
#include <memory>
#include <string>

namespace fw {

class TileManager : public GObject {
public:
    // An empty area and a new Mercator projection.
    TileManager();
    ~TileManager() override;

    std::string type() const override;

    virtual std::shared_ptr<TileBase> GetTile(int x, int y, int z);
    virtual bool SetTile(int x, int y, int z, std::shared_ptr<TileBase> tile);
    virtual std::list<TileKey> getTileList();
    // The store's zoom level: area.z.
    virtual int maxZoomLevel();
    virtual int reservedQuery();
    virtual bool exportMap(const std::string& file);
    virtual TileArea getTileArea();
    virtual std::shared_ptr<PureProjection> getProjection();
    virtual void setTileArea(const TileArea& area);
    virtual void setProjection(std::shared_ptr<PureProjection> projection);
    // Whether the store's write check has refused a file: where it writes is
    // no longer the job's (the check's owner has said so, once). The cache
    // then hands it no more tiles, and logs none of their failures. False
    // for a store without a check.
    virtual bool writesRefused() const;
    // How many failed writes the store's owner has taken so far: said by it,
    // or passing (the job's home that cannot be looked at for a moment), so
    // that neither the store nor the cache names those tiles. 0 for a store
    // without an owner to tell.
    virtual uint64_t failuresTaken() const;

protected:
    TileArea area_;
    std::shared_ptr<PureProjection> projection_;
};

}  // namespace fw
