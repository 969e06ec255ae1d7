#include "fw/image_decoding.h"

#include "fw/regular_file.h"
#include "fw/shown.h"

#include <algorithm>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include <jpeglib.h>
#include <jerror.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <tiffio.h>

namespace {

bool isJpeg(const std::string& b) {
    return b.size() >= 3 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xD8 &&
           static_cast<unsigned char>(b[2]) == 0xFF;
}

bool isPng(const std::string& b) { return b.size() >= 8 && b.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0; }

uint32_t bigEndian32(const std::string& b, size_t at) {
    return (uint32_t(static_cast<unsigned char>(b[at])) << 24) | (uint32_t(static_cast<unsigned char>(b[at + 1])) << 16) |
           (uint32_t(static_cast<unsigned char>(b[at + 2])) << 8) | uint32_t(static_cast<unsigned char>(b[at + 3]));
}

// Whether a tRNS chunk comes before the image data.
bool pngTransparency(const std::string& b) {
    for (size_t at = 8; at + 8 <= b.size();) {
        const std::string type = b.substr(at + 4, 4);
        if (type == "tRNS") return true;
        if (type == "IDAT" || type == "IEND") return false;
        at += 12 + static_cast<size_t>(bigEndian32(b, at));
    }
    return false;
}

ImageHeader pngHeader(const std::string& b) {
    ImageHeader h;
    if (b.size() < 26 || b.compare(12, 4, "IHDR") != 0) return h;
    h.width = bigEndian32(b, 16);
    h.height = bigEndian32(b, 20);
    const int depth = static_cast<unsigned char>(b[24]);
    const int colour = static_cast<unsigned char>(b[25]);
    const bool alpha = colour == 4 || colour == 6 || pngTransparency(b);
    h.channels = alpha ? 4 : colour == 0 ? 1 : 3;
    h.bytesPerChannel = depth == 16 ? 2 : 1;
    h.known = true;
    return h;
}

uint32_t littleEndian(const std::string& b, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
    return v;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// BMP: the file header, then the core (12 bytes) or info (40 and more) header.
ImageHeader bmpHeader(const std::string& b) {
    ImageHeader h;
    if (b.size() < 30) return h;
    const uint32_t size = littleEndian(b, 14, 4);
    int64_t width = 0, height = 0;
    int bits = 0;
    if (size == 12) {
        width = littleEndian(b, 18, 2), height = littleEndian(b, 20, 2);
        bits = static_cast<int>(littleEndian(b, 24, 2));
    } else if (size >= 40 && b.size() >= 34) {
        width = static_cast<int32_t>(littleEndian(b, 18, 4));
        height = std::abs(static_cast<int64_t>(static_cast<int32_t>(littleEndian(b, 22, 4))));  // negative: top-down
        bits = static_cast<int>(littleEndian(b, 28, 2));
    }
    if (width <= 0 || height <= 0 || bits <= 0) return h;
    h.width = width, h.height = height;
    // A palette may be grey (decoded as one channel) or colour; 32 bits may keep alpha.
    h.channels = bits <= 8 ? 1 : bits == 32 ? 4 : 3;
    h.known = true;
    return h;
}

// PNM (P1 to P6): the magic, then width, height and (but for bitmaps) the
// largest value, as decimal numbers between white space and comments.
ImageHeader pnmHeader(const std::string& b) {
    ImageHeader h;
    const char kind = b[1];
    const int count = kind == '1' || kind == '4' ? 2 : 3;
    int64_t values[3] = {0, 0, 0};
    size_t at = 2;
    for (int i = 0; i < count; ++i) {
        for (;;) {
            while (at < b.size() && isSpace(b[at])) ++at;
            if (at >= b.size() || b[at] != '#') break;
            while (at < b.size() && b[at] != '\n' && b[at] != '\r') ++at;
        }
        const size_t from = at;
        while (at < b.size() && b[at] >= '0' && b[at] <= '9' && at - from < 10)
            values[i] = values[i] * 10 + (b[at++] - '0');
        if (at == from || at >= b.size() || !isSpace(b[at])) return h;
    }
    if (count == 2) values[2] = 1;
    if (values[0] <= 0 || values[1] <= 0 || values[2] <= 0 || values[2] > 65535) return h;
    h.width = values[0], h.height = values[1];
    h.channels = kind == '3' || kind == '6' ? 3 : 1;
    h.bytesPerChannel = values[2] > 255 ? 2 : 1;
    h.known = true;
    return h;
}

// WebP: the first chunk, lossy ("VP8 "), lossless ("VP8L") or extended
// ("VP8X", with the canvas size and an alpha flag).
ImageHeader webpHeader(const std::string& b) {
    ImageHeader h;
    if (b.size() < 30) return h;
    const std::string chunk = b.substr(12, 4);
    bool alpha = false;
    if (chunk == "VP8 ") {
        if (b.compare(23, 3, "\x9D\x01\x2A") != 0) return h;
        h.width = littleEndian(b, 26, 2) & 0x3FFF;
        h.height = littleEndian(b, 28, 2) & 0x3FFF;
    } else if (chunk == "VP8L") {
        if (static_cast<unsigned char>(b[20]) != 0x2F) return h;
        const uint32_t bits = littleEndian(b, 21, 4);
        h.width = (bits & 0x3FFF) + 1;
        h.height = ((bits >> 14) & 0x3FFF) + 1;
        alpha = (bits >> 28) & 1;
    } else if (chunk == "VP8X") {
        alpha = (static_cast<unsigned char>(b[20]) & 0x10) != 0;
        h.width = static_cast<int64_t>(littleEndian(b, 24, 3)) + 1;
        h.height = static_cast<int64_t>(littleEndian(b, 27, 3)) + 1;
    } else {
        return h;
    }
    if (h.width <= 0 || h.height <= 0) return h;
    h.channels = alpha ? 4 : 3;
    // A lossless image is decoded whole as 32-bit pixels before it is written out.
    h.decoderBytes = h.pixels() * 4;
    h.known = true;
    return h;
}

// The memory that libtiff reads from.
struct TiffBytes {
    const std::string* bytes;
    toff_t at = 0;
};

tsize_t tiffRead(thandle_t handle, tdata_t data, tsize_t size) {
    auto* in = static_cast<TiffBytes*>(handle);
    const toff_t left = in->at < in->bytes->size() ? in->bytes->size() - in->at : 0;
    const toff_t n = std::min<toff_t>(left, static_cast<toff_t>(std::max<tsize_t>(size, 0)));
    if (n > 0) std::memcpy(data, in->bytes->data() + in->at, n);
    in->at += n;
    return static_cast<tsize_t>(n);
}
tsize_t tiffWrite(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t tiffSeek(thandle_t handle, toff_t offset, int whence) {
    auto* in = static_cast<TiffBytes*>(handle);
    const toff_t base = whence == SEEK_CUR ? in->at : whence == SEEK_END ? in->bytes->size() : 0;
    in->at = base + offset;
    return in->at;
}
int tiffClose(thandle_t) { return 0; }
toff_t tiffSize(thandle_t handle) { return static_cast<TiffBytes*>(handle)->bytes->size(); }
// libtiff's messages are not the loader's: a header it cannot read is unknown.
int tiffQuiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// TIFF: the first image's size, samples and bits through libtiff, and the
// strip or tile that OpenCV's decoder holds beside the image.
ImageHeader tiffHeader(const std::string& b) {
    ImageHeader h;
    std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(TIFFOpenOptionsAlloc(), TIFFOpenOptionsFree);
    if (!options) return h;
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), tiffQuiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), tiffQuiet, nullptr);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), 64 << 20);
    TiffBytes in{&b};
    std::unique_ptr<TIFF, void (*)(TIFF*)> tiff(TIFFClientOpenExt("image", "rm", &in, tiffRead, tiffWrite, tiffSeek,
                                                                  tiffClose, tiffSize, nullptr, nullptr, options.get()),
                                                TIFFClose);
    if (!tiff) return h;
    uint32_t width = 0, height = 0;
    uint16_t samples = 1, bits = 1, photometric = 0;
    if (!TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) ||
        !TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height))
        return h;
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(tiff.get(), TIFFTAG_PHOTOMETRIC, &photometric);
    if (width == 0 || height == 0 || samples == 0 || bits == 0) return h;
    h.width = width, h.height = height;
    // A palette is decoded as colour; other layouts as they are stored.
    h.channels = photometric == PHOTOMETRIC_PALETTE ? 3 : samples;
    h.bytesPerChannel = bits <= 8 ? 1 : bits <= 16 ? 2 : bits <= 32 ? 4 : 8;
    uint32_t tileWidth = width, tileHeight = height;
    if (TIFFIsTiled(tiff.get())) {
        TIFFGetField(tiff.get(), TIFFTAG_TILEWIDTH, &tileWidth);
        TIFFGetField(tiff.get(), TIFFTAG_TILELENGTH, &tileHeight);
    } else {
        TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_ROWSPERSTRIP, &tileHeight);
    }
    const int64_t tile = static_cast<int64_t>(std::min(tileWidth, width)) * std::min(tileHeight, height);
    // One strip or tile as stored; 8-bit samples also go through libtiff's
    // 32-bit RGBA buffer of a strip or tile.
    const int64_t stored = static_cast<int64_t>(samples) * h.bytesPerChannel;
    h.decoderBytes = tile * (bits <= 8 ? 4 + stored : stored);
    h.known = true;
    return h;
}

enum class SizeFault { None, AboveCap, LongSide, ShortSide };

// What imageSizeRefusal refuses, without making a text.
SizeFault sizeFault(int64_t width, int64_t height) {
    if (width > 0 && height > 0 && width > kMaxImagePixels / height) return SizeFault::AboveCap;
    if (width >= kImageSideLimit || height >= kImageSideLimit) return SizeFault::LongSide;
    if (width < kMinImageSide || height < kMinImageSide) return SizeFault::ShortSide;
    return SizeFault::None;
}

// libjpeg's error manager: errors jump back, the premature-end warnings are noted.
struct JpegErrors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    bool endedEarly = false;
    char message[JMSG_LENGTH_MAX] = {};
};

void jpegError(j_common_ptr info) {
    auto* errors = reinterpret_cast<JpegErrors*>(info->err);
    (*info->err->format_message)(info, errors->message);
    std::longjmp(errors->jump, 1);
}

void jpegMessage(j_common_ptr info, int level) {
    auto* errors = reinterpret_cast<JpegErrors*>(info->err);
    // The file ends, or a marker comes, before the scan has all its data.
    const int code = info->err->msg_code;
    if (level < 0 && (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER)) errors->endedEarly = true;
}

// The state of one JPEG read, kept off the stack frame that setjmp returns to.
struct JpegRead {
    jpeg_decompress_struct info{};
    JpegErrors errors;
    cv::Mat image;
    cv::Mat row;  // one CMYK row
    bool created = false;

    ~JpegRead() {
        if (created) jpeg_destroy_decompress(&info);
    }
};

enum class JpegResult { Decoded, Refused, OtherColours };

// Adobe's inverted CMYK, as libjpeg gives it, to BGR.
void invertedCmykToBgr(const unsigned char* cmyk, unsigned char* bgr, JDIMENSION width) {
    for (JDIMENSION x = 0; x < width; ++x, cmyk += 4, bgr += 3) {
        const int k = cmyk[3];
        bgr[0] = static_cast<unsigned char>(k - (((255 - cmyk[2]) * k) >> 8));
        bgr[1] = static_cast<unsigned char>(k - (((255 - cmyk[1]) * k) >> 8));
        bgr[2] = static_cast<unsigned char>(k - (((255 - cmyk[0]) * k) >> 8));
    }
}

// Reads the header only (decode false) or the whole image; no C++ object is
// made or destroyed between setjmp and the jumps back to it.
JpegResult readJpeg(const std::string& bytes, JpegRead& read, ImageHeader& header, bool decode, std::string& why) {
    read.info.err = jpeg_std_error(&read.errors.manager);
    read.errors.manager.error_exit = jpegError;
    read.errors.manager.emit_message = jpegMessage;
    if (setjmp(read.errors.jump)) {
        why = read.errors.message;
        return JpegResult::Refused;
    }
    jpeg_create_decompress(&read.info);
    read.created = true;
    jpeg_mem_src(&read.info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&read.info, TRUE);
    header.known = true;
    header.width = read.info.image_width;
    header.height = read.info.image_height;
    header.channels = read.info.num_components;
    const bool cmykFile = read.info.num_components == 4 &&
                          (read.info.jpeg_color_space == JCS_CMYK || read.info.jpeg_color_space == JCS_YCCK);
    header.direct = read.info.num_components == 1 || read.info.num_components == 3 || cmykFile;
    if (!header.direct) header.channels = 4;  // left to OpenCV, whose layout is not known here
    if (jpeg_has_multiple_scans(&read.info)) {
        // The coefficients of the whole image, kept until the last scan.
        for (int c = 0; c < read.info.num_components; ++c) {
            const jpeg_component_info& component = read.info.comp_info[c];
            const auto roundUp = [](int64_t n, int64_t step) { return (n + step - 1) / step * step; };
            header.decoderBytes += roundUp(component.width_in_blocks, component.h_samp_factor) *
                                   roundUp(component.height_in_blocks, component.v_samp_factor) *
                                   static_cast<int64_t>(sizeof(JBLOCK));
        }
    }
    if (!decode) return JpegResult::Decoded;
    if (sizeFault(header.width, header.height) != SizeFault::None) return JpegResult::Refused;
    if (!header.direct) return JpegResult::OtherColours;
    // Grey is repeated in the three channels by libjpeg; YCCK is turned into CMYK.
    read.info.out_color_space = cmykFile ? JCS_CMYK : JCS_EXT_BGR;
    jpeg_start_decompress(&read.info);
    const bool cmyk = read.info.out_color_space == JCS_CMYK;
    read.image.create(static_cast<int>(read.info.output_height), static_cast<int>(read.info.output_width), CV_8UC3);
    if (cmyk) read.row.create(1, static_cast<int>(read.info.output_width), CV_8UC4);
    while (read.info.output_scanline < read.info.output_height) {
        const int y = static_cast<int>(read.info.output_scanline);
        JSAMPROW row = cmyk ? read.row.ptr() : read.image.ptr(y);
        if (jpeg_read_scanlines(&read.info, &row, 1) != 1) break;
        if (cmyk) invertedCmykToBgr(read.row.ptr(), read.image.ptr(y), read.info.output_width);
    }
    jpeg_finish_decompress(&read.info);
    return JpegResult::Decoded;
}

// Any decoded image as 8-bit BGR: grey repeated in the three channels, 16 bits
// scaled by 1/257, a fourth channel dropped. Converted a row at a time, so
// that only the result is held beside the decoded image.
cv::Mat toBgr8(const cv::Mat& decoded) {
    if (decoded.empty() || decoded.type() == CV_8UC3) return decoded;
    cv::Mat bgr(decoded.rows, decoded.cols, CV_8UC3);
    cv::Mat eight, first;
    for (int y = 0; y < decoded.rows; ++y) {
        const cv::Mat row = decoded.row(y);
        switch (decoded.depth()) {
        case CV_8U:
            eight = row;
            break;
        case CV_16U:
            row.convertTo(eight, CV_8U, 1.0 / 257.0);
            break;
        default:
            row.convertTo(eight, CV_8U);  // saturating
            break;
        }
        cv::Mat out = bgr.row(y);  // written in place
        switch (eight.channels()) {
        case 1:
            cv::cvtColor(eight, out, cv::COLOR_GRAY2BGR);
            break;
        case 3:
            eight.copyTo(out);
            break;
        case 4:
            cv::cvtColor(eight, out, cv::COLOR_BGRA2BGR);
            break;
        default:
            cv::extractChannel(eight, first, 0);
            cv::cvtColor(first, out, cv::COLOR_GRAY2BGR);
            break;
        }
    }
    return bgr;
}

// JPEG: its frame header, read by libjpeg without decoding.
ImageHeader jpegHeader(const std::string& b) {
    ImageHeader header;
    auto read = std::make_unique<JpegRead>();
    std::string why;
    if (readJpeg(b, *read, header, false, why) != JpegResult::Decoded) header = ImageHeader();
    return header;
}

// The formats that OpenCV's decoders know, by the signatures they check, in
// the order in which OpenCV looks for them; header reads the header of those
// the loader reads (nullptr for the others).
struct Format {
    const char* name;
    ImageHeader (*header)(const std::string&);
    bool (*matches)(const std::string&);
};

const Format kFormats[] = {
    {"BMP", bmpHeader, [](const std::string& b) { return b.compare(0, 2, "BM") == 0; }},
    {"Radiance HDR", nullptr,
     [](const std::string& b) { return b.compare(0, 6, "#?RGBE") == 0 || b.compare(0, 10, "#?RADIANCE") == 0; }},
    {"JPEG", jpegHeader, isJpeg},
    {"WebP", webpHeader,
     [](const std::string& b) {
         return b.size() >= 12 && b.compare(0, 4, "RIFF") == 0 && b.compare(8, 4, "WEBP") == 0;
     }},
    {"Sun raster", nullptr, [](const std::string& b) { return b.compare(0, 4, "\x59\xA6\x6A\x95") == 0; }},
    {"PNM", pnmHeader,
     [](const std::string& b) { return b.size() >= 3 && b[0] == 'P' && b[1] >= '1' && b[1] <= '6' && isSpace(b[2]); }},
    {"PFM", nullptr,
     [](const std::string& b) {
         return b.size() >= 3 && b[0] == 'P' && (b[1] == 'F' || b[1] == 'f') && isSpace(b[2]);
     }},
    {"TIFF", tiffHeader,
     [](const std::string& b) {
         return b.compare(0, 4, std::string("II*\0", 4)) == 0 || b.compare(0, 4, std::string("MM\0*", 4)) == 0 ||
                b.compare(0, 4, std::string("II+\0", 4)) == 0 || b.compare(0, 4, std::string("MM\0+", 4)) == 0;
     }},
    {"PNG", pngHeader, isPng},
    {"JPEG 2000", nullptr,
     [](const std::string& b) {
         return b.compare(0, 12, std::string("\0\0\0\x0cjP  \r\n\x87\n", 12)) == 0 ||
                b.compare(0, 4, "\xFF\x4F\xFF\x51") == 0;
     }},
    {"OpenEXR", nullptr, [](const std::string& b) { return b.compare(0, 4, "\x76\x2F\x31\x01") == 0; }},
    {"PAM", nullptr, [](const std::string& b) { return b.size() >= 3 && b[0] == 'P' && b[1] == '7' && isSpace(b[2]); }},
    {"GIF", nullptr,
     [](const std::string& b) { return b.compare(0, 6, "GIF87a") == 0 || b.compare(0, 6, "GIF89a") == 0; }},
};

const Format* formatOf(const std::string& bytes) {
    for (const Format& f : kFormats)
        if (f.matches(bytes)) return &f;
    return nullptr;
}

// The formats whose header the loader reads, as its refusals name them.
constexpr const char* kReadFormats = "JPEG, PNG, TIFF, BMP, PNM and WebP";

}  // namespace

std::string imageSizeRefusal(int64_t width, int64_t height) {
    const std::string size = std::to_string(width) + " x " + std::to_string(height) + " pixels";
    switch (sizeFault(width, height)) {
    case SizeFault::None:
        return "";
    case SizeFault::AboveCap:
        return size + ", above the cap of " + std::to_string(kMaxImagePixels) + " pixels";
    case SizeFault::LongSide:
        return "the image is " + size + ": a side of " + std::to_string(kImageSideLimit) +
               " pixels or more cannot be processed";
    case SizeFault::ShortSide:
        break;
    }
    return "the image is " + size + ": a side below " + std::to_string(kMinImageSide) + " pixels cannot be processed";
}

int64_t ImageHeader::decodingBytes() const {
    // libjpeg's and libpng's row buffers, and a converted row: 64 rows of 4
    // channels of 2 bytes cover them.
    const int64_t rows = width * 64 * 4 * 2;
    if (direct) return decodedBytes() + decoderBytes + rows;
    const int64_t layout = pixels() * channels * bytesPerChannel;
    const bool converted = channels != 3 || bytesPerChannel != 1;
    // The decoder's buffers are gone before the layout is converted.
    return layout + std::max(converted ? decodedBytes() : 0, decoderBytes) + rows;
}

ImageHeader readImageHeader(const std::string& bytes) {
    ImageHeader header;
    const Format* format = formatOf(bytes);
    if (format == nullptr) return header;
    if (format->header != nullptr) header = format->header(bytes);
    header.format = format->name;
    return header;
}

cv::Mat decodeImage(const std::string& bytes, std::string& why) {
    if (bytes.empty()) {
        why = "the file is empty";
        return cv::Mat();
    }
    if (bytes.size() > static_cast<size_t>(kMaxImageFileBytes)) {
        why = fileTooLarge(static_cast<int64_t>(bytes.size()), kMaxImageFileBytes);
        return cv::Mat();
    }
    const Format* format = formatOf(bytes);
    if (format == nullptr) {
        why = "the file is in none of the formats the loader reads (" + std::string(kReadFormats) + ")";
        return cv::Mat();
    }
    if (format->header == nullptr) {
        why = std::string(format->name) + " images are not read: the loader reads " + kReadFormats;
        return cv::Mat();
    }
    if (isJpeg(bytes)) {
        auto read = std::make_unique<JpegRead>();
        ImageHeader header;
        const JpegResult result = readJpeg(bytes, *read, header, true, why);
        const std::string size = header.known ? imageSizeRefusal(header.width, header.height) : "";
        if (!size.empty()) {
            why = size;
            return cv::Mat();
        }
        if (result == JpegResult::Refused) return cv::Mat();
        if (result == JpegResult::Decoded) {
            if (read->errors.endedEarly) {
                why = "the image data ends before its last scan";
                return cv::Mat();
            }
            return toBgr8(read->image);
        }
        // Other layouts: OpenCV's own decoder, below.
    } else {
        // Nothing is decoded before the header is read and its size taken.
        const ImageHeader header = readImageHeader(bytes);
        if (!header.known) {
            why = "the " + std::string(format->name) + " header cannot be read";
            return cv::Mat();
        }
        why = imageSizeRefusal(header.width, header.height);
        if (!why.empty()) return cv::Mat();
    }
    // imdecode only reads the buffer.
    const cv::Mat buffer(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<char*>(bytes.data()));
    cv::Mat decoded = toBgr8(cv::imdecode(buffer, cv::IMREAD_UNCHANGED));
    if (decoded.empty()) why = "the " + std::string(format->name) + " image cannot be decoded";
    return decoded;
}

std::string decodeFailure(const std::string& path, const std::string& why) {
    return "Failed to decode " + fw::shown(path) + (why.empty() ? "" : ": ") + why;
}

cv::Mat readImageFile(const std::string& path, std::string& why) {
    RegularFile file;
    std::string reason;
    if (!file.open(path, reason)) {
        why = "Failed to open " + fw::shown(path) + (reason.empty() ? "" : ": ") + reason;
        return cv::Mat();
    }
    // Refused from its size, before anything is read.
    if (file.size() > kMaxImageFileBytes) {
        why = decodeFailure(path, fileTooLarge(file.size(), kMaxImageFileBytes));
        return cv::Mat();
    }
    std::string bytes;
    if (!file.readAll(bytes, static_cast<size_t>(kMaxImageFileBytes), reason)) {
        why = reason.empty() ? "Failed to open " + fw::shown(path) : decodeFailure(path, reason);
        return cv::Mat();
    }
    cv::Mat decoded = decodeImage(bytes, reason);
    if (decoded.empty()) why = decodeFailure(path, reason);
    return decoded;
}
