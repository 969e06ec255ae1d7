#include "fw/image_decoding.h"

#include "fw/regular_file.h"
#include "fw/shown.h"

#include <csetjmp>
#include <cstdio>
#include <limits>
#include <memory>

#include <jpeglib.h>
#include <jerror.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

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
    if (header.pixels() > kMaxImagePixels) return JpegResult::Refused;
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

std::string capText(const ImageHeader& h) {
    return std::to_string(h.width) + " x " + std::to_string(h.height) + " pixels, above the cap of " +
           std::to_string(kMaxImagePixels) + " pixels";
}

}  // namespace

int64_t ImageHeader::decodingBytes() const {
    // libjpeg's and libpng's row buffers, and a converted row: 64 rows of 4
    // channels of 2 bytes cover them.
    const int64_t rows = width * 64 * 4 * 2;
    if (direct) return decodedBytes() + decoderBytes + rows;
    const int64_t layout = pixels() * channels * bytesPerChannel;
    const bool converted = channels != 3 || bytesPerChannel != 1;
    return layout + (converted ? decodedBytes() : 0) + decoderBytes + rows;
}

ImageHeader readImageHeader(const std::string& bytes) {
    if (isPng(bytes)) return pngHeader(bytes);
    ImageHeader header;
    if (!isJpeg(bytes)) return header;
    auto read = std::make_unique<JpegRead>();
    std::string why;
    if (readJpeg(bytes, *read, header, false, why) != JpegResult::Decoded) header.known = false;
    return header;
}

cv::Mat decodeImage(const std::string& bytes, std::string& why) {
    if (bytes.empty() || bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
        return cv::Mat();
    }
    if (isJpeg(bytes)) {
        auto read = std::make_unique<JpegRead>();
        ImageHeader header;
        const JpegResult result = readJpeg(bytes, *read, header, true, why);
        if (header.known && header.pixels() > kMaxImagePixels) {
            why = capText(header);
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
    } else if (isPng(bytes)) {
        const ImageHeader header = pngHeader(bytes);
        if (header.known && header.pixels() > kMaxImagePixels) {
            why = capText(header);
            return cv::Mat();
        }
    }
    // imdecode only reads the buffer.
    const cv::Mat buffer(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<char*>(bytes.data()));
    return toBgr8(cv::imdecode(buffer, cv::IMREAD_UNCHANGED));
}

std::string decodeFailure(const std::string& path, const std::string& why) {
    return "Failed to decode " + fw::shown(path) + (why.empty() ? "" : ": ") + why;
}

cv::Mat readImageFile(const std::string& path, std::string& why) {
    std::string bytes;
    if (!readRegularFile(path, bytes)) {
        why = "Failed to open " + fw::shown(path);
        return cv::Mat();
    }
    std::string reason;
    cv::Mat decoded = decodeImage(bytes, reason);
    if (decoded.empty()) why = decodeFailure(path, reason);
    return decoded;
}
