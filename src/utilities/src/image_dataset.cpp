#include "dataset/image_dataset.h"

#include "zel_text/text_codec.h"
#include "dataset/frame_record.h"
#include "fw/image_decoding.h"
#include "fw/regular_file.h"
#include "fw/camera.h"
#include "fw/json_input.h"
#include "fw/log.h"
#include "fw/shown.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

namespace {

using nlohmann::json;

void sleep100ms() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

int32_t toInt32(double value) {
    if (std::isnan(value)) return -1;
    if (value >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    if (value <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

// The member as a string; a missing one reads as null, so both give the
// library's "type must be string" error.
std::string stringMember(const json& object, const char* key) {
    static const json missing;
    auto it = object.find(key);
    return (it == object.end() ? missing : *it).get<std::string>();
}

// Whether [begin, end) of text is a JSON number.
bool isJsonNumber(const std::string& text, size_t begin, size_t end) {
    auto digits = [&](size_t& i) {
        const size_t from = i;
        while (i < end && text[i] >= '0' && text[i] <= '9') ++i;
        return i > from;
    };
    size_t i = begin;
    if (i < end && text[i] == '-') ++i;
    if (i < end && text[i] == '0') {
        ++i;
    } else if (!digits(i)) {
        return false;
    }
    if (i < end && text[i] == '.' && !digits(++i)) return false;
    if (i < end && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < end && (text[i] == '+' || text[i] == '-')) ++i;
        if (!digits(i)) return false;
    }
    return i == end;
}

// The top-level elements of a JSON array text, as [begin, end) spans, and
// the number tokens in it too large for a double, as far as the text goes.
// False when it is not an array; the parser says what else is wrong.
struct ArrayScan {
    std::vector<std::pair<size_t, size_t>> elements, overflows;
};

bool scanArray(const std::string& text, ArrayScan& scan) {
    const size_t n = text.size(), none = std::string::npos;
    // A UTF-8 byte-order mark before the array is skipped, as the parser skips it.
    size_t i = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0, start = none;
    int depth = 0;
    auto begins = [&] {
        if (depth == 1 && start == none) start = i;
    };
    while (i < n) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++i;
        } else if (depth == 0 && c != '[') {
            return false;
        } else if (c == '"') {
            begins();
            for (++i; i < n && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
            if (i >= n) return true;
            ++i;
        } else if (c == '[' || c == '{') {
            begins();
            ++depth;
            ++i;
        } else if (c == ']' || c == '}' || (c == ',' && depth == 1)) {
            if (depth == 1 && start != none) scan.elements.emplace_back(start, i);
            if (depth == 1) start = none;
            if (c != ',' && --depth == 0) return true;
            ++i;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            begins();
            size_t end = i;
            while (end < n && std::strchr("0123456789+-.eE", text[end]) != nullptr && text[end] != '\0') ++end;
            if (isJsonNumber(text, i, end) && std::isinf(std::strtod(text.substr(i, end - i).c_str(), nullptr)))
                scan.overflows.emplace_back(i, end);
            i = end;
        } else {
            begins();
            ++i;
        }
    }
    return depth > 0;
}

// How a file record is named in its log records.
std::string recordPlace(size_t index, const json& record) {
    auto uri = record.is_object() ? record.find("uri") : record.end();
    const std::string name = uri != record.end() && uri->is_string() ? "uri " + fw::shown(uri->get<std::string>()) : "no uri";
    return "Record " + std::to_string(index) + " of the dataset file (" + name + "): ";
}

}  // namespace

ImageDataset::ImageDataset() = default;

ImageDataset::ImageDataset(const std::string& path) {
    // Only a regular file is opened: a folder, a device or a FIFO counts as
    // a file that cannot be opened.
    std::string text, why;
    RegularFile file;
    if (!file.open(path, why) || !file.readAll(text, std::numeric_limits<size_t>::max(), why)) {
        FW_LOG(Error) << "Failed to open " << fw::shown(path) << (why.empty() ? "" : ": ") << why;
        return;
    }
    json root;
    // The elements holding a number too large for a double, as spans of text.
    std::vector<std::pair<size_t, size_t>> overflowing;
    // The records nested beyond the bound on input texts.
    std::vector<size_t> deep;
    try {
        root = fw::parseJsonRecords(text, "the dataset file", deep);
    } catch (const json::out_of_range& e) {
        // The parser stops at the first such number: the file is read again
        // with each one as 0, and the records holding one are read alone.
        ArrayScan scan;
        if (e.id != 406 || !scanArray(text, scan)) throw;
        std::string readable = text;
        for (const auto& [begin, end] : scan.overflows) {
            readable[begin] = '0';
            std::fill(readable.begin() + static_cast<std::ptrdiff_t>(begin) + 1,
                      readable.begin() + static_cast<std::ptrdiff_t>(end), ' ');
        }
        deep.clear();
        root = fw::parseJsonRecords(readable, "the dataset file", deep);
        if (!root.is_array() || root.size() != scan.elements.size()) throw;
        overflowing.assign(root.size(), {0, 0});
        size_t k = 0;
        for (size_t i = 0; i < scan.elements.size(); ++i) {
            while (k < scan.overflows.size() && scan.overflows[k].first < scan.elements[i].first) ++k;
            if (k < scan.overflows.size() && scan.overflows[k].first < scan.elements[i].second)
                overflowing[i] = scan.elements[i];
        }
    }
    if (root.is_null() || (root.is_object() && root.empty())) return;
    if (!root.is_array()) {
        (void)root[0];  // the library's type error for a numeric index
        return;
    }
    for (size_t i = 0, nextDeep = 0; i < root.size(); ++i) {
        const std::string where = recordPlace(i, root[i]);
        if (nextDeep < deep.size() && deep[nextDeep] == i) {
            ++nextDeep;
            FW_LOG(Error) << where << "Failed to load frame: the record nests arrays and objects more than "
                          << fw::kMaxJsonDepth << " levels deep";
            continue;
        }
        std::string refusal;
        if (i < overflowing.size() && overflowing[i].second > overflowing[i].first) {
            json exact;
            const auto [begin, end] = overflowing[i];
            try {
                if (!parseFrameRecordText(text.substr(begin, end - begin), exact, refusal, where)) continue;
            } catch (const std::exception& e) {
                FW_LOG(Error) << where << fw::shownParserMessage(e.what());
                continue;
            }
        }
        parseFrameRecord(*this, root[i], refusal, where);
    }
}

ImageDataset::~ImageDataset() {
    budget_->close();  // loaders waiting for room end without decoding
    running_.store(false);
    if (dispatcher_.joinable()) dispatcher_.join();
    reapLoaders(true);
}

bool ImageDataset::pushFrame(std::string text) {
    std::string refusal;
    return pushFrame(std::move(text), refusal);
}

bool ImageDataset::pushFrame(std::string, std::string&) { return false; }

bool ImageDataset::isOpen() { return false; }

int ImageDataset::frameCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(frames_.size());
}

std::vector<std::shared_ptr<TarnMapperFrame>> ImageDataset::frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

std::shared_ptr<TarnMapperFrame> ImageDataset::nextFrame() {
    int32_t count, cursor;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        count = static_cast<int32_t>(frames_.size());
        cursor = cursor_;
    }
    if (cursor >= count) return nullptr;
    if (!dispatcher_.joinable()) {
        running_.store(true);
        dispatcher_ = std::thread(&ImageDataset::dispatchLoads, this);
    }
    for (int32_t k = 0; k < kPrefetchCount && cursor + k < count; ++k) {
        std::shared_ptr<TarnMapperFrame> frame;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            frame = frames_[static_cast<size_t>(cursor + k)];
        }
        int32_t expected = TarnMapperFrame::kNew;
        if (frame->loadState().compare_exchange_strong(expected, TarnMapperFrame::kQueued))
            while (!loadQueue_.push(cursor + k)) sleep100ms();
    }
    std::shared_ptr<TarnMapperFrame> frame;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        frame = frames_[static_cast<size_t>(cursor_)];
        ++cursor_;
    }
    // The frame waited for decodes whatever the others hold.
    budget_->awaiting(cursor);
    while (frame->loadState().load(std::memory_order_acquire) < TarnMapperFrame::kLoaded) sleep100ms();
    budget_->release(cursor);
    return frame;
}

void ImageDataset::dispatchLoads() {
    while (running_.load()) {
        reapLoaders(false);
        int32_t index;
        if (!loadQueue_.pop(index)) {
            sleep100ms();
            continue;
        }
        std::shared_ptr<TarnMapperFrame> frame;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (index >= 0 && static_cast<size_t>(index) < frames_.size()) frame = frames_[static_cast<size_t>(index)];
        }
        if (frame && frame->loadState().load() == TarnMapperFrame::kQueued) startLoader(frame, index);
    }
}

void ImageDataset::startLoader(const std::shared_ptr<TarnMapperFrame>& frame, int32_t index) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<PrefetchBudget> budget = budget_;
    auto reserve = [budget, index](int64_t bytes) { return budget->reserve(index, bytes); };
    try {
        loaders_.push_back({std::thread([frame, done, reserve] {
                                loadFrameImage(frame, reserve);
                                done->store(true);
                            }),
                            done});
    } catch (const std::system_error&) {
        // no thread to spare: load here rather than leave the frame waiting
        loadFrameImage(frame, reserve);
    }
}

void ImageDataset::reapLoaders(bool all) {
    for (auto it = loaders_.begin(); it != loaders_.end();) {
        if (all || it->done->load()) {
            if (it->thread.joinable()) it->thread.join();
            it = loaders_.erase(it);
        } else {
            ++it;
        }
    }
}

ImageDatasetLive::ImageDatasetLive(int32_t frameCnt) : frameCnt_(frameCnt) {}

ImageDatasetLive::~ImageDatasetLive() = default;

bool ImageDatasetLive::pushFrame(std::string text, std::string& refusal) {
    if (text.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        return true;
    }
    json record;
    if (!parseFrameRecordText(text, record, refusal)) return false;
    const std::shared_ptr<TarnMapperFrame> frame = parseFrameRecord(*this, record, refusal);
    if (!frame) return false;
    bool late = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        late = frame->id >= sealedAt_;
    }
    if (late) FW_LOG(Warning) << "Frame " << frame->id << " left out of the maps: it " << kCameAfterTheEnd;
    return true;
}

bool ImageDatasetLive::endAtInputEnd() {
    size_t frames = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_) return false;
        ended_ = true;
        frames = frames_.size();
    }
    // Ids are dense from 0: the last frame appended is the one before the count.
    FW_LOG(Warning) << "The input ended without {\"frame\":\"\"} "
                    << (frames == 0 ? std::string("before any frame") : "after frame " + std::to_string(frames - 1))
                    << ": the stream is taken as ended there.";
    return true;
}

std::vector<std::shared_ptr<TarnMapperFrame>> ImageDatasetLive::seal() {
    std::lock_guard<std::mutex> lock(mutex_);
    sealedAt_ = std::min(sealedAt_, frames_.size());
    return frames_;
}

bool ImageDatasetLive::isOpen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !ended_;
}

int ImageDatasetLive::frameCount() { return frameCnt_; }

void ImageDatasetLive::setWaitLook(std::function<bool()> look, std::chrono::milliseconds every) {
    waitLook_ = std::move(look);
    waitLookEvery_ = every;
}

std::shared_ptr<TarnMapperFrame> ImageDatasetLive::nextFrame() {
    using Clock = std::chrono::steady_clock;
    Clock::time_point lastLook = Clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    while (static_cast<size_t>(cursor_) >= frames_.size()) {
        if (ended_) return nullptr;
        lock.unlock();
        sleep100ms();
        // A long wait looks now and then whether the job can still keep a frame.
        if (waitLook_ && Clock::now() - lastLook >= waitLookEvery_) {
            if (!waitLook_()) return nullptr;
            lastLook = Clock::now();
        }
        lock.lock();
    }
    std::shared_ptr<TarnMapperFrame> frame = frames_[static_cast<size_t>(cursor_)];
    ++cursor_;
    loadFrameImage(frame);
    return frame;
}

std::shared_ptr<ImageDataset> createImageDataset(const json& description) {
    auto live = description.find("live");
    const bool isLive = live != description.end() && live->is_boolean() && live->get<bool>();
    const std::string form = stringMember(description, "form");
    if (isLive) {
        auto count = description.find("frame_cnt");
        const int32_t frameCnt = count != description.end() && count->is_number() ? toInt32(count->get<double>()) : -1;
        return std::make_shared<ImageDatasetLive>(frameCnt);
    }
    if (form != "zel_frame") return nullptr;
    return std::make_shared<ImageDataset>(stringMember(description, "uri"));
}

fw::Intrinsics fitCameraToImage(fw::Intrinsics k, int w, int h) {
    if (!k.hasPinhole || w <= 0 || h <= 0) return k;
    int64_t W = static_cast<int64_t>(k.width), H = static_cast<int64_t>(k.height);
    if (W <= 0 || H <= 0) return k;
    if (static_cast<int64_t>(h) * W > static_cast<int64_t>(w) * H) {
        const int64_t cut = (static_cast<int64_t>(w) * H) / h;
        k.cx -= static_cast<double>((W - cut) / 2);
        W = cut;
    } else {
        const int64_t cut = (static_cast<int64_t>(h) * W) / w;
        k.cy -= static_cast<double>((H - cut) / 2);
        H = cut;
    }
    if (W <= 0 || H <= 0) return k;
    const double sx = static_cast<double>(w) / static_cast<double>(W);
    const double sy = static_cast<double>(h) / static_cast<double>(H);
    k.width = w;
    k.height = h;
    k.fx *= sx;
    k.cx *= sx;
    k.fy *= sy;
    k.cy *= sy;
    return k;
}

namespace {

// Reads, labels and decodes the image; false when it could not be read
// (logged). A refused or undecodable image is logged and leaves the frame
// without pixels. reserve, when given, is asked for the file's size before
// it is read, then for what decoding holds at its peak (from the image's
// header); when it says no, nothing more is read or decoded. Throws what
// reading or decoding throws. Whatever leaves the frame without pixels is
// kept as its image refusal.
bool loadImageBytes(TarnMapperFrame& frame, const std::function<bool(int64_t)>& reserve) {
    const std::string& path = frame.imagePath();
    const auto closed = [&] {
        frame.setImageRefusal("Failed to load " + fw::shown(path) + ": the dataset was closed");
        return false;
    };
    const auto refused = [&](const std::string& refusal, bool read) {
        frame.setImageRefusal(refusal);
        FW_LOG(Error) << frame.imageRefusal();
        return read;
    };
    RegularFile file;
    std::string why;
    if (!file.open(path, why))
        return refused("Failed to open " + fw::shown(path) + (why.empty() ? "" : ": ") + why, false);
    // A file too large to decode is refused from its size, unread.
    if (file.size() > kMaxImageFileBytes)
        return refused(decodeFailure(path, fileTooLarge(file.size(), kMaxImageFileBytes)), true);
    const int64_t held = std::max<int64_t>(0, file.size());
    if (reserve && !reserve(held)) return closed();
    std::string bytes;
    if (!file.readAll(bytes, static_cast<size_t>(kMaxImageFileBytes), why))
        return why.empty() ? refused("Failed to open " + fw::shown(path), false)
                           : refused(decodeFailure(path, why), true);
    frame.loadState().store(TarnMapperFrame::kLoading);
    if (frame.label.empty()) frame.label = zel::text::md5Hex(bytes.data(), static_cast<int>(bytes.size()));

    if (reserve) {
        // The file may have grown since its size was taken.
        const int64_t grown = std::max<int64_t>(0, static_cast<int64_t>(bytes.size()) - held);
        const ImageHeader header = readImageHeader(bytes);
        // An image that decodeImage refuses from its header needs nothing more.
        const int64_t need = header.known && imageSizeRefusal(header.width, header.height).empty()
                                 ? header.decodingBytes()
                                 : 0;
        if (!reserve(grown + need)) return closed();
    }
    cv::Mat decoded = decodeImage(bytes, why);
    bytes = std::string();  // the file's bytes go before the pixels are used
    if (decoded.empty()) return refused(decodeFailure(path, why), true);
    frame.setImageRefusal("");
    frame.setImage(fw::GImage(decoded), 0, 0);
    std::shared_ptr<fw::CameraImpl> camera = frame.getCamera(0);
    if (!camera || !camera->isValid()) return true;
    const fw::Intrinsics calibration = camera->intrinsics();
    if (calibration.hasPinhole && (decoded.cols != static_cast<int>(calibration.width) ||
                                   decoded.rows != static_cast<int>(calibration.height)))
        frame.setCamera(fw::CameraImpl::create(fitCameraToImage(calibration, decoded.cols, decoded.rows).parameters()));
    return true;
}

}  // namespace

void loadFrameImage(std::shared_ptr<TarnMapperFrame> frame) { loadFrameImage(std::move(frame), {}); }

void loadFrameImage(std::shared_ptr<TarnMapperFrame> frame, const std::function<bool(int64_t)>& reserve) {
    if (!frame) return;
    // Whatever fails here (out of memory, a decoder's exception), the frame
    // is handed out, without pixels, and the loader thread ends normally.
    bool loaded = false;
    try {
        loaded = loadImageBytes(*frame, reserve);
    } catch (const std::exception& e) {
        frame->setImage(fw::GImage(), 0, 0);
        frame->setImageRefusal("Failed to load " + fw::shown(frame->imagePath()) + ": " + fw::shown(e.what()));
        FW_LOG(Error) << frame->imageRefusal();
    } catch (...) {
        frame->setImage(fw::GImage(), 0, 0);
        frame->setImageRefusal("Failed to load " + fw::shown(frame->imagePath()));
        FW_LOG(Error) << frame->imageRefusal();
    }
    frame->loadState().store(loaded ? TarnMapperFrame::kLoaded : TarnMapperFrame::kLoadFailed,
                             std::memory_order_release);
}

PrefetchBudget::PrefetchBudget(int64_t bound) : bound_(bound) {}

bool PrefetchBudget::reserve(int32_t index, int64_t bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || index <= awaited_ || reserved_ == 0 || reserved_ + bytes <= bound_; });
    if (closed_) return false;
    reserved_ += bytes;
    held_[index] += bytes;
    return true;
}

void PrefetchBudget::awaiting(int32_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    awaited_ = std::max(awaited_, index);
    changed_.notify_all();
}

void PrefetchBudget::release(int32_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = held_.find(index);
    if (it == held_.end()) return;
    reserved_ -= it->second;
    held_.erase(it);
    changed_.notify_all();
}

void PrefetchBudget::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

int64_t PrefetchBudget::reserved() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reserved_;
}
