/*
 * Tests for readImageHeader, decodeImage, imageSizeRefusal and ImageHeader's byte estimates, run
 * on images built in memory: OpenCV encodings, a hand-assembled palette PNG, JPEGs with an
 * inserted thumbnail or an altered frame size, and TIFFs written through testsupport. Most cases
 * take cv::imdecode's result as the reference for size, channels and sample size, while
 * decodeImage is expected to give 8-bit BGR every time. The refusal cases pin down each message
 * that decodeImage reports through its string argument, including the pixel cap and the side
 * limits. PeakCounter measures the heap or cv::Mat bytes held during one decode, so that
 * decodingBytes can be checked against the real peak.
 */
#include "fw/image_decoding.h"
#include "testsupport/cmyk_jpeg.h"
#include "testsupport/temp_dir.h"
#include "testsupport/tiff_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <jpeglib.h>
#include <zlib.h>

namespace fs = std::filesystem;

namespace {

// Returns the bytes as a std::string so they can be cut and spliced; options are imwrite flag and
// value pairs.
std::string encoded(const cv::Mat& image, const std::string& ext, const std::vector<int>& options = {}) {
    std::vector<unsigned char> bytes;
    cv::imencode(ext, image, bytes, options);
    return std::string(bytes.begin(), bytes.end());
}

// randu's upper bound is exclusive, so every channel value falls in 0..255 whatever the depth;
// 16-bit callers multiply to spread the values (0..255 times 200 gives up to 51000).
cv::Mat noise(int rows, int cols, int type) {
    cv::Mat m(rows, cols, type);
    cv::randu(m, 0, 256);
    return m;
}

// The JPEG with an APP1 segment right after its start that holds another JPEG.
std::string withThumbnail(const std::string& jpeg, const std::string& thumbnail) {
    // The six bytes "Exif", NUL, NUL come first, then the thumbnail's complete JPEG bytes.
    const std::string payload = std::string("Exif\0\0", 6) + thumbnail;
    // A JPEG segment length counts its own two bytes but not the marker: a 1000-byte thumbnail
    // gives a payload of 1006 and a length of 1008, stored as 0x03 0xF0. The two bytes hold at
    // most 65535, so the thumbnail must stay small.
    const size_t length = payload.size() + 2;
    // The segment goes straight after the two start-of-image bytes, so the thumbnail's own frame
    // header comes before the main one in the file.
    return jpeg.substr(0, 2) + "\xFF\xE1" + char(length >> 8) + char(length & 0xFF) + payload + jpeg.substr(2);
}

// The first baseline frame header's size set to width x height.
std::string claiming(std::string jpeg, int width, int height) {
    // Starts past the start-of-image marker; i + 9 < size keeps bytes i to i + 8, the marker
    // through the width, in range.
    for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
        // FF C0 is the baseline frame marker; after it come the two length bytes, one precision
        // byte, then height and width, each big-endian in two bytes.
        if (static_cast<unsigned char>(jpeg[i]) != 0xFF || static_cast<unsigned char>(jpeg[i + 1]) != 0xC0) continue;
        jpeg[i + 5] = char(height >> 8), jpeg[i + 6] = char(height & 0xFF);
        jpeg[i + 7] = char(width >> 8), jpeg[i + 8] = char(width & 0xFF);
        // Only the first match is changed; with no match the bytes come back unchanged.
        break;
    }
    return jpeg;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty string, since the stream iterator then equals
    // the end iterator at once.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A PNG chunk: length, type, data and CRC.
std::string pngChunk(const std::string& type, const std::string& data) {
    std::string out;
    // The big-endian length counts the data only, not the type or the CRC.
    for (int shift = 24; shift >= 0; shift -= 8) out += char((data.size() >> shift) & 0xFF);
    const std::string body = type + data;
    out += body;
    // The CRC covers the type and the data, as PNG requires; zlib's crc32 is started from 0.
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    for (int shift = 24; shift >= 0; shift -= 8) out += char((crc >> shift) & 0xFF);
    return out;
}

// An 8-bit palette PNG of the indices (CV_8UC1) with 256 colours, with a
// tRNS chunk that makes every colour half transparent when asked.
std::string palettePng(const cv::Mat& indices, bool transparency) {
    std::string header;
    // IHDR begins with the width and then the height, each in four big-endian bytes.
    for (const int value : {indices.cols, indices.rows})
        for (int shift = 24; shift >= 0; shift -= 8) header += char((value >> shift) & 0xFF);
    // Compression, filter and interlace methods are all 0.
    header += std::string("\x08\x03\x00\x00\x00", 5);  // 8 bits, palette
    std::string palette, alpha;
    for (int i = 0; i < 256; ++i) {
        // Entry i is (i, 255 - i, i * 7) with the blue byte wrapping mod 256: i = 40 gives (40,
        // 215, 24).
        palette += {char(i), char(255 - i), char(i * 7)};
        // 128 of 255 for every entry; the chunk is only written when transparency is asked for.
        alpha += char(128);
    }
    std::string raw;
    // Each scanline begins with filter byte 0; ptr(y) honours any row padding and only cols bytes
    // are copied, so indices must be CV_8UC1.
    for (int y = 0; y < indices.rows; ++y) {
        raw += '\0';  // no filter
        raw.append(reinterpret_cast<const char*>(indices.ptr(y)), static_cast<size_t>(indices.cols));
    }
    // compressBound gives the worst-case size; compress then lowers packedSize to the bytes it
    // really wrote, and the buffer is cut to that.
    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packedSize, '\0');
    compress(reinterpret_cast<Bytef*>(&packed[0]), &packedSize, reinterpret_cast<const Bytef*>(raw.data()),
             static_cast<uLong>(raw.size()));
    packed.resize(packedSize);
    // tRNS has to sit after PLTE and before IDAT; the first eight bytes are the PNG signature.
    return "\x89PNG\r\n\x1a\n" + pngChunk("IHDR", header) + pngChunk("PLTE", palette) +
           (transparency ? pngChunk("tRNS", alpha) : "") + pngChunk("IDAT", packed) + pngChunk("IEND", "");
}

// The bytes of a TIFF that libtiff writes: the pixels' rows, or the header alone.
std::string tiffBytes(uint32_t width, uint32_t height, uint16_t samples, uint16_t bits, bool withPixels = true,
                      uint32_t rowsPerStrip = 64) {
    // The TIFF is written to a file in a temporary directory and read back, since the writer works
    // on paths.
    testsupport::TempDir dir("image-decoding");
    const std::string path = dir.file("image.tif");
    // A failed write is reported but the test goes on with whatever bytes can be read back.
    // withPixels false writes the header alone, which lets huge stated sizes be tried without
    // pixel data.
    EXPECT_TRUE(testsupport::writeTiff(path, width, height, samples, bits, withPixels, rowsPerStrip));
    return readFile(path);
}

}  // namespace

// The thumbnail, 16 x 12, sits in APP1 ahead of the 120 x 90 frame, so the header reader has to
// skip segment contents rather than take the first frame header it meets.
TEST(ImageHeader, MainImageNotThumbnail) {
    const std::string main = encoded(noise(90, 120, CV_8UC3), ".jpg");
    const std::string thumb = encoded(noise(12, 16, CV_8UC3), ".jpg");
    const ImageHeader h = readImageHeader(withThumbnail(main, thumb));
    ASSERT_TRUE(h.known);
    EXPECT_EQ(h.width, 120);
    EXPECT_EQ(h.height, 90);
    // Three 8-bit channels: 120 * 90 * 3 = 32400.
    EXPECT_EQ(h.decodedBytes(), 120 * 90 * 3);

    const ImageHeader png = readImageHeader(encoded(noise(30, 40, CV_16UC1), ".png"));
    ASSERT_TRUE(png.known);
    EXPECT_EQ(png.width, 40);
    EXPECT_EQ(png.height, 30);
    // A one-channel 16-bit PNG still counts 40 * 30 * 3 = 3600 bytes, the size of the BGR output.
    EXPECT_EQ(png.decodedBytes(), 40 * 30 * 3);  // decoded as 8-bit BGR
    EXPECT_FALSE(readImageHeader("not an image").known);
}

// Each format whose header is read states the size, the channels and the
// sample size that OpenCV's decoder gives (a palette BMP and a 32-bit one
// may count more channels than it gives).
TEST(ImageHeader, EveryFormatReadAsOpenCvDecodesIt) {
    const cv::Mat colour = noise(64, 80, CV_8UC3), grey = noise(64, 80, CV_8UC1), rgba = noise(64, 80, CV_8UC4);
    // Multiplying by 200 lifts the 0..255 noise to as much as 51000, so the files really hold
    // 16-bit samples.
    const cv::Mat deep = noise(64, 80, CV_16UC3) * 200, deepRgba = noise(64, 80, CV_16UC4) * 200;
    struct Case {
        const char* name;
        std::string bytes;
        const char* format;
        bool moreChannels;  // the header may count more channels than the decoder gives
    };
    // Every case lists the format name that readImageHeader is expected to report.
    const std::vector<Case> cases = {
        {"8-bit RGB TIFF", encoded(colour, ".tiff"), "TIFF", false},
        {"grey TIFF", encoded(grey, ".tiff"), "TIFF", false},
        {"16-bit RGB TIFF", encoded(deep, ".tiff"), "TIFF", false},
        {"16-bit RGBA TIFF", encoded(deepRgba, ".tiff"), "TIFF", false},
        {"16-bit grey TIFF in LZW strips", tiffBytes(80, 64, 1, 16), "TIFF", false},
        {"8-bit RGB TIFF in LZW strips", tiffBytes(80, 64, 3, 8), "TIFF", false},
        {"palette PNG", palettePng(grey, false), "PNG", false},
        {"palette PNG with transparency", palettePng(grey, true), "PNG", false},
        {"16-bit RGBA PNG", encoded(deepRgba, ".png"), "PNG", false},
        {"24-bit BMP", encoded(colour, ".bmp"), "BMP", false},
        {"grey palette BMP", encoded(grey, ".bmp"), "BMP", false},
        {"32-bit BMP", encoded(rgba, ".bmp"), "BMP", true},
        {"PPM", encoded(colour, ".ppm"), "PNM", false},
        {"16-bit PPM", encoded(deep, ".ppm"), "PNM", false},
        {"PGM", encoded(grey, ".pgm"), "PNM", false},
        {"PBM", encoded(grey, ".pbm"), "PNM", false},
        {"text PGM with comments",
         "P2\n# a comment\n 80 # another\n64\n255\n" +
             [] {
                 std::string values;
                 // 80 * 64 = 5120 values of i mod 256, with a newline after each 80th so that
                 // every image row is one text line; the header above puts comments between tokens
                 // and after the width.
                 for (int i = 0; i < 80 * 64; ++i) values += std::to_string(i % 256) + (i % 80 == 79 ? "\n" : " ");
                 return values;
             }(),
         "PNM", false},
        {"lossy WebP", encoded(colour, ".webp"), "WebP", false},
        {"lossless WebP", encoded(colour, ".webp", {cv::IMWRITE_WEBP_QUALITY, 101}), "WebP", false},
        {"WebP with alpha", encoded(rgba, ".webp", {cv::IMWRITE_WEBP_QUALITY, 101}), "WebP", false},
    };
    // The header is checked against cv::imdecode with IMREAD_UNCHANGED, so its sample size (1 or 2
    // bytes) and channel count must be those of OpenCV's own decode.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat theirs = cv::imdecode(std::vector<unsigned char>(c.bytes.begin(), c.bytes.end()),
                                            cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(theirs.empty());
        const ImageHeader h = readImageHeader(c.bytes);
        ASSERT_TRUE(h.known);
        EXPECT_EQ(h.format, c.format);
        EXPECT_EQ(h.width, theirs.cols);
        EXPECT_EQ(h.height, theirs.rows);
        EXPECT_EQ(h.bytesPerChannel, static_cast<int>(theirs.elemSize1()));
        if (c.moreChannels) {
            EXPECT_GE(h.channels, theirs.channels());
        } else {
            EXPECT_EQ(h.channels, theirs.channels());
        }
        std::string why;
        const cv::Mat ours = decodeImage(c.bytes, why);
        // Whatever the channels and depth, decodeImage must give CV_8UC3 of the same size; why
        // explains any failure.
        EXPECT_EQ(ours.type(), CV_8UC3) << why;
        EXPECT_EQ(ours.size(), theirs.size());
    }
}

TEST(ImageHeader, RealDjiPhotograph) {
    // ZEL_SHARED_DATA_DIR comes from the build; the test is skipped when the photograph is not
    // there.
    const fs::path path = fs::path(ZEL_SHARED_DATA_DIR) / "brighton-beach" / "DJI_0018.JPG";
    if (!fs::exists(path)) GTEST_SKIP() << "no flight at " << path.parent_path();
    const std::string bytes = readFile(path);
    const ImageHeader h = readImageHeader(bytes);
    ASSERT_TRUE(h.known);
    EXPECT_EQ(h.width, 4000);  // not the 160 x 120 thumbnail
    EXPECT_EQ(h.height, 2250);
    std::string why;
    const cv::Mat image = decodeImage(bytes, why);  // the trailing preview does not matter
    EXPECT_EQ(image.cols, 4000) << why;
    EXPECT_EQ(image.rows, 2250);
    // size * 55 / 100 keeps the first 55 % of the bytes, rounded down, so the scan data stop
    // early.
    EXPECT_TRUE(decodeImage(bytes.substr(0, bytes.size() * 55 / 100), why).empty());
    EXPECT_EQ(why, "the image data ends before its last scan");
}

TEST(ImageDecoding, EightBitBgrWhateverTheFileHolds) {
    const cv::Mat colour = noise(64, 80, CV_8UC3);
    const cv::Mat grey = noise(64, 80, CV_8UC1);
    const cv::Mat rgba = noise(64, 72, CV_8UC4);
    const cv::Mat eight = noise(64, 72, CV_8UC3);
    // Scaling by 257 maps 8-bit v to v * 257 (200 becomes 51400), which divides back to v exactly,
    // so the expected output is eight itself.
    cv::Mat deep;  // 16 bits, each value 257 times an 8-bit one
    eight.convertTo(deep, CV_16UC3, 257.0);
    // 16-bit values and the nearest 8-bit ones (value / 257).
    static uint16_t deepValues[] = {1000, 128, 129, 65300, 700, 1000, 128, 129, 65300, 700, 1000, 128, 129, 65300, 700};
    static unsigned char roundedValues[] = {4, 0, 1, 254, 3, 4, 0, 1, 254, 3, 4, 0, 1, 254, 3};
    // These are the first five deepValues pixels taken three values at a time, rounded, in the
    // same channel order.
    const cv::Mat rounded(1, 5, CV_8UC3, roundedValues);
    // A row repeated into an image of at least 64 pixels a side, the least the loader takes.
    const auto tiled = [](const cv::Mat& row) { return cv::repeat(row, 64, (64 + row.cols - 1) / row.cols); };
    // OpenCV's decode, unchanged in depth and channels, is the reference for the lossy formats.
    const auto asOpenCv = [](const std::string& bytes) {
        return cv::imdecode(std::vector<unsigned char>(bytes.begin(), bytes.end()), cv::IMREAD_UNCHANGED);
    };
    struct Case {
        const char* name;
        std::string bytes;
        // The expectation takes the encoded bytes, so lossy cases can be compared with OpenCV's
        // decode of those very bytes rather than with the source pixels.
        std::function<cv::Mat(const std::string&)> expected;
    };
    const std::vector<Case> cases = {
        {"grey JPEG", encoded(grey, ".jpg"),
         [&](const std::string& b) {
             // OpenCV gives one grey channel; decodeImage is expected to copy it into all three.
             cv::Mat one = asOpenCv(b), three;
             EXPECT_EQ(one.type(), CV_8UC1);
             cv::merge(std::vector<cv::Mat>{one, one, one}, three);
             return three;
         }},
        {"16-bit PNG", encoded(deep, ".png"), [&](const std::string&) { return eight; }},
        // Dropping the low byte would give 3, 0, 0, 255 and 2.
        {"16-bit values between multiples of 257, RGB, grey and RGBA",
         encoded(tiled(cv::Mat(1, 5, CV_16UC3, deepValues)), ".png"),
         [&](const std::string&) { return tiled(rounded); }},
        {"16-bit grey", encoded(tiled(cv::Mat(1, 15, CV_16UC1, deepValues)), ".png"),
         [&](const std::string&) {
             // Each of the 15 values is one grey pixel; the expected image repeats each rounded
             // value in B, G and R.
             cv::Mat grey(1, 15, CV_8UC1, roundedValues), three;
             cv::merge(std::vector<cv::Mat>{grey, grey, grey}, three);
             return tiled(three);
         }},
        {"16-bit RGBA", encoded(tiled(cv::Mat(1, 3, CV_16UC4, deepValues)), ".png"),
         [&](const std::string&) {
             // The 1 x 3 RGBA image takes the first 12 values as (1000, 128, 129, 65300), (700,
             // 1000, 128, 129), (65300, 700, 1000, 128); dropping the fourth value and rounding
             // gives (4, 0, 1), (3, 4, 0), (254, 3, 4).
             const unsigned char bgr[] = {4, 0, 1, 3, 4, 0, 254, 3, 4};  // every fourth value dropped
             return tiled(cv::Mat(1, 3, CV_8UC3, const_cast<unsigned char*>(bgr)));
         }},
        {"RGBA PNG", encoded(rgba, ".png"),
         [&](const std::string&) {
             // Keeping the first three split channels drops alpha without blending, so the colour
             // values must pass through unchanged.
             std::vector<cv::Mat> channels;
             cv::split(rgba, channels);
             channels.resize(3);
             cv::Mat three;
             cv::merge(channels, three);
             return three;
         }},
        {"colour JPEG", encoded(colour, ".jpg"), asOpenCv},
        {"8-bit RGB TIFF", encoded(colour, ".tiff"), [&](const std::string&) { return colour; }},
        {"16-bit RGB TIFF", encoded(deep, ".tiff"), [&](const std::string&) { return eight; }},
        {"grey TIFF", encoded(grey, ".tiff"),
         [&](const std::string&) {
             cv::Mat three;
             cv::merge(std::vector<cv::Mat>{grey, grey, grey}, three);
             return three;
         }},
        {"BMP", encoded(colour, ".bmp"), [&](const std::string&) { return colour; }},
        {"16-bit PPM", encoded(deep, ".ppm"), [&](const std::string&) { return eight; }},
        {"lossy WebP", encoded(colour, ".webp"), asOpenCv},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        const cv::Mat ours = decodeImage(c.bytes, why);
        const cv::Mat expected = c.expected(c.bytes);
        ASSERT_EQ(ours.type(), CV_8UC3) << why;
        ASSERT_EQ(expected.type(), CV_8UC3);
        ASSERT_EQ(ours.size(), expected.size());
        // NORM_INF of 0 means every channel value matches exactly.
        EXPECT_EQ(cv::norm(ours, expected, cv::NORM_INF), 0.0);
    }
}

TEST(ImageDecoding, CmykJpegAsOpenCvConvertsIt) {
    // Both stored colour spaces must come out exactly as OpenCV's IMREAD_COLOR conversion gives
    // them.
    for (const J_COLOR_SPACE stored : {JCS_CMYK, JCS_YCCK}) {
        SCOPED_TRACE(stored == JCS_CMYK ? "CMYK" : "YCCK");
        const std::string jpeg = testsupport::cmykJpeg(noise(96, 128, CV_8UC4), stored);
        std::string why;
        const cv::Mat ours = decodeImage(jpeg, why);
        const cv::Mat theirs = cv::imdecode(std::vector<unsigned char>(jpeg.begin(), jpeg.end()), cv::IMREAD_COLOR);
        ASSERT_EQ(ours.type(), CV_8UC3) << why;
        ASSERT_EQ(theirs.type(), CV_8UC3);
        ASSERT_EQ(ours.size(), theirs.size());
        EXPECT_EQ(cv::norm(ours, theirs, cv::NORM_INF), 0.0);

        // Cleared so that the message checked below comes from the truncated decode alone.
        why.clear();
        EXPECT_TRUE(decodeImage(jpeg.substr(0, jpeg.size() * 55 / 100), why).empty());
        EXPECT_EQ(why, "the image data ends before its last scan");
    }
}

TEST(ImageDecoding, Refusals) {
    const std::string jpeg = encoded(noise(240, 320, CV_8UC3), ".jpg");
    struct Case {
        const char* name;
        std::string bytes;
        std::string why;  // "" when decoded
    };
    // 30000 x 30000 is 900000000 pixels, above the cap; 12000 x 10000 is exactly 120000000 and
    // passes, so only sizes above the cap are refused. Both TIFF cases give 225000000 pixels and
    // the same message whatever the samples, so the cap counts pixels, not bytes. A JPEG followed
    // by filler and a second JPEG still decodes. Six bytes fall short of the eight-byte TIFF
    // header, and twenty PNG bytes end inside the width.
    const std::vector<Case> cases = {
        {"cut at 55 %", jpeg.substr(0, jpeg.size() * 55 / 100), "the image data ends before its last scan"},
        {"followed by other bytes", jpeg + std::string(5000, 'x') + jpeg, ""},
        {"a header claiming 30000 x 30000", claiming(jpeg, 30000, 30000),
         "30000 x 30000 pixels, above the cap of 120000000 pixels"},
        // At the cap the header passes; the data then end before the scan does.
        {"a header claiming 12000 x 10000 (at the cap)", claiming(jpeg, 12000, 10000),
         "the image data ends before its last scan"},
        {"a PNG header claiming 20000 x 20000",
         [] {
             // Offsets 16 and 20 hold IHDR's width and height, after the 8-byte signature and the
             // chunk's length and type.
             std::string png = encoded(noise(8, 8, CV_8UC3), ".png");
             for (size_t at : {16, 20})
                 png[at] = 0, png[at + 1] = 0, png[at + 2] = char(0x4E), png[at + 3] = char(0x20);
             return png;
         }(),
         "20000 x 20000 pixels, above the cap of 120000000 pixels"},
        {"no bytes", "", "the file is empty"},
        {"no image", "plain text",
         "the file is in none of the formats the loader reads (JPEG, PNG, TIFF, BMP, PNM and WebP)"},
        {"a TIFF header stating 15000 x 15000 grey pixels", tiffBytes(15000, 15000, 1, 8, false),
         "15000 x 15000 pixels, above the cap of 120000000 pixels"},
        {"a TIFF header stating 15000 x 15000 16-bit RGBA pixels", tiffBytes(15000, 15000, 4, 16, false),
         "15000 x 15000 pixels, above the cap of 120000000 pixels"},
        {"a TIFF cut in its header", tiffBytes(40, 30, 1, 8).substr(0, 6), "the TIFF header cannot be read"},
        {"a PNG cut in its header", encoded(noise(8, 8, CV_8UC3), ".png").substr(0, 20),
         "the PNG header cannot be read"},
        {"a PNG whose data are not",
         [] {
             // Overwriting from byte 50 to 20 bytes before the end leaves the signature and IHDR,
             // which end at byte 33, intact, so the header reads but the data do not.
             std::string png = encoded(noise(64, 64, CV_8UC3), ".png");
             std::fill(png.begin() + 50, png.end() - 20, 'x');
             return png;
         }(),
         "the PNG image cannot be decoded"},
        {"a BMP header claiming 20000 x 20000",
         [] {
             // After the 14-byte file header and the 4-byte info header size, offsets 18 and 22
             // hold width and height.
             std::string bmp = encoded(noise(8, 8, CV_8UC3), ".bmp");
             for (size_t at : {18, 22})
                 bmp[at] = char(0x20), bmp[at + 1] = char(0x4E), bmp[at + 2] = 0, bmp[at + 3] = 0;
             return bmp;
         }(),
         "20000 x 20000 pixels, above the cap of 120000000 pixels"},
        {"a PGM header claiming 20000 x 20000", "P5\n20000 20000\n255\n" + std::string(100, 'x'),
         "20000 x 20000 pixels, above the cap of 120000000 pixels"},
        {"a WebP header claiming 16384 x 16384",
         std::string("RIFF\x16\0\0\0WEBPVP8L\x0a\0\0\0\x2f\xff\xff\xff\x0f", 25) + std::string(8, '\0'),
         "16384 x 16384 pixels, above the cap of 120000000 pixels"},
        // Formats that OpenCV decodes but whose header the loader does not read.
        {"JPEG 2000", encoded(noise(64, 64, CV_8UC3), ".jp2"),
         "JPEG 2000 images are not read: the loader reads JPEG, PNG, TIFF, BMP, PNM and WebP"},
        {"Sun raster", encoded(noise(16, 16, CV_8UC3), ".ras"),
         "Sun raster images are not read: the loader reads JPEG, PNG, TIFF, BMP, PNM and WebP"},
        {"Radiance HDR",
         [] {
             cv::Mat hdr;
             // The .hdr writer takes 32-bit float data, hence the scaling to 0..1.
             noise(16, 16, CV_8UC3).convertTo(hdr, CV_32FC3, 1.0 / 255);
             return encoded(hdr, ".hdr");
         }(),
         "Radiance HDR images are not read: the loader reads JPEG, PNG, TIFF, BMP, PNM and WebP"},
        {"PAM", encoded(noise(16, 16, CV_8UC3), ".pam"),
         "PAM images are not read: the loader reads JPEG, PNG, TIFF, BMP, PNM and WebP"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        const cv::Mat image = decodeImage(c.bytes, why);
        if (c.why.empty()) {
            EXPECT_FALSE(image.empty()) << why;
        } else {
            // A refusal must give an empty image along with the exact message.
            EXPECT_TRUE(image.empty());
            EXPECT_EQ(why, c.why);
        }
    }
}

// The header check refuses sides the pipeline cannot process, before
// anything is decoded: below kMinImageSide, or kImageSideLimit and more
// (OpenCV's remap would assert on them, and imdecode on a TIFF of 1 x
// 5000000). The pixel cap is judged first.
TEST(ImageDecoding, SidesThePipelineCanProcess) {
    // Images of one colour: small files, whatever their size.
    const auto png = [](int width, int height) {
        // One colour compresses to a small PNG even at 100000 x 1 or 32766 x 64.
        return encoded(cv::Mat(height, width, CV_8UC3, cv::Scalar(40, 90, 140)), ".png");
    };
    const auto jpeg = [](int width, int height) { return encoded(noise(height, width, CV_8UC3), ".jpg"); };
    // The cases put the limits at 64 pixels at least and 32766 at most per side. When one side is
    // too long and the other too short, as in 32767 x 8, the too-long message is the one given.
    const std::string tooLong = ": a side of 32767 pixels or more cannot be processed";
    const std::string tooShort = ": a side below 64 pixels cannot be processed";
    struct Case {
        const char* name;
        std::string bytes;
        int64_t width, height;  // as the header states them
        std::string why;        // "" when decoded
    };
    // 40000 x 40000 is 1600000000 pixels; the cap message, without the "the image is" prefix, wins
    // over the side limits.
    const std::vector<Case> cases = {
        {"a survey frame", jpeg(1368, 912), 1368, 912, ""},
        {"1 x 1", png(1, 1), 1, 1, "the image is 1 x 1 pixels" + tooShort},
        {"63 x 63", png(63, 63), 63, 63, "the image is 63 x 63 pixels" + tooShort},
        {"64 x 63 JPEG", jpeg(64, 63), 64, 63, "the image is 64 x 63 pixels" + tooShort},
        {"64 x 64", png(64, 64), 64, 64, ""},
        {"64 x 64 JPEG", jpeg(64, 64), 64, 64, ""},
        {"32766 x 64", png(32766, 64), 32766, 64, ""},
        {"64 x 32766", png(64, 32766), 64, 32766, ""},
        {"32766 x 8", png(32766, 8), 32766, 8, "the image is 32766 x 8 pixels" + tooShort},
        {"32767 x 8", png(32767, 8), 32767, 8, "the image is 32767 x 8 pixels" + tooLong},
        {"64 x 32767", png(64, 32767), 64, 32767, "the image is 64 x 32767 pixels" + tooLong},
        {"a JPEG header claiming 32767 x 64", claiming(jpeg(320, 240), 32767, 64), 32767, 64,
         "the image is 32767 x 64 pixels" + tooLong},
        {"1 x 100000", png(1, 100000), 1, 100000, "the image is 1 x 100000 pixels" + tooLong},
        {"100000 x 1", png(100000, 1), 100000, 1, "the image is 100000 x 1 pixels" + tooLong},
        {"a TIFF of 1 x 5000000", tiffBytes(1, 5000000, 1, 8, true, 8192), 1, 5000000,
         "the image is 1 x 5000000 pixels" + tooLong},
        {"a PNG header claiming 40000 x 40000",
         [&] {
             std::string bytes = png(64, 64);
             for (size_t at : {16, 20})
                 bytes[at] = 0, bytes[at + 1] = 0, bytes[at + 2] = char(0x9C), bytes[at + 3] = char(0x40);
             return bytes;
         }(),
         40000, 40000, "40000 x 40000 pixels, above the cap of 120000000 pixels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ImageHeader header = readImageHeader(c.bytes);
        ASSERT_TRUE(header.known);
        EXPECT_EQ(header.width, c.width);
        EXPECT_EQ(header.height, c.height);
        // imageSizeRefusal, given the header's sides, must return the same message that
        // decodeImage reports.
        EXPECT_EQ(imageSizeRefusal(header.width, header.height), c.why);
        std::string why;
        const cv::Mat image = decodeImage(c.bytes, why);
        if (c.why.empty()) {
            ASSERT_EQ(image.type(), CV_8UC3) << why;
            EXPECT_EQ(image.size(), cv::Size(static_cast<int>(c.width), static_cast<int>(c.height)));
            const cv::Mat theirs = cv::imdecode(std::vector<unsigned char>(c.bytes.begin(), c.bytes.end()),
                                                cv::IMREAD_UNCHANGED);
            // A size that passes must also be what OpenCV's own decode gives for those bytes.
            EXPECT_EQ(image.size(), theirs.size());
        } else {
            EXPECT_TRUE(image.empty());
            EXPECT_EQ(why, c.why);
        }
    }
}

namespace {

#if defined(__SANITIZE_ADDRESS__)
extern "C" {
// Hooks from the AddressSanitizer runtime: one installs callbacks run on each allocation and free,
// the other reports a live block's size.
int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t), void (*)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void*);
}
#endif

// The most bytes held at once while it counts, from where it started: under
// AddressSanitizer every heap block (the decoders' own buffers included),
// elsewhere every cv::Mat's pixels.
class PeakCounter {
public:
    // Counts start at zero, so the peak is measured from whatever was held when counting began.
    PeakCounter() {
        held_ = 0, peak_ = 0;
#if defined(__SANITIZE_ADDRESS__)
        // A static local installs the hooks once per process; they stay in place, and add ignores
        // them while counting_ is false.
        static const int installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
        (void)installed;
#else
        // The previous allocator is kept so the destructor can put it back.
        previous_ = cv::Mat::getDefaultAllocator();
        cv::Mat::setDefaultAllocator(&allocator_);
#endif
        counting_ = true;
    }
    // Mats allocated while counting hold a pointer to allocator_, so they must be released before
    // the counter goes; the test scopes the decoded image inside the counter's block.
    ~PeakCounter() {
        counting_ = false;
#if !defined(__SANITIZE_ADDRESS__)
        cv::Mat::setDefaultAllocator(previous_);
#endif
    }
    int64_t peak() const { return peak_; }
#if defined(__SANITIZE_ADDRESS__)
    // True when the counts cover every heap block, which is what the tight upper-bound check
    // relies on.
    static constexpr bool kEveryBlock = true;
#else
    static constexpr bool kEveryBlock = false;
#endif

private:
    // Static, because the sanitizer hooks are plain function pointers with no object to reach.
    // held_ may go below zero when blocks from before counting are freed: with held_ at 100 and
    // peak_ at 120, adding 50 gives 150 and peak_ becomes 150.
    static void add(int64_t bytes) {
        if (!counting_) return;
        const int64_t now = held_ += bytes;
        int64_t peak = peak_;
        // compare_exchange_weak reloads peak when it fails, so the loop stops once peak_ is at
        // least now or the store has succeeded, even with threads racing.
        while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
        }
    }
#if defined(__SANITIZE_ADDRESS__)
    static void onMalloc(const volatile void*, size_t size) { add(static_cast<int64_t>(size)); }
    // The free hook gets no size, so it is asked of the sanitizer before the block goes.
    static void onFree(const volatile void* p) { add(-static_cast<int64_t>(__sanitizer_get_allocated_size(p))); }
#else
    // OpenCV's own allocator, with the bytes of each block counted.
    struct Allocator : cv::MatAllocator {
        cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step, cv::AccessFlag flags,
                               cv::UMatUsageFlags usage) const override {
            // The standard allocator does the work; setting currAllocator sends this block's
            // release to deallocate below.
            cv::UMatData* u = cv::Mat::getStdAllocator()->allocate(dims, sizes, type, data, step, flags, usage);
            if (u) {
                u->currAllocator = this;
                // Only blocks OpenCV allocates itself are counted; a Mat wrapping caller data adds
                // nothing.
                if (!data) add(static_cast<int64_t>(u->size));
            }
            return u;
        }
        // This overload passes through uncounted.
        bool allocate(cv::UMatData* u, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
            return cv::Mat::getStdAllocator()->allocate(u, flags, usage);
        }
        void deallocate(cv::UMatData* u) const override {
            // User-allocated blocks are skipped, matching their not being counted in allocate.
            if (u && !(u->flags & cv::UMatData::USER_ALLOCATED)) add(-static_cast<int64_t>(u->size));
            cv::Mat::getStdAllocator()->deallocate(u);
        }
    };
    Allocator allocator_;
    cv::MatAllocator* previous_ = nullptr;  // restored when counting ends
#endif
    // Static inline atomics, so the static hooks reach them; one counter can run at a time.
    static inline std::atomic<bool> counting_{false};
    static inline std::atomic<int64_t> held_{0}, peak_{0};
};

}  // namespace

// What the loaders reserve for an image, read from its header, covers what
// decoding holds at its peak, for each kind of file a survey may hold.
TEST(ImageHeader, DecodingBytesCoverTheDecodesPeak) {
    // 1600 x 1200 is 1920000 pixels, 5760000 bytes once decoded to BGR.
    const int rows = 1200, cols = 1600;
    const auto smooth = [&](int type) {
        cv::Mat m(rows, cols, type);
        // Noise spans the whole range of the depth: 65536 values for 16-bit, 256 otherwise.
        cv::randu(m, 0, CV_MAT_DEPTH(type) == CV_16U ? 65536 : 256);
        return m;
    };
    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"8-bit grey JPEG", encoded(smooth(CV_8UC1), ".jpg")},
        {"8-bit grey PNG", encoded(smooth(CV_8UC1), ".png")},
        {"16-bit grey PNG", encoded(smooth(CV_16UC1), ".png")},
        {"8-bit RGB JPEG", encoded(smooth(CV_8UC3), ".jpg")},
        {"8-bit RGB progressive JPEG", encoded(smooth(CV_8UC3), ".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1})},
        {"8-bit RGB PNG", encoded(smooth(CV_8UC3), ".png")},
        {"16-bit RGB PNG", encoded(smooth(CV_16UC3), ".png")},
        {"16-bit RGBA PNG", encoded(smooth(CV_16UC4), ".png")},
        {"CMYK JPEG", testsupport::cmykJpeg(smooth(CV_8UC4))},
        {"YCCK JPEG", testsupport::cmykJpeg(smooth(CV_8UC4), JCS_YCCK)},
        {"palette PNG with transparency", palettePng(smooth(CV_8UC1), true)},
        {"palette PNG", palettePng(smooth(CV_8UC1), false)},
        {"8-bit grey TIFF", encoded(smooth(CV_8UC1), ".tiff")},
        {"8-bit RGB TIFF", encoded(smooth(CV_8UC3), ".tiff")},
        {"16-bit RGB TIFF", encoded(smooth(CV_16UC3), ".tiff")},
        {"16-bit RGBA TIFF", encoded(smooth(CV_16UC4), ".tiff")},
        {"16-bit grey TIFF in LZW strips", tiffBytes(cols, rows, 1, 16)},
        {"8-bit RGBA TIFF in LZW strips", tiffBytes(cols, rows, 4, 8)},
        {"16-bit RGB TIFF in one strip", tiffBytes(cols, rows, 3, 16, true, rows)},
        {"8-bit grey TIFF in one strip", tiffBytes(cols, rows, 1, 8, true, rows)},
        {"24-bit BMP", encoded(smooth(CV_8UC3), ".bmp")},
        {"grey BMP", encoded(smooth(CV_8UC1), ".bmp")},
        {"PGM", encoded(smooth(CV_8UC1), ".pgm")},
        {"16-bit PPM", encoded(smooth(CV_16UC3), ".ppm")},
        {"lossy WebP", encoded(smooth(CV_8UC3), ".webp")},
        {"lossless WebP", encoded(smooth(CV_8UC3), ".webp", {cv::IMWRITE_WEBP_QUALITY, 101})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The header is read before the counter starts, so its own allocations are not counted.
        const ImageHeader header = readImageHeader(c.bytes);
        ASSERT_TRUE(header.known);
        int64_t peak = 0;
        {
            PeakCounter counter;
            std::string why;
            const cv::Mat image = decodeImage(c.bytes, why);
            // Read while the output image is still held, so the peak includes it.
            peak = counter.peak();
            ASSERT_EQ(image.type(), CV_8UC3) << why;
            ASSERT_EQ(image.size(), cv::Size(cols, rows));
        }
        // decodingBytes must cover the measured peak.
        EXPECT_GE(header.decodingBytes(), peak);
        std::printf("%-32s decodingBytes %10lld, peak %10lld\n", c.name, static_cast<long long>(header.decodingBytes()),
                    static_cast<long long>(peak));
        // Not a bound so loose that it holds whatever decoding does.
        if (PeakCounter::kEveryBlock) {
            // Only under AddressSanitizer, where every block is counted: a peak of 10000000 allows
            // decodingBytes up to 14999999.
            EXPECT_LT(header.decodingBytes(), peak + peak / 2);
        }
    }
}
