#include "tarn/tarn_mapper_impl.h"

#include "zel_text/exit_with_error.h"
#include "dataset/image_dataset.h"
#include "fw/gimage.h"
#include "fw/log.h"
#include "fw/map.h"
#include "fw/map_frame.h"
#include "fw/map_fusion.h"
#include "fw/messenger.h"
#include "fw/queued_output.h"
#include "fw/shown.h"
#include "sfm/slam.h"
#include "tarn/file_system_sync.h"
#include "tarn/home_folder.h"
#include "tarn/home_watch.h"
#include "zel/event_names.h"
#include "zel/points_fusion_factory.h"
#include "zel/tileset.h"
#include "zel/wall_clock.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <malloc.h>
#include <set>
#include <thread>
#include <utility>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using zel::JobState;

// The most progress shown before the job is done.
constexpr double kBeforeDone = 0.99;

// The start of the verdict when no map was made, and of the WARNING that says
// so under a stop.
constexpr const char* kNoMap = "No map could be made: ";
constexpr const char* kNoDepth = "no frame gave depth.";
constexpr const char* kStoppedWithNothing = "Stopped with no map made: ";

// Whether the folder or one below it holds a regular file that is not empty.
bool folderHoldsFile(const std::string& folder) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sizeError;
        if (it->is_regular_file(sizeError) && it->file_size(sizeError) > 0 && !sizeError) return true;
    }
    return false;
}

// Sets error to why and returns false.
bool refuse(std::string& error, std::string why) {
    error = std::move(why);
    return false;
}

std::string stringOr(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The tilesets the chain's back end is set to make: the DOM and the DSM where
// its configuration holds terrain fusion, the point cloud where it has a tiling.
std::vector<std::string> expectedOutputs(const json& chain) {
    std::vector<std::string> ids;
    if (!chain.is_array()) return ids;
    for (const json& item : chain) {
        if (!item.is_object() || stringOr(item, "type") != "back_end") continue;
        auto config = item.find("config");
        if (config == item.end() || !config->is_object()) continue;
        if (config->contains("legacy_tf")) ids.insert(ids.end(), {"dom_01", "dsm_01"});
        auto tiling = config->find("tiling");
        if (tiling != config->end() && tiling->is_object()) ids.push_back("pointcloud_01");
    }
    return ids;
}


#ifdef ZEL_TEST_HOOKS
// Builds with the test hooks only: with ZEL_TEST_FRAMES_PAUSE_AFTER=N and
// ZEL_TEST_FRAMES_GO_ON=PATH in the environment, the run thread, once it has
// handed frame N to the front end, says so in an INFO ("Test hook: paused
// after frame N") and goes on as soon as PATH exists (at most ten minutes
// later), so that a test can act on the job's home between two frames.
void pauseAfterFrameForTest(uint64_t id) {
    static const long after = [] {
        const char* text = std::getenv("ZEL_TEST_FRAMES_PAUSE_AFTER");
        return text ? std::strtol(text, nullptr, 10) : -1L;
    }();
    if (after < 0 || static_cast<uint64_t>(after) != id) return;
    const char* goOn = std::getenv("ZEL_TEST_FRAMES_GO_ON");
    if (!goOn || !*goOn) return;
    FW_LOG(Info) << "Test hook: paused after frame " << id;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    std::error_code ec;
    while (!fs::exists(goOn, ec) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}
#endif

// glibc gives each thread that allocates an arena of its own, up to eight
// per core, and an arena keeps what is freed in it. The stages' per-frame
// buffers (images, features, depth maps, cost volumes) are made and freed on
// a dozen threads in turn, so each of dozens of arenas kept its own
// high-water mark and fragments: a live job's resident memory crept along
// the flight (25 MiB per 100 frames of 1280 x 960). Four arenas shared by
// every thread hold it level and 30 to 40 % lower, at the same time per
// frame. Set before the job's threads start: glibc fixes its limit when it
// first needs a ninth arena.
void shareAllocatorArenas() {
#ifdef M_ARENA_MAX
    mallopt(M_ARENA_MAX, 4);
#endif
}

}  // namespace

MapperComponents MapperComponents::standard() {
    MapperComponents components;
    components.legacySfm = createSfmInstance;
    components.legacyPf = createPointsFusionInstance;
    return components;
}

TarnMapperImpl::TarnMapperImpl(const std::string& jobText, MapperComponents components)
    : zel::Chain("Mapper", nullptr), components_(std::move(components)), logSink_(std::make_unique<LogSink>()) {
    shareAllocatorArenas();
    fw::getLogSinks()->insert(logSink_.get());
    std::string error;
    if (!construct(jobText, error)) {
        fail(error);
        return;
    }
    setProgressRecord(zel::mappingStages());
    setState(JobState::Ready);
}

bool TarnMapperImpl::construct(const std::string& jobText, std::string& error) {
    json job;
    try {
        job = json::parse(jobText);
    } catch (const std::exception& e) {
        return refuse(error, "Failed to parse task or config: " + fw::shownParserMessage(e.what()));
    }
    if (!job.is_object() || !job.contains("home") || !job["home"].is_string())
        return refuse(error, "Invalid home folder of task.");
    const std::string home = job["home"].get<std::string>();
    // The system would take a path only up to a NUL byte: another folder.
    const std::string nul = ": the path holds a NUL byte";
    if (home.find('\0') != std::string::npos)
        return refuse(error, "Invalid home folder of task: " + fw::shown(home) + nul);
    std::error_code ignored;
    if (!fs::is_directory(fs::path(home), ignored))
        return refuse(error, "Invalid home folder of task: " + fw::shown(home));

    // One job per home: the lock comes before anything in the home is touched,
    // so a refused job leaves the running job's log alone.
    homeLock_ = std::make_shared<tarn::HomeLock>();
    if (components_.homeStat) homeLock_->setStat(components_.homeStat);
    if (!homeLock_->lock(home, error)) return false;
    // Every file or folder that the job and its components make in the home
    // asks first whether the home is still the one locked, and none is made
    // on a file system found full.
    homeWatch_ = std::make_shared<tarn::HomeWatch>(home, homeLock_, components_.homeTiming);
    setWriteCheck([watch = homeWatch_](const std::string& path) { return watch->mayWrite(path); });
    // The loops that take frames ask once a frame whether the work can
    // still be kept, and long steps now and then: a look is one stat.
    setGoOnCheck([watch = homeWatch_](bool look) { return look ? watch->check() : !watch->givenUp(); });
    // A write that failed for want of space is a full disk: said once.
    setWriteFailed([watch = homeWatch_](const std::string& path, int failure) {
        return watch->writeFailed(path, failure);
    });
    const json chain = job.contains("chain") ? job["chain"] : json();
    const tarn::JobFolders folders = tarn::jobFolders(chain);
    for (const fs::path& folder : folders.outputs)
        if (folder.native().find('\0') != std::string::npos)
            return refuse(error, "Invalid tiling location: " + fw::shown(folder.string()) + nul);
    for (const fs::path& folder : folders.work)
        if (folder.native().find('\0') != std::string::npos)
            return refuse(error, "Invalid work folder: " + fw::shown(folder.string()) + nul);
    // A tiling location that is the home or lies among the runs set aside
    // would mix runs: refused before anything in the home is moved.
    if (!tarn::checkTilingLocations(home, folders.outputs, error)) return false;
    std::vector<fs::path> products = folders.outputs;
    products.insert(products.end(), folders.work.begin(), folders.work.end());
    if (!homeWatch_->check()) return refuse(error, "Invalid home folder of task: " + fw::shown(home));
    tarn::SetAside setAside;
    std::string setAsideError;
    const bool setAsideDone = tarn::setAsidePreviousRun(home, products, setAside, setAsideError);

    const fs::path logPath = fs::path(home) / "log.txt";
    // log.txt is written past the write check: on a full disk its lines
    // are dropped until there is room. A line lost for want of space is a
    // full disk, as for any other write.
    logSink_->setWriteFailed([watch = homeWatch_, path = logPath.string()](int failure) {
        if (!watch->writeFailed(path, failure))
            FW_LOG(Warning) << "Lines of " << fw::shown(path) << " could not be written (" << std::strerror(failure)
                            << "): standard error has them.";
    });
    if (!logSink_->open(logPath.string()))
        return refuse(error, "Failed to open log file: " + fw::shown(logPath.string()));
    if (!setAside.moved.empty()) {
        std::string moved;
        for (const auto& name : setAside.moved) moved += (moved.empty() ? "" : ", ") + fw::shown(name);
        FW_LOG(Info) << "The previous run's products were set aside in " << fw::shown(setAside.folder.string()) << ": "
                     << moved;
    }
    if (!setAsideDone) return refuse(error, setAsideError);
    // The output folders are checked before any frame is read.
    for (const fs::path& folder : folders.outputs)
        if (!tarn::checkOutputFolder(folder, error)) return false;
    // Held from now on, so that their syncs at the end report every
    // write-back error of the run.
    fileSystems_ = std::make_unique<tarn::FileSystemSync>();
    if (!fileSystems_->open(home, homeLock_->descriptor(), folders.outputs, error)) return false;

    if (!job.contains("dataset") || !job["dataset"].is_object()) return refuse(error, "Invalid dataset of task.");
    try {
        dataset_ = createImageDataset(job["dataset"]);
    } catch (const std::exception& e) {
        // A malformed file or description is reported like an unknown form.
        FW_LOG(Warning) << "Dataset refused: " << fw::shownParserMessage(e.what());
        dataset_.reset();
    }
    if (!dataset_) return refuse(error, "Failed to create dataset.");
    if (!dataset_->isOpen() && dataset_->frameCount() < 6)
        return refuse(error, "Insufficient frames for mapping: " + std::to_string(dataset_->frameCount()));

    if (!job.contains("chain") || !job["chain"].is_array()) return refuse(error, "Invalid chain of task.");
    chain_ = job["chain"];
    return true;
}

TarnMapperImpl::~TarnMapperImpl() {
    if (runThread_.joinable()) runThread_.join();
    FW_LOG(Info) << "TarnMapperImpl instance destroyed.";
    // The dataset's loaders end before the sink does.
    dataset_.reset();
    closeLog();
    fw::getLogSinks()->erase(logSink_.get());
    logSink_.reset();
    // Components left by a failed chain build may still report while they end.
    releaseComponents();
    detach();
}

void TarnMapperImpl::closeLog() {
    if (!logSink_->isOpen()) return;
    // Lines that a host did not read are lost to it, not to log.txt.
    for (const std::string& report : fw::standardStreamReports()) FW_LOG(Warning) << report;
    const JobState final = state();
    const char* meaning = final == JobState::Done      ? "done"
                          : final == JobState::Stopped ? "done after a stop request"
                          : final == JobState::Failed  ? "failed"
                                                       : "not ended";
    FW_LOG(Info) << "Job ended in state " << zel::code(final) << ": " << meaning << ".";
    logSink_->close();
}

std::shared_ptr<fw::SLAM> TarnMapperImpl::frontEnd() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frontEnd_;
}

std::shared_ptr<fw::MapFusion> TarnMapperImpl::backEnd() {
    std::lock_guard<std::mutex> lock(mutex_);
    return backEnd_;
}

class TarnMapperImpl::BackEndCall {
public:
    explicit BackEndCall(TarnMapperImpl& job) : job_(job) {
        std::lock_guard<std::mutex> lock(job_.mutex_);
        back_ = job_.backEnd_;
        if (back_) ++job_.handling_;
    }
    ~BackEndCall() {
        if (!back_) return;
        std::lock_guard<std::mutex> lock(job_.mutex_);
        // The releasing thread destroys the back end, not this one.
        back_.reset();
        if (--job_.handling_ == 0) job_.handled_.notify_all();
    }
    BackEndCall(const BackEndCall&) = delete;
    BackEndCall& operator=(const BackEndCall&) = delete;
    fw::MapFusion* get() const { return back_.get(); }

private:
    TarnMapperImpl& job_;
    std::shared_ptr<fw::MapFusion> back_;
};

void TarnMapperImpl::releaseComponents() {
    // The front end goes first, while the back end still takes what its
    // teardown reports.
    std::shared_ptr<fw::SLAM> front;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        front.swap(frontEnd_);
    }
    front.reset();
    std::shared_ptr<fw::MapFusion> back;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        back.swap(backEnd_);
        // A handle call on one of the back end's own threads must not hold
        // the last reference: its destructor would join that thread.
        handled_.wait(lock, [this] { return handling_ == 0; });
    }
    // The back end's teardown writes its last outputs; update goes on meanwhile.
    back.reset();
}

void TarnMapperImpl::fail(const std::string& message) {
    FW_LOG(Error) << message;
    setState(JobState::Failed);
}

void TarnMapperImpl::setState(JobState state) {
    std::lock_guard<std::mutex> lock(mutex_);
    setNodeState(state);
}

void TarnMapperImpl::start() {
    // A second start would replace a running thread; a job stopped before it
    // started never starts.
    if (started_.exchange(true)) return;
    if (state() == JobState::Failed) return;
    if (!buildChain(chain_)) return;
    runThread_ = std::thread(&TarnMapperImpl::run, this);
}

bool TarnMapperImpl::buildChain(const json& chain) {
    for (const json& item : chain) {
        if (!item.is_object()) {
            fail("Invalid chain item: " + zel::text::compactJson(item));
            return false;
        }
        const std::string name = stringOr(item, "name");
        const std::string type = stringOr(item, "type");
        json config = item.contains("config") ? item["config"] : json();
        if (type == "front_end") {
            // The front end reports per frame for a live stream, per map otherwise.
            if (config.is_object()) config["live"] = dynamic_cast<ImageDatasetLive*>(dataset_.get()) != nullptr;
            std::shared_ptr<fw::SLAM> made;
            if (name == "legacy_sfm" && components_.legacySfm)
                made = components_.legacySfm(zel::text::compactJson(config), this, &fw::Messenger::instance(), &fw::getLogSinks());
            {
                std::lock_guard<std::mutex> lock(mutex_);
                made.swap(frontEnd_);
            }
            made.reset();  // an earlier one, outside the lock
            if (!frontEnd()) {
                fail("Failed to create front end process: " + name);
                return false;
            }
        } else if (type == "back_end") {
            std::shared_ptr<fw::MapFusion> made;
            if (name == "legacy_pf" && components_.legacyPf)
                made = components_.legacyPf(zel::text::compactJson(config), this, &fw::Messenger::instance(), &fw::getLogSinks());
            {
                std::lock_guard<std::mutex> lock(mutex_);
                made.swap(backEnd_);
            }
            made.reset();
            if (!backEnd()) {
                fail("Failed to create back end process: " + name);
                return false;
            }
        } else {
            fail("Invalid chain type: " + type);
            return false;
        }
    }
    return true;
}

void TarnMapperImpl::run() {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point started = Clock::now();
    setState(JobState::Running);
    try {
        std::shared_ptr<fw::SLAM> front = frontEnd();
        const int count = dataset_->frameCount();
        if (front) front->setFrameCount(count);
        if (auto back = backEnd()) back->setFrameCount(count);
        const Clock::time_point tracking = Clock::now();
        int framesLoaded = 0;
        std::vector<uint64_t> tracked;
        std::set<uint64_t> taken;  // frames tracked or left out with a reason
        // A live job that waits for its next frame looks at its home about
        // once a second: a loss ends the wait, as the end of the stream does.
        if (auto* live = dynamic_cast<ImageDatasetLive*>(dataset_.get()))
            live->setWaitLook([watch = homeWatch_] { return watch->check(); }, std::chrono::seconds(1));
        while (!stopRequested_.load()) {
            std::shared_ptr<TarnMapperFrame> frame = dataset_->nextFrame();
            // A frame taken after a stop request is not tracked.
            if (!frame || stopRequested_.load()) break;
            // One look at the home a frame: once it is gone, or a disk is
            // full, no further frame is taken.
            if (!homeWatch_->check()) break;
            taken.insert(frame->id);
            if (frame->getImage(0, 0).empty()) {
                // A refused image is read by no later stage: the frame
                // is no one's stereo partner.
                FW_LOG(Warning) << "Frame " << frame->id << " left out of the maps: "
                                << (frame->imageRefusal().empty() ? std::string("it has no image")
                                                                  : frame->imageRefusal());
            } else {
                ++framesLoaded;
                tracked.push_back(frame->id);
                if (front) front->trackFrame(frame);
                frame->setImage(fw::GImage(), 0, 0);
            }
#ifdef ZEL_TEST_HOOKS
            pauseAfterFrameForTest(frame->id);
#endif
            frame.reset();
        }
        // Frames not taken by now were cut off by the stop, or came after the stream ended.
        const bool cutByStop = stopRequested_.load();
        const double trackMs = static_cast<double>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - tracking).count());
        FW_LOG(Info) << "Track time cost = " << trackMs;
        // After a stop too: a front end hands on the frames it holds (one
        // that asks, after a loss of the home, hands on nothing).
        if (front) front->finish();
        front.reset();  // the front end goes first
        // A back end that refused frames because it could not build its chain made nothing.
        bool backEndFailed = false;
        if (auto back = backEnd()) back->call("PointsFusion_Failed", &backEndFailed);
        releaseComponents();
        FW_LOG(Info) << "both frontend and backend is reset.";
        if (homeWatch_->lost()) {
            // Nothing taken was finished: no frame is named, nothing is
            // synced, and no tileset, wherever it lies, is whole.
            giveUpOutputs();
        } else if (homeWatch_->full()) {
            // Nothing taken was finished, and no frame is named; the
            // tilesets are judged as at any end.
            giveUpForFullDisk();
        } else {
            {
                std::lock_guard<std::mutex> lock(locatedMutex_);
                for (uint64_t id : tracked)
                    if (locatedIds_.count(id) == 0)
                        FW_LOG(Warning) << "Frame " << id << " left out of the maps: the front end did not locate it";
            }
            nameFramesNotTaken(taken, cutByStop);
            // Only tilesets that are whole on disk, on stable storage and in the
            // home still locked are finished.
            const std::map<std::string, std::string> notOnDisk = outputsNotOnDisk();
            const bool homeLost = homeWatch_->lost();
            const std::vector<std::string> broken = brokenOutputs(notOnDisk);
            finishOutputs([&broken](const zel::OutputItem& item) {
                return std::find(broken.begin(), broken.end(), item.name) == broken.end();
            });
            // A stop that came during the last flush counts too.
            const bool stopped = stopRequested_.load();
            if (backEndFailed) {
                setState(JobState::Failed);
            } else if (framesLoaded == 0 || noLocatedFrame()) {
                // Nothing was made: no frame could be loaded, or none was located.
                if (stopped) {
                    FW_LOG(Warning) << kStoppedWithNothing << "no frame was loaded and located before the stop.";
                    setState(JobState::Stopped);
                } else {
                    fail("No frame could be loaded or located.");
                }
            } else {
                // The tilesets are judged as at the end of input; a stopped job
                // ends in 13 whatever the judgement, saying when nothing was made.
                std::string failure = verdictOnOutputs(broken);
                if (homeLost) failure = homeGoneVerdict();
                if (stopped) {
                    if (failure.rfind(kNoMap, 0) == 0)
                        FW_LOG(Warning) << kStoppedWithNothing << failure.substr(std::strlen(kNoMap));
                    setState(JobState::Stopped);
                } else if (!failure.empty()) {
                    fail(failure);
                } else {
                    setProgress(1.0, 1.0);  // the last tiles are written
                    setState(JobState::Done);
                }
            }
        }
    } catch (const std::exception& e) {
        FW_LOG(Error) << "Mapping failed: " << fw::shown(e.what());
        releaseComponents();
        setState(JobState::Failed);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    FW_LOG(Info) << "Task processed in " << seconds << " seconds.";
}

void TarnMapperImpl::nameFramesNotTaken(const std::set<uint64_t>& taken, bool cutByStop) {
    // A live stream is sealed here: a frame pushed later is named as it comes.
    auto* live = dynamic_cast<ImageDatasetLive*>(dataset_.get());
    std::vector<uint64_t> left;
    for (const auto& frame : live ? live->seal() : dataset_->frames())
        if (frame && taken.count(frame->id) == 0) left.push_back(frame->id);
    std::sort(left.begin(), left.end());
    const std::string one = cutByStop ? "the job was stopped before it was taken" : std::string("it ") + kCameAfterTheEnd;
    const std::string many =
        cutByStop ? "the job was stopped before they were taken" : std::string("they ") + kCameAfterTheEnd;
    // One WARNING for each unbroken run of ids.
    for (size_t first = 0, last = 0; first < left.size(); first = ++last) {
        while (last + 1 < left.size() && left[last + 1] == left[last] + 1) ++last;
        if (first == last)
            FW_LOG(Warning) << "Frame " << left[first] << " left out of the maps: " << one;
        else
            FW_LOG(Warning) << "Frames " << left[first] << " to " << left[last] << " left out of the maps: " << many;
    }
}

namespace {

// The folder that holds a tileset's files; empty for an item of another kind.
fs::path folderOf(const zel::OutputItem& item) {
    if (auto* tiles = dynamic_cast<const zel::Tileset*>(&item)) return tiles->location;
    if (auto* cloud = dynamic_cast<const zel::Tileset3D*>(&item)) return fs::path(cloud->path).parent_path();
    return {};
}

}  // namespace

std::map<std::string, std::string> TarnMapperImpl::outputsNotOnDisk() {
    std::map<std::string, std::string> why;
    if (!homeWatch_ || !fileSystems_) return why;
    // Everything the tilesets name, and log.txt so far, to stable storage:
    // one sync for each file system instead of a journal commit for each of
    // thousands of tile files.
    const std::vector<tarn::FileSystemSync::Failure> failures = fileSystems_->sync();
    // The last look, made even while looks fail.
    const bool homeThere = homeWatch_->look(true);
    for (const auto& item : outputs()) {
        const fs::path folder = folderOf(*item);
        if (folder.empty()) continue;
        if (!homeThere && homeWatch_->inHome(folder)) {
            why[item->name] = homeWatch_->reason();
        } else if (item->filesLost > 0 && homeWatch_->onFullFileSystem(folder)) {
            why[item->name] = "the file system holding it is full";
        } else if (fileSystems_->onFailed(folder, failures)) {
            why[item->name] = "its file system could not be synced to stable storage";
        }
    }
    return why;
}

std::string TarnMapperImpl::homeGoneVerdict() const { return homeWatch_->verdict(); }

void TarnMapperImpl::giveUpForFullDisk() {
    // Synced and judged as at any end: a tileset that lost a file on the
    // full file system is said to lie on it.
    const std::map<std::string, std::string> notOnDisk = outputsNotOnDisk();
    if (homeWatch_->lost()) {
        // The home went meanwhile: as after any loss.
        giveUpOutputs();
        return;
    }
    const std::vector<std::string> broken = brokenOutputs(notOnDisk);
    finishOutputs([&broken](const zel::OutputItem& item) {
        return std::find(broken.begin(), broken.end(), item.name) == broken.end();
    });
    // The tilesets expected but never made are named too; when nothing was
    // made, no frame reached the back end before the disk filled.
    std::string judged = verdictOnOutputs(broken);
    if (judged == std::string(kNoMap) + kNoDepth) {
        nameTilesetsNotWhole();
        judged = std::string(kNoMap) + "no tileset was written whole.";
    }
    // "The file system holding HOME is full: maps not written whole: dom_01, dsm_01."
    std::string verdict = homeWatch_->fullDisk();
    if (judged.empty()) {
        verdict += ".";
    } else {
        judged[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(judged[0])));
        verdict += ": " + judged;
    }
    if (stopRequested_.load())
        setState(JobState::Stopped);
    else
        fail(verdict);
}

void TarnMapperImpl::nameTilesetsNotWhole() {
    std::set<std::string> ids;
    for (const auto& item : outputs())
        if (!folderOf(*item).empty()) ids.insert(item->name);
    for (const std::string& id : expectedOutputs(chain_)) ids.insert(id);
    const std::string reason = homeWatch_->reason();
    for (const std::string& id : ids) FW_LOG(Error) << id << " was not written whole: " << reason << ".";
}

void TarnMapperImpl::giveUpOutputs() {
    nameTilesetsNotWhole();
    if (stopRequested_.load())
        setState(JobState::Stopped);
    else
        fail(homeGoneVerdict());
}

std::vector<std::string> TarnMapperImpl::brokenOutputs(const std::map<std::string, std::string>& known) {
    std::vector<std::string> broken;
    for (const auto& item : outputs()) {
        // An item never produced is broken only when files of it were lost.
        if (item->state != zel::ItemState::Updating && item->filesLost == 0) continue;
        std::string why;
        if (const auto given = known.find(item->name); given != known.end()) {
            why = given->second;
        } else if (item->filesLost > 0) {
            why = std::to_string(item->filesLost) + " files could not be written";
        } else if (auto* tiles = dynamic_cast<zel::Tileset*>(item.get())) {
            if (tiles->storageType == 1 && !folderHoldsFile(tiles->location))
                why = "no tile on disk in " + fw::shown(tiles->location);
        } else if (auto* cloud = dynamic_cast<zel::Tileset3D*>(item.get())) {
            std::error_code ec;
            if (!fs::is_regular_file(cloud->path, ec) || fs::file_size(cloud->path, ec) == 0)
                why = "no " + fw::shown(cloud->path);
        }
        if (why.empty()) continue;
        FW_LOG(Error) << item->name << " was not written whole: " << why << ".";
        broken.push_back(item->name);
    }
    return broken;
}

bool TarnMapperImpl::noLocatedFrame() {
    std::lock_guard<std::mutex> lock(locatedMutex_);
    return locatedIds_.empty();
}

void TarnMapperImpl::noteLocated(const std::vector<std::shared_ptr<fw::MapFrame>>& frames) {
    std::lock_guard<std::mutex> lock(locatedMutex_);
    for (const auto& frame : frames)
        if (frame) locatedIds_.insert(frame->id);
}

std::string TarnMapperImpl::verdictOnOutputs(const std::vector<std::string>& brokenMade) {
    size_t whole = 0;
    std::set<std::string> made;
    for (const auto& item : outputs()) {
        if (item->state == zel::ItemState::Finished) ++whole;
        if (item->state != zel::ItemState::New || item->filesLost > 0) made.insert(item->name);
    }
    if (made.empty() && brokenMade.empty()) return std::string(kNoMap) + kNoDepth;
    std::vector<std::string> broken = brokenMade;
    for (const std::string& id : expectedOutputs(chain_)) {
        if (made.count(id) != 0 || std::find(broken.begin(), broken.end(), id) != broken.end()) continue;
        FW_LOG(Error) << id << " was not written whole: nothing of it was made.";
        broken.push_back(id);
    }
    if (whole == 0) return std::string(kNoMap) + "no tileset was written whole.";
    if (!broken.empty()) {
        std::sort(broken.begin(), broken.end());
        std::string names;
        for (const auto& name : broken) names += (names.empty() ? "" : ", ") + name;
        return "Maps not written whole: " + names + ".";
    }
    return std::string();
}

void TarnMapperImpl::stop() {
    stopRequested_.store(true);
    zel::Chain::stop();  // this node alone
    // The run loop waits for a live frame: the stream ends as with {"frame":""}.
    if (auto* live = dynamic_cast<ImageDatasetLive*>(dataset_.get())) live->pushFrame("");
    // A job stopped before it started ends now; one that failed keeps -14.
    if (!started_.exchange(true) && state() != JobState::Failed) {
        FW_LOG(Warning) << kStoppedWithNothing << "the stop came before the job started.";
        setState(JobState::Stopped);
    }
}

void TarnMapperImpl::handle(const std::string& name, std::shared_ptr<fw::GObject> data) {
    if (name == zel::events::kFrameLocated) {
        auto frame = std::dynamic_pointer_cast<fw::MapFrame>(data);
        if (!frame) return;
        // Noted on arrival: the run's verdict comes after both components
        // are released, so every report made until then is seen.
        noteLocated({frame});
        const BackEndCall call(*this);
        // Once the home is gone or a disk full the back end takes nothing.
        fw::MapFusion* back = givenUp() ? nullptr : call.get();
        if (!back) {
            frame->setImage(fw::GImage(), 0, 0);
            return;
        }
        try {
            back->feedFrame(frame);
        } catch (const std::exception& e) {
            FW_LOG(Error) << "Failed to feed frame to backend: " << fw::shown(e.what());
        }
    } else if (name == zel::events::kMapLocated) {
        auto map = std::dynamic_pointer_cast<fw::Map>(data);
        if (!map) return;
        std::vector<std::shared_ptr<fw::MapFrame>> frames;
        map->getFrames(frames);
        noteLocated(frames);
        const BackEndCall call(*this);
        fw::MapFusion* back = givenUp() ? nullptr : call.get();
        if (!back) {
            // Nobody takes the map: its frames' pixels go now.
            for (const auto& frame : frames)
                if (frame) frame->setImage(fw::GImage(), 0, 0);
            return;
        }
        try {
            back->feedMap(map);
        } catch (const std::exception& e) {
            FW_LOG(Error) << "Failed to feed map to backend: " << fw::shown(e.what());
        }
    } else {
        FW_LOG(Error) << "Unknown command: " << name;
    }
}

bool TarnMapperImpl::update(MapperStatus& status) {
    bool changed = false;
    const JobState current = state();
    if (current != status.state) {
        status.state = current;
        changed = true;
    }
    ProgressNode record = progress();
    // The whole is reached only when the job is done: until then the stages
    // may have counted every frame while the last tiles are still written.
    if (current != JobState::Done && record.value > kBeforeDone) record.value = kBeforeDone;
    // A record copied held back just before the job was done is copied again whole.
    const bool heldBack = current == JobState::Done && record.value > status.progress.value;
    if (record.time > status.progress.time || heldBack) {
        status.progress = std::move(record);
        changed = true;
    }
    for (const auto& item : outputs()) changed = zel::mergeItem(status.outputs, item) || changed;
    return changed;
}

bool TarnMapperImpl::feedFrame(const std::string& text, std::string& refusal) {
    // After a stop or a loss of the home, frames are ignored as a file
    // dataset ignores them.
    if (stopRequested_.load() || (homeWatch_ && homeWatch_->givenUp())) return false;
    auto* live = dynamic_cast<ImageDatasetLive*>(dataset_.get());
    if (!live) return false;
    return live->pushFrame(text, refusal);
}

void TarnMapperImpl::endInput() {
    // A stop has ended the stream already; after a loss of the home it no longer matters.
    if (stopRequested_.load() || (homeWatch_ && homeWatch_->givenUp())) return;
    if (auto* live = dynamic_cast<ImageDatasetLive*>(dataset_.get())) live->endAtInputEnd();
}

std::shared_ptr<TarnMapper> createTarnMapper(const std::string& jobText, MapperComponents components) {
    return std::make_shared<TarnMapperImpl>(jobText, std::move(components));
}

std::shared_ptr<TarnMapper> createTarnMapper(const std::string& jobText) {
    return createTarnMapper(jobText, MapperComponents::standard());
}
