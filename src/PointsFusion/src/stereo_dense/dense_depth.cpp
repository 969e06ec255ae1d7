/*
 * Turns located frames into depth maps through a two-record window. Each AddFrame call loads the
 * frame's image into a record. Once the window holds two records, it queues a pool task that
 * computes the older record's depth with the newer one as its partner, publishes that task's
 * shared future at once, and drops the older record. Every constructor creates the pool through
 * startPool. The destructor resets the pool first, so queued pairs finish before the window is
 * read for warnings. givenUp is asked when a frame enters, in each task and in the destructor;
 * once it says yes, both the work and the warnings stop.
 */
#include "stereo_dense/dense_depth.h"

#include "fw/dense_map_frame.h"
#include "fw/log.h"
#include "fw/shown.h"
#include "fw/messenger.h"
#include "fw/settings.h"
#include "fw/timer.h"
#include "stereo_dense/engine_choice.h"
#include "stereo_dense/sgm_cpu.h"

#include <chrono>
#include <future>
#include <thread>

// Read with load() on each AddFrame, so switching it affects later calls only.
std::atomic<bool> DenseDepth::timingEnabled{false};

DenseDepth::DenseDepth(float scale, std::function<bool()> givenUp)
    : DenseDepth(scale, GpuDevices::system(), builtKernelArchs(), defaultGpuMatcher(), std::move(givenUp)) {}

DenseDepth::DenseDepth(float scale, std::shared_ptr<GpuDevices> devices, const std::vector<int>& kernelArchs,
                       const GpuMatcher& matcher, std::function<bool()> givenUp)
    : scale_(scale), givenUp_(std::move(givenUp)) {
    fw::Settings& settings = fw::Settings::instance();
    settings.GetInt("pointsfusion.dense_thread_num", 4);
    const int method = settings.GetInt("pointsfusion.dense_method", 3);
    engine_ = chooseDisparityEngine(method, devices, kernelArchs, matcher);
    startPool();
}

DenseDepth::DenseDepth(float scale, std::shared_ptr<DisparityCalculator> engine, std::function<bool()> givenUp)
    : engine_(engine ? std::move(engine) : std::make_shared<SGM_CPU>()), scale_(scale), givenUp_(std::move(givenUp)) {
    startPool();
}

void DenseDepth::startPool() {
    // Zero workers would leave every future waiting for ever.
    const int workers = fw::Settings::instance().GetInt("pointsfusion.dense_thread_num", 4);
    // Negative settings clamp the same way, e.g. 0 or -3 gives one worker.
    pool_ = std::make_shared<fw::detail::ThreadPool>(workers < 1 ? 1 : workers);
}

DenseDepth::~DenseDepth() {
    pool_.reset();  // runs the queued pairs and joins the workers
    // The newest frame only ever served as the partner of the one before it.
    try {
        if (givenUp()) return;
        for (const auto& record : frameWindow_) {
            if (!record || !record->frame) continue;
            // paired_ tells the two cases apart: after any queued pair, the remaining record is
            // the newest frame; without one, the single frame never had a partner.
            if (paired_)
                FW_LOG(Warning) << "Frame " << record->frame->id
                                << " left out of the maps: the last frame is only the stereo partner of the frame "
                                   "before it";
            else
                FW_LOG(Warning) << "Frame " << record->frame->id
                                << " left out of the maps: no other frame to pair it with";
        }
    } catch (...) {
        // Nothing may leave a destructor, and a warning that the log could not
        // take has nowhere else to go.
    }
}

void DenseDepth::AddFrame(const std::shared_ptr<fw::MapFrame>& incoming) {
    // A null frame, or a call after the work was given up, leaves the window unchanged.
    if (!incoming || givenUp()) return;
    std::unique_ptr<fw::TimerScope> timing;
    if (timingEnabled.load()) timing = std::make_unique<fw::TimerScope>("DenseDepth::AddFrame");

    std::shared_ptr<fw::MapFrame> frame = incoming;
    // With clone_frame set, the record holds the copy, and cloneFrame clears the incoming frame's
    // image.
    if (fw::Settings::instance().GetInt("pointsfusion.clone_frame", 0) != 0) frame = cloneFrame(frame);

    while (pool_->pendingCount() > 8) std::this_thread::sleep_for(std::chrono::milliseconds(100));

    // The image is decoded here on the feeding thread. A record whose load failed still enters the
    // window, carrying its loadFailure.
    addScaledFrame(frame);

    std::shared_ptr<ImageScaled> first, last;
    {
        std::lock_guard<std::mutex> lock(windowMutex_);
        // The very first frame is only stored; it waits for the next call to be paired.
        if (frameWindow_.size() < 2) return;
        // Each pairing pops the front, so the window holds exactly two records here: the older
        // frame in front and the new one at the back.
        first = frameWindow_.front();
        last = frameWindow_.back();
    }
    std::shared_future<std::shared_ptr<ImageScaled>> result =
        pool_->Add([this](std::shared_ptr<ImageScaled> record, std::vector<std::shared_ptr<ImageScaled>> partners) {
                 return processFrame(std::move(record), std::move(partners));
             },
                   first, std::vector<std::shared_ptr<ImageScaled>>{last})
            .share();
    // The future is published before the task has run, so subscribers get the future and must wait
    // on it for the record.
    fw::Messenger::instance().publish("sbt.dense_frame", result);
    std::lock_guard<std::mutex> lock(windowMutex_);
    // Popping the older record makes the new one the next front, so each frame is paired once as
    // owner and once as partner; the queued task keeps its own pointers.
    frameWindow_.pop_front();
    paired_ = true;
}

std::shared_ptr<ImageScaled> DenseDepth::addScaledFrame(const std::shared_ptr<fw::MapFrame>& frame) {
    auto record = std::make_shared<ImageScaled>();
    record->frame = frame;
    record->loadImage();
    std::lock_guard<std::mutex> lock(windowMutex_);
    frameWindow_.push_back(record);
    return record;
}

std::shared_ptr<ImageScaled> DenseDepth::processFrame(std::shared_ptr<ImageScaled> record,
                                                      std::vector<std::shared_ptr<ImageScaled>> partners) {
    // A given-up task returns empty without any warning.
    if (givenUp()) return nullptr;
    const auto start = std::chrono::steady_clock::now();
    bool done = false;
    // This reason stays when partners is empty.
    std::string why = "it has no stereo partner";
    for (const auto& partner : partners) {
        try {
            // computePairDepth may overwrite why. Exceptions become a reason instead of escaping,
            // so the next partner is still tried.
            done = computePairDepth(record, partner, why);
        } catch (const std::exception& error) {
            FW_LOG(Error) << fw::shown(error.what());
            why = "the pair depth failed: " + fw::shown(error.what());
            done = false;
        } catch (...) {
            FW_LOG(Error) << "unknown error in the pair depth";
            why = "the pair depth failed";
            done = false;
        }
        // The first success ends the loop, so on failure why describes the last partner tried.
        if (done) break;
    }
    if (!done && record && record->frame) FW_LOG(Warning) << "Frame " << record->frame->id << " left out of the maps: " << why;
    // The logged device is the setting re-read at log time.
    const int method = fw::Settings::instance().GetInt("pointsfusion.dense_method", 3);
    // Nanoseconds divided by 1e9, e.g. 1 500 000 000 ns logs 1.5 s.
    const double seconds =
        double(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()) /
        1e9;
    FW_LOG(Info) << "Frame (" << (record && record->frame ? record->frame->id : 0) << "):: Node:PF,  device:" << method
                 << ", time:" << seconds << "s";
    return done ? record : nullptr;
}

std::shared_ptr<fw::MapFrame> DenseDepth::cloneFrame(const std::shared_ptr<fw::MapFrame>& frame) {
    // Only ::MapFrame instances can be copied; any other frame is returned as it is.
    auto* own = dynamic_cast<::MapFrame*>(frame.get());
    if (!own) {
        FW_LOG(Info) << "Not correct mapframe.";
        return frame;
    }
    std::string path;
    own->call("GetImagePath", &path);
    std::vector<double> gps;
    own->call("GetGPS", &gps);
    auto copy = std::make_shared<::MapFrame>(own->id, own->timestamp, own->getImage(0, 0), path, own->getCamera(0),
                                             gps, 1);
    fw::SIM3 pose;
    {
        // Pose, keypoints and observations are copied under the source's mutex, so they come from
        // one consistent state.
        std::lock_guard<std::mutex> lock(own->mutex);
        pose = own->pose;
        // The sparse points give the copy its depth range.
        copy->keyPoints = own->keyPoints;
        copy->observations = own->observations;
    }
    copy->setPose(pose);
    // The incoming frame's image is cleared; the copy keeps the image it was built with.
    own->setImage(fw::GImage(), 0, 0);
    return copy;
}

// Examples: scale 2, width 4000 gives k = 0.5. Scale 8, width 4000 gives 0.125, and 500 < 960
// raises it to 0.24. Scale 1, width 800 gives 1.2, capped to 1. A scale of 0 gives an infinite k,
// which the last check turns into 1; a NaN scale becomes 1 at the first check.
double DenseDepth::processingFactor(float scale, int width) {
    if (width <= 0) return 1.0;
    double k = 1.0 / double(scale);
    if (!(k > 0.0)) k = 1.0;
    if (double(width) * k < 960.0) k = 960.0 / double(width);
    if (!(k < 1.0)) k = 1.0;
    return k;
}
