#pragma once
// Image datasets: a JSON file of frame records whose images are loaded ahead
// of the consumer, or a live stream of records pushed while the job runs.

#include "dataset/tarn_mapper_frame.h"
#include "fw/camera.h"

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/lockfree/queue.hpp>
#include <nlohmann/json.hpp>

// The bytes that the loaders of a file dataset may hold for frames not yet
// handed out: each image file's bytes and what decoding it holds at its peak.
// A loader waits for room before it reads the file and again before it
// decodes; the frame the consumer waits for is loaded at once.
class PrefetchBudget {
public:
    explicit PrefetchBudget(int64_t bound);
    // Waits until the bytes fit, the frame is awaited or the budget is
    // closed; false when closed.
    bool reserve(int32_t index, int64_t bytes);
    // The consumer waits for this frame (and has had those before it).
    void awaiting(int32_t index);
    // The frame was handed out: its bytes are free again.
    void release(int32_t index);
    // Every wait ends, every later reserve fails.
    void close();
    int64_t reserved() const;

private:
    const int64_t bound_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int64_t reserved_ = 0;
    int32_t awaited_ = -1;
    bool closed_ = false;
    std::map<int32_t, int64_t> held_;
};

class ImageDataset {
public:
    // Reads the file's array of frame records; a file that cannot be opened
    // gives an empty dataset, malformed JSON throws the parser's error. A
    // refused record (a number too large for a double among them) is logged
    // naming its index in the file and its uri, and takes no frame.
    explicit ImageDataset(const std::string& path);
    // Stops the dispatcher and joins every loader.
    virtual ~ImageDataset();
    ImageDataset(const ImageDataset&) = delete;
    ImageDataset& operator=(const ImageDataset&) = delete;

    // Hands a frame record text to the dataset; a file dataset takes no
    // frames: false.
    bool pushFrame(std::string text);
    // The same; a refused record's reason in refusal (a file dataset leaves
    // it untouched).
    virtual bool pushFrame(std::string text, std::string& refusal);
    // Whether frames may still arrive (false for a file dataset).
    virtual bool isOpen();
    // The next frame with its image loaded (or failed to load); empty at the end.
    virtual std::shared_ptr<TarnMapperFrame> nextFrame();
    virtual int frameCount();

    std::vector<std::shared_ptr<TarnMapperFrame>> frames() const;

    static constexpr int32_t kPrefetchCount = 8;
    // The bound of what the loaders hold for frames ahead of the consumer.
    static constexpr int64_t kPrefetchBytes = int64_t{1} << 30;

protected:
    ImageDataset();

    mutable std::mutex mutex_;  // guards frames_ and cursor_
    std::vector<std::shared_ptr<TarnMapperFrame>> frames_;
    int32_t cursor_ = 0;

private:
    friend std::shared_ptr<TarnMapperFrame> parseFrameRecord(ImageDataset&, const nlohmann::json&, std::string&,
                                                             const std::string&);

    void dispatchLoads();
    void startLoader(const std::shared_ptr<TarnMapperFrame>& frame, int32_t index);
    void reapLoaders(bool all);

    struct Loader {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    std::thread dispatcher_;
    boost::lockfree::queue<int32_t> loadQueue_{64};
    std::atomic<bool> running_{false};
    std::vector<Loader> loaders_;  // touched by the dispatcher, then by the destructor
    std::shared_ptr<PrefetchBudget> budget_ = std::make_shared<PrefetchBudget>(kPrefetchBytes);
};

class ImageDatasetLive : public ImageDataset {
public:
    explicit ImageDatasetLive(int32_t frameCnt);
    ~ImageDatasetLive() override;

    // An empty text ends the stream; otherwise the record is parsed (a
    // malformed text throws) and whether a frame was appended is returned;
    // for a refused record, refusal holds the parser's reason.
    using ImageDataset::pushFrame;
    bool pushFrame(std::string text, std::string& refusal) override;
    // The input ended: a stream that no empty text has ended ends here,
    // with a WARNING naming the last frame appended (a host that died
    // mid-flight); false when it had ended already.
    bool endAtInputEnd();
    bool isOpen() override;
    // Waits for the next pushed frame and loads its image on this thread.
    // While it waits, the look set by setWaitLook is asked each "every":
    // once it says no, the wait ends without a frame, as at the end.
    std::shared_ptr<TarnMapperFrame> nextFrame() override;
    // The look of a wait (none by default); set on the thread that calls
    // nextFrame, before it does.
    void setWaitLook(std::function<bool()> look, std::chrono::milliseconds every);
    int frameCount() override;

    // Once the job has taken its last frame: the frames appended so far.
    // Each frame appended from here on is named at once, by a WARNING, as
    // left out of the maps for coming after the end of the stream.
    std::vector<std::shared_ptr<TarnMapperFrame>> seal();

private:
    bool ended_ = false;  // under mutex_
    std::function<bool()> waitLook_;  // the thread of nextFrame's
    std::chrono::milliseconds waitLookEvery_{1000};
    size_t sealedAt_ = std::numeric_limits<size_t>::max();  // under mutex_: frames appended before seal
    const int32_t frameCnt_;
};

// Why a frame appended after the job took its last is left out of the maps,
// after "it " or "they ".
constexpr const char* kCameAfterTheEnd = "came after the end of the stream";

// A dataset from its description ("live", "form", "uri", "frame_cnt"); empty
// for an unknown form. A missing or non-string "form" or "uri" throws.
std::shared_ptr<ImageDataset> createImageDataset(const nlohmann::json& description);

// Reads, labels and decodes one frame's image (refused as decodeImage
// refuses it, or from its size above kMaxImageFileBytes before it is read:
// logged, no pixels) and fits its camera to the image's size; the frame is
// then marked loaded (or failed when unreadable).
void loadFrameImage(std::shared_ptr<TarnMapperFrame> frame);
// The same, asking reserve for the file's size before reading it and for
// what decoding holds at its peak before decoding; a frame whose reserve is
// refused is marked failed without pixels.
void loadFrameImage(std::shared_ptr<TarnMapperFrame> frame, const std::function<bool(int64_t)>& reserve);

// The calibration cut, centred, to the image's aspect ratio, then scaled to
// the image of w x h pixels; the distortion stays.
fw::Intrinsics fitCameraToImage(fw::Intrinsics calibration, int w, int h);
