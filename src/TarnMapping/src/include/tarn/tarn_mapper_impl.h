#pragma once
// The mapping job: opens the dataset, builds the chain (front end, back end),
// feeds every frame to the front end on its run thread and forwards what the
// front end locates to the back end.

#include "fw/file_log_sink.h"
#include "tarn/home_watch.h"
#include "tarn/tarn_mapper.h"
#include "zel/node.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace fw {
class SLAM;
class MapFusion;
class MapFrame;
}  // namespace fw
class ImageDataset;
namespace tarn {
class FileSystemSync;
}

// The factories the chain is built with; tests put their own components here.
struct MapperComponents {
    using FrontEndFactory = std::function<std::shared_ptr<fw::SLAM>(const std::string&, zel::Chain*, void*, void*)>;
    using BackEndFactory = std::function<std::shared_ptr<fw::MapFusion>(const std::string&, zel::Chain*, void*, void*)>;
    FrontEndFactory legacySfm;  // front end "legacy_sfm"
    BackEndFactory legacyPf;    // back end "legacy_pf"
    // The stat of the looks at the home (::stat when empty), and how often a
    // look that fails is made again and for how long it may fail.
    tarn::StatFunction homeStat;
    tarn::HomeWatchTiming homeTiming;

    // createSfmInstance and createPointsFusionInstance.
    static MapperComponents standard();
};

// Threads: the main thread constructs, starts, updates, feeds and destroys
// the job; the run thread runs it; the front end and the back end call
// handle and stop from threads of their own. The front end and back end
// pointers are read and swapped under mutex_ and released outside it, the
// front end first, the back end once no handle call holds it: a component
// is never destroyed on a thread of its own (its destructor would join
// itself).
class TarnMapperImpl : public zel::Chain, public TarnMapper {
public:
    TarnMapperImpl(const std::string& jobText, MapperComponents components);
    ~TarnMapperImpl() override;

    void start() override;
    bool update(MapperStatus& status) override;
    using TarnMapper::feedFrame;
    bool feedFrame(const std::string& text, std::string& refusal) override;
    // A live stream not yet ended ends here with a WARNING, but not after a
    // stop or a loss of the home.
    void endInput() override;

    // Stops the run loop and ends a live stream; the back end is not stopped,
    // so that the frames the front end hands on at its finish are mapped. A
    // job not yet started never starts: it ends in 13 at once (one that
    // failed keeps -14).
    void stop() override;
    void handle(const std::string& name, std::shared_ptr<fw::GObject> data) override;

    bool buildChain(const nlohmann::json& chain);

private:
    // Steps of the construction; false, with the text of the first failure
    // in error, when one fails.
    bool construct(const std::string& jobText, std::string& error);
    void run();
    void setState(zel::JobState state);
    void fail(const std::string& message);
    std::shared_ptr<fw::SLAM> frontEnd();
    std::shared_ptr<fw::MapFusion> backEnd();
    // The back end for one handle call, counted in handling_ until the holder goes.
    class BackEndCall;
    // Takes both components out under the mutex and releases them outside it.
    void releaseComponents();
    // The names of the tilesets produced that are not whole on disk (files
    // their producer could not write, no file at all, or the reason given
    // for them in known), each logged.
    std::vector<std::string> brokenOutputs(const std::map<std::string, std::string>& known);
    // The final reason of a job whose home is gone.
    std::string homeGoneVerdict() const;
    // Names every tileset listed or expected as not whole, for the reason
    // the work was given up.
    void nameTilesetsNotWhole();
    // After a loss of the home: every tileset listed or expected is named
    // as not whole, and the job ends in -14 (13 after a stop).
    void giveUpOutputs();
    // After a full disk: each tileset is judged as at any end (a file lost
    // on a full file system said as such; every one, when nothing was made
    // before the disk filled), no frame is named, and the job ends in -14
    // (13 after a stop).
    void giveUpForFullDisk();
    // Syncs the file systems of the home and of the tiling locations, and
    // checks that the home is still the job's: the tilesets on a file system
    // whose sync failed, and those in a home that is gone, with why.
    std::map<std::string, std::string> outputsNotOnDisk();
    // The frames of the dataset that were never taken, named by one WARNING
    // for each unbroken run of ids: cut off by a stop, or pushed after the
    // stream ended. A live dataset is sealed: later frames are named as they
    // are pushed.
    void nameFramesNotTaken(const std::set<uint64_t>& taken, bool cutByStop);
    // Logs what the standard streams dropped and the final state, then
    // closes log.txt.
    void closeLog();
    // Notes the ids of frames reported located, taken by the back end or not.
    void noteLocated(const std::vector<std::shared_ptr<fw::MapFrame>>& frames);
    bool noLocatedFrame();
    // Why the job fails when no tileset is finished, one is broken, or one the
    // back end is set to make was never made (each such one logged); empty
    // when the maps are sound.
    std::string verdictOnOutputs(const std::vector<std::string>& brokenMade);

    MapperComponents components_;
    std::mutex mutex_;  // guards the job state's writes, frontEnd_ and backEnd_
    std::shared_ptr<fw::SLAM> frontEnd_;
    std::shared_ptr<fw::MapFusion> backEnd_;
    int handling_ = 0;                 // handle calls holding the back end, under mutex_
    std::condition_variable handled_;  // handling_ fell to 0
    std::shared_ptr<ImageDataset> dataset_;
    std::thread runThread_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> started_{false};
    std::mutex locatedMutex_;
    std::set<uint64_t> locatedIds_;  // frames reported located, under locatedMutex_
    std::unique_ptr<LogSink> logSink_;
    nlohmann::json chain_;
    std::shared_ptr<tarn::HomeLock> homeLock_;  // held until the job is destroyed
    // The write check of the home, handed down the node tree.
    std::shared_ptr<tarn::HomeWatch> homeWatch_;
    // The file systems of the home and of the tiling locations, held since the start.
    std::unique_ptr<tarn::FileSystemSync> fileSystems_;
};

std::shared_ptr<TarnMapper> createTarnMapper(const std::string& jobText, MapperComponents components);
