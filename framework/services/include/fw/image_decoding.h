#pragma once
// Decoding of a frame's image file with the checks made before and while the
// pixels are decoded: the file's size, the format (only those whose header is
// read), the main image's size, read from its header, against a pixel cap,
// and a JPEG refused when its data end before its scan is whole.

#include <cstdint>
#include <limits>
#include <string>

#include <opencv2/core.hpp>

// Images above this many pixels are refused before decoding (real survey
// cameras reach about 100 megapixels).
constexpr int64_t kMaxImagePixels = 120000000;

// The shortest side the front end and the dense stage can use. The dense
// stage matches images up to 960 pixels wide at their full size, and its GPU
// matcher searches at least 64 disparities along a row (a column when the
// pair is turned): on a shorter side no pixel's search lies within the
// image. SIFT finds the largest keypoints the front end keeps (7 to 12
// pixels across) on its half-size octave, 5 of that octave's pixels in from
// its edges, and describes each from a patch of 6 times its size: at 64
// pixels that octave keeps 22 pixels to find them in, and the patch of a
// 10-pixel keypoint fits in the image.
constexpr int64_t kMinImageSide = 64;

// Sides stay below this: the dense stage rectifies the full image with
// cv::remap, which takes images below SHRT_MAX pixels a side.
constexpr int64_t kImageSideLimit = 32767;

// Why an image of width x height pixels cannot be processed: more than
// kMaxImagePixels ("W x H pixels, above the cap of N pixels"), a side of
// kImageSideLimit or more, or a side below kMinImageSide ("the image is W x H
// pixels: a side ... cannot be processed"); empty when every stage can
// process it. The loader's header check, the dense stage and terrain fusion
// all refuse by it.
std::string imageSizeRefusal(int64_t width, int64_t height);

// Image files above this many bytes are refused before they are read: the
// decoders take sizes as int.
constexpr int64_t kMaxImageFileBytes = std::numeric_limits<int>::max();

// The size of the main image as its header states it, without decoding.
// JPEG: the first frame header outside the application segments (so not a
// thumbnail in the EXIF segment, nor a preview after the main image); PNG:
// its header chunk; TIFF: the first image's tags, read through libtiff; BMP,
// PNM (P1 to P6) and WebP: their first bytes. known is false for other
// formats and unreadable heads.
// Also what decoding holds: the layout the decoder gives before the pixels
// become 8-bit BGR, and its own buffers.
struct ImageHeader {
    bool known = false;
    // The format its signature names ("JPEG", "PNG", "TIFF", "BMP", "PNM",
    // "WebP", or one the loader does not read, such as "JPEG 2000"); empty
    // when no decoder knows it.
    std::string format;
    int64_t width = 0;
    int64_t height = 0;
    // The decoder's layout: PNG's grey-alpha, and grey, RGB or palette with
    // a tRNS chunk, count 4 channels; 16-bit samples 2 bytes.
    int channels = 0;
    int bytesPerChannel = 1;
    // Decoded straight into 8-bit BGR (JPEG through libjpeg): no layout held.
    bool direct = false;
    // The decoder's own buffers: a multi-scan (progressive) JPEG's
    // coefficients, a TIFF's strip or tile, a WebP's 32-bit pixels.
    int64_t decoderBytes = 0;

    int64_t pixels() const { return width * height; }
    // The bytes of the decoded pixels (8-bit BGR, whatever the file holds).
    int64_t decodedBytes() const { return pixels() * 3; }
    // The most bytes that decodeImage holds at once for this image: the
    // result, the layout it is converted from, the decoder's buffers and a
    // few working rows; the file's bytes are not counted.
    int64_t decodingBytes() const;
};
ImageHeader readImageHeader(const std::string& bytes);

// Decodes the file's bytes into 8-bit BGR (JPEGs through libjpeg, CMYK and
// YCCK ones converted as Adobe's inverted CMYK; the other formats whose header
// is read through cv::imdecode, then converted a row at a time): grey is
// repeated in the three channels, 16 bits are scaled by 1/257 and a fourth
// channel is dropped. Empty, with why set, when the image cannot be used:
// no bytes or more than kMaxImageFileBytes; a format whose header is not read
// (named), refused before anything is decoded; a header that cannot be read
// or whose size imageSizeRefusal refuses; a JPEG whose data end before its
// scan is whole (the file ends, or a marker comes, too early) or one that
// libjpeg rejects; data the decoder cannot decode. Bytes after a complete
// JPEG are not looked at.
cv::Mat decodeImage(const std::string& bytes, std::string& why);

// The loader's words for an image that decodeImage refused: "Failed to
// decode <path>", with ": <why>" where there is a reason; the path as
// fw::shown shows it.
std::string decodeFailure(const std::string& path, const std::string& why);

// Reads an image file, a regular file only, and decodes it as decodeImage
// does; a file above kMaxImageFileBytes is refused from its size, unread.
// Empty when it cannot be used, with why holding the loader's words:
// "Failed to open <path>[: the path holds a NUL byte]" or "Failed to decode
// <path>: <reason>" (the path as fw::shown shows it).
cv::Mat readImageFile(const std::string& path, std::string& why);
