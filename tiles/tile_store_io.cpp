/*
 * Low-level helpers shared by the tile stores. They serialize a tile into a byte vector, read a
 * whole file, and write a file through a ".part" file and a rename while reporting errno. They
 * also convert between tile rasters and encoded PNG or TIFF bytes, turning the tile's weight into
 * a mask, and add up timing samples. The stores pass writeFileReplacing's errno to their failure
 * callbacks. In builds with ZEL_TEST_HOOKS, two hooks read environment variables to make writes
 * fail with ENOSPC or to pause after a given file.
 */
#include "tile_store_io.h"

#include "fw/shown.h"
#include "tiles/png_codec.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace tilestore {

#ifdef ZEL_TEST_HOOKS
namespace {

// Builds with the test hooks only: with ZEL_TEST_TILE_FILES_ENOSPC_FROM=N in the environment,
// the Nth file that writeFileReplacing writes in the process and every later
// one fail with ENOSPC, as on a disk that has filled up.
bool diskFullForTest() {
    // The variable is read once per process; a missing or non-numeric value gives 0, which turns
    // the hook off.
    static const long from = [] {
        const char* text = std::getenv("ZEL_TEST_TILE_FILES_ENOSPC_FROM");
        return text ? std::strtol(text, nullptr, 10) : 0L;
    }();
    static std::atomic<long> files{0};
    // With N=3, the first two calls return false and the third and every later call return true.
    return from > 0 && files.fetch_add(1) + 1 >= from;
}

// With ZEL_TEST_TILE_FILES_PAUSE_AFTER=N, the thread that has put the Nth
// file in place sleeps for ten minutes, so that a test can end the process
// while tiles are being written. With ZEL_TEST_TILE_FILES_GO_ON=PATH as
// well, it says so in an INFO ("Test hook: paused after tile file N") and
// goes on as soon as PATH exists (at most ten minutes later), so that a
// test can act on the job's files while no tile is written.
void pauseAfterFileForTest() {
    static const long after = [] {
        const char* text = std::getenv("ZEL_TEST_TILE_FILES_PAUSE_AFTER");
        return text ? std::strtol(text, nullptr, 10) : 0L;
    }();
    static std::atomic<long> files{0};
    // Only the call that reaches exactly N pauses; later files go on at once.
    if (after <= 0 || files.fetch_add(1) + 1 != after) return;
    const char* goOn = std::getenv("ZEL_TEST_TILE_FILES_GO_ON");
    // An empty value counts as unset.
    if (!goOn || !*goOn) {
        std::this_thread::sleep_for(std::chrono::minutes(10));
        return;
    }
    FW_LOG(Info) << "Test hook: paused after tile file " << after;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    std::error_code ec;
    // Polls every 10 ms; the error_code overload keeps a failed check from throwing and counts it
    // as "not there yet".
    while (!fs::exists(goOn, ec) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace
#endif

bool serializeTile(const fw::ImageTile& tile, std::vector<uint8_t>& out) {
    out.clear();
    // Space is reserved only for a TerrainFusionMultiTile that reports a positive size; any other
    // tile grows the vector as it writes.
    if (const auto* multi = dynamic_cast<const TerrainFusionMultiTile*>(&tile)) {
        const int64_t size = multi->serialSize();
        if (size > 0) out.reserve(size_t(size));
    }
    ByteSink sink(out);
    std::ostream stream(&sink);
    // Both serialize's result and the stream state must be good, so a write error in the sink also
    // counts as a failure.
    return tile.serialize(stream) && stream.good();
}

std::string keyText(int x, int y, int z) {
    std::ostringstream s;
    // x=3, y=5, z=2 gives "3,5,2".
    s << x << "," << y << "," << z;
    return s.str();
}

bool readFile(const std::string& path, std::vector<uint8_t>& bytes) {
    bytes.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // tellg returns -1 when the size cannot be found, and that is reported as failure.
    if (size < 0) return false;
    in.seekg(0, std::ios::beg);
    bytes.resize(size_t(size));
    // An empty file returns true with no bytes. A short read clears the vector so no partial
    // contents are returned.
    if (size > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), size)) {
        bytes.clear();
        return false;
    }
    return true;
}

bool writeFileReplacing(const std::string& path, const void* data, size_t size, std::string& error,
                        int* errorNumber) {
    const auto failed = [&](int number, std::string text) {
        if (errorNumber) *errorNumber = number;
        error = std::move(text);
        return false;
    };
    const fs::path target(path);
    std::error_code ec;
    // A path with no parent part is written in the current folder. A missing parent is created,
    // and a failure to create it reports its error code.
    if (target.has_parent_path() && !fs::is_directory(target.parent_path(), ec)) {
        fs::create_directories(target.parent_path(), ec);
        if (ec)
            return failed(ec.value(),
                          "can't create folder " + fw::shown(target.parent_path().string()) + ": " + ec.message());
    }
    const std::string temp = path + ".part";
    std::FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f) {
        const int number = errno;
        return failed(number, "can't open " + fw::shown(temp) + " for write: " + std::strerror(number));
    }
    // A zero-size write skips fwrite and still creates an empty file. errno is captured at once,
    // because fclose may change it.
    bool written = size == 0 || std::fwrite(data, 1, size, f) == size;
    int writeErrno = written ? 0 : errno;
#ifdef ZEL_TEST_HOOKS
    if (diskFullForTest()) {
        written = false;
        writeErrno = ENOSPC;
    }
#endif
    const bool closed = std::fclose(f) == 0;
    const int closeErrno = closed ? 0 : errno;
    if (!written || !closed) {
        // When both the write and the close fail, the write's errno is reported.
        const int number = written ? closeErrno : writeErrno;
        // The temp file is removed on every failure after it was opened, and the target stays
        // untouched until the rename.
        std::remove(temp.c_str());
        return failed(number, "can't write " + fw::shown(temp) + ": " + std::strerror(number));
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        const int number = errno;
        std::remove(temp.c_str());
        return failed(number, "can't rename " + fw::shown(temp) + " to " + fw::shown(path) + ": " + std::strerror(number));
    }
#ifdef ZEL_TEST_HOOKS
    // The pause comes only after a successful rename, so the Nth file is fully in place.
    pauseAfterFileForTest();
#endif
    return true;
}

namespace {

// 8-bit 0/255 mask of weight > 0 at the given size; zeros for an empty weight.
bool weightMask(const fw::GImage& weight, cv::Size size, int interpolation, cv::Mat& mask, std::string& error) {
    // An empty weight gives an all-zero mask, that is, fully masked.
    const cv::Mat w = weight;
    if (w.empty()) {
        mask = cv::Mat::zeros(size, CV_8UC1);
        return true;
    }
    if (w.channels() != 1) {
        error = "the weight has " + std::to_string(w.channels()) + " channels";
        return false;
    }
    cv::Mat sized = w;
    // The caller chooses the interpolation: nearest for the dom alpha and linear for the dsm.
    if (w.size() != size) cv::resize(w, sized, size, 0, 0, interpolation);
    // The comparison gives 255 where the weight is positive and 0 elsewhere.
    mask = sized > 0;
    return true;
}

}  // namespace

bool composeDomRgba(const TerrainFusionMultiTile& tile, std::vector<uint8_t>& rgba, std::string& error) {
    const cv::Mat image = tile.image;
    // The image is expected in BGR channel order; it is turned to RGB below.
    if (image.type() != CV_8UC3) {
        error = "the image is not 8-bit with three channels";
        return false;
    }
    cv::Mat alpha;
    // Alpha is 255 where the weight is positive. With an empty weight every pixel gets alpha 0.
    if (!weightMask(tile.weight, image.size(), cv::INTER_NEAREST, alpha, error)) return false;
    cv::Mat rgb;
    cv::cvtColor(image, rgb, cv::COLOR_BGR2RGB);
    std::vector<cv::Mat> planes;
    cv::split(rgb, planes);
    planes.push_back(alpha);
    rgba.resize(size_t(image.cols) * size_t(image.rows) * 4);
    // out wraps rgba's memory; merge writes into it only if the size and type match, and the data
    // check below catches a reallocation.
    cv::Mat out(image.rows, image.cols, CV_8UC4, rgba.data());
    cv::merge(planes, out);
    if (out.data != rgba.data()) {
        error = "merge did not fill the buffer";
        return false;
    }
    return true;
}

bool composeDsm(const TerrainFusionMultiTile& tile, fw::GImage& dsm, std::string& error) {
    const cv::Mat elevation = tile.elevation;
    if (elevation.empty() || elevation.channels() != 1) {
        error = "the elevation is empty or not single-channel";
        return false;
    }
    // The copy keeps the tile's own elevation unchanged.
    cv::Mat copy = elevation.clone();
    cv::Mat mask;
    if (!weightMask(tile.weight, copy.size(), cv::INTER_LINEAR, mask, error)) return false;
    // Every pixel with weight 0, which is every pixel when the weight is empty, is set to
    // kNoElevation.
    copy.setTo(cv::Scalar(kNoElevation), mask == 0);
    dsm = fw::GImage(copy);
    return true;
}

bool encodeDsmTiff(const fw::GImage& dsm, std::vector<uint8_t>& bytes, std::string& error) {
    const cv::Mat m = dsm;
    if (!cv::imencode(".tiff", m, bytes, {cv::IMWRITE_TIFF_COMPRESSION, 0}) || bytes.empty()) {
        error = "the TIFF encoder refused the raster";
        return false;
    }
    return true;
}

bool decodeDomPng(const std::vector<uint8_t>& png, fw::GImage& bgr, std::string& error) {
    std::vector<uint8_t> pixels;
    uint32_t width = 0, height = 0, channels = 0;
    const PngCodecDecodeResult result =
        PngCodec::decodeImage(png.data(), uint32_t(png.size()), pixels, width, height, channels, 3);
    if (result != PngCodecDecodeResult::Success) {
        error = "the PNG does not decode (result " + std::to_string(int(result)) + ")";
        return false;
    }
    const cv::Mat rgb(int(height), int(width), CV_8UC3, pixels.data());
    cv::Mat out;
    // cvtColor writes into a new Mat, so out does not depend on pixels after this function
    // returns.
    cv::cvtColor(rgb, out, cv::COLOR_RGB2BGR);
    bgr = fw::GImage(out);
    return true;
}

bool decodeDsmTiff(const std::vector<uint8_t>& tiff, fw::GImage& dsm, std::string& error) {
    // IMREAD_UNCHANGED keeps the stored depth and channel count, so float elevations stay float.
    const cv::Mat decoded = cv::imdecode(tiff, cv::IMREAD_UNCHANGED);
    if (decoded.empty()) {
        error = "the TIFF does not decode";
        return false;
    }
    dsm = fw::GImage(decoded);
    return true;
}

// Each sample is truncated to microseconds, the samples are summed, and the sum is divided by
// 1000. For example, 1,999,999 ns and 2,500,000 ns give 1999 + 2500 = 4499 µs, which is reported
// as 4 ms. A sample shorter than the field count adds only the fields it has.
std::vector<int64_t> sumMilliseconds(const std::list<std::vector<int64_t>>& samples, size_t fields) {
    std::vector<int64_t> micros(fields, 0);
    for (const auto& sample : samples) {
        for (size_t i = 0; i < fields && i < sample.size(); ++i) micros[i] += sample[i] / 1000;
    }
    for (int64_t& m : micros) m /= 1000;
    return micros;
}

}  // namespace tilestore
