// Dataset descriptions, dataset files and the camera fitted to the image size.
#include "dataset/image_dataset.h"
#include "fw/image_decoding.h"
#include "fw/regular_file.h"
#include "test_helpers.h"
#include "testsupport/nested_json.h"
#include "testsupport/tiff_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

using datasettest::CapturedLog;
using datasettest::TempDir;
using nlohmann::json;
using testsupport::nestedJson;

// Each description goes through createImageDataset, and the result is checked by its dynamic type.
// A live dataset is open and takes frame_cnt as its frame count. A file dataset read from an empty
// array is closed with zero frames. "none" means a null result. The table shows frame_cnt
// truncated (12.9 gives 12), ignored when it is a string (-1) and clamped to the int maximum for
// 1e300. A live value that is a string rather than true still selects the file dataset, and live
// false with form json selects neither.
TEST(CreateImageDataset, DescriptionTable) {
    TempDir dir;
    // The file holds an empty array, so every file dataset built from it counts zero frames.
    const std::string file = dir.write("frames.json", "[]");
    struct Case {
        json description;
        const char* kind;  // "live", "file" or "none"
        // The frameCount() expected: -1 where the live description carries no usable frame_cnt.
        int frameCnt;
    };
    const std::vector<Case> cases = {
        {{{"live", true}, {"form", "anything"}}, "live", -1},
        {{{"live", true}, {"form", ""}, {"frame_cnt", 12.9}}, "live", 12},
        {{{"live", true}, {"form", "x"}, {"frame_cnt", "12"}}, "live", -1},
        {{{"live", true}, {"form", "x"}, {"frame_cnt", 1e300}}, "live", 2147483647},
        {{{"live", "yes"}, {"form", "zel_frame"}, {"uri", file}}, "file", 0},
        {{{"form", "zel_frame"}, {"uri", file}}, "file", 0},
        {{{"live", false}, {"form", "json"}, {"uri", file}}, "none", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description.dump());
        auto dataset = createImageDataset(c.description);
        if (std::string(c.kind) == "none") {
            EXPECT_FALSE(dataset);
            continue;
        }
        // ASSERT rather than EXPECT, because the lines below dereference the dataset.
        ASSERT_TRUE(dataset);
        const bool live = dynamic_cast<ImageDatasetLive*>(dataset.get()) != nullptr;
        EXPECT_EQ(live, std::string(c.kind) == "live");
        // Only the live dataset reports itself open; the file dataset built here does not.
        EXPECT_EQ(dataset->isOpen(), live);
        EXPECT_EQ(dataset->frameCount(), c.frameCnt);
    }
}

// A description without a string form throws, even with live true. So does a zel_frame description
// whose uri is missing or not a string. The error is nlohmann's type_error, recognised by its
// message prefix.
TEST(CreateImageDataset, MissingFormOrUriThrowsTheTypeError) {
    const json cases[] = {json{{"live", true}}, json{{"uri", "x"}}, json{{"form", 3}},
                          json{{"form", "zel_frame"}}, json{{"form", "zel_frame"}, {"uri", 1}}};
    for (const json& c : cases) {
        SCOPED_TRACE(c.dump());
        try {
            createImageDataset(c);
            // Reached only when nothing was thrown; an exception of any other type is not caught
            // and fails the test by itself.
            FAIL() << "no exception";
        } catch (const json::type_error& e) {
            EXPECT_NE(std::string(e.what()).find("type must be string, but is "), std::string::npos) << e.what();
        }
    }
}

// Empty array, null and empty object roots all read as zero frames. Of the three records, the
// middle one lacks a uri and is dropped, so two frames remain and the third record, uri c, becomes
// frame 1.
TEST(ImageDatasetFile, RootsAndRecords) {
    TempDir dir;
    struct Case {
        std::string text;
        size_t frames;
    };
    const std::vector<Case> cases = {
        {"[]", 0},
        {"null", 0},
        {"{}", 0},
        {R"([{"uri":"a","calibration":{"width":1,"height":1,"fx":1,"fy":1,"cx":1,"cy":1}},
             {"calibration":{}},
             {"uri":"c","calibration":{"width":1,"height":1,"fx":1,"fy":1,"cx":1,"cy":1}}])",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Every case rewrites the same d.json before the dataset reads it.
        ImageDataset dataset(dir.write("d.json", c.text));
        const auto frames = dataset.frames();
        ASSERT_EQ(frames.size(), c.frames);
        // Ids are positions among the kept frames, not record indices in the file.
        for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i]->id, i);
        if (c.frames == 2) {
            EXPECT_EQ(frames[1]->imagePath(), "c");
        }
        EXPECT_EQ(dataset.frameCount(), static_cast<int>(c.frames));
        // A file dataset refuses pushed records.
        EXPECT_FALSE(dataset.pushFrame("{}"));
        if (c.frames == 0) {
            // With no frames, nextFrame returns null at once instead of waiting.
            EXPECT_FALSE(dataset.nextFrame());
        }
    }
}

// A string, number, boolean or non-empty object root throws type_error, unlike the empty object
// accepted above. Text that is not JSON, the empty file included, throws parse_error. A missing
// file throws nothing: it logs one ERROR and leaves zero frames.
TEST(ImageDatasetFile, BadFilesThrowOrStayEmpty) {
    TempDir dir;
    for (const char* text : {"\"text\"", "5", "true", R"({"a":1})"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(ImageDataset(dir.write("d.json", text)), json::type_error);
    }
    for (const char* text : {"[{", "", "[1,]"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(ImageDataset(dir.write("d.json", text)), json::parse_error);
    }
    CapturedLog log;
    const std::string missing = dir.file("missing.json");
    ImageDataset empty(missing);
    EXPECT_EQ(empty.frameCount(), 0);
    // Exactly one ERROR line, naming the missing path.
    EXPECT_EQ(log.texts(fw::kError), std::vector<std::string>{"Failed to open " + missing});
}

namespace {

// The text of a dataset file of six records, record 3 with its calibration's
// member key set to the value text (written as it stands).
std::string sixRecords(const std::string& key = "", const std::string& value = "", const std::string& uri3 = "r3") {
    std::string text = "[";
    for (int i = 0; i < 6; ++i) {
        // Only record 3 can take another uri, so a refused record can be named by a long or odd
        // uri.
        const std::string uri = i == 3 ? uri3 : "r" + std::to_string(i);
        std::string record = R"({"uri":")" + uri +
                             R"(","gps":{"longitude":113.9,"latitude":22.5,"altitude":100},)"
                             R"("calibration":{"width":640,"height":480,"fx":500,"fy":500,"cx":320,"cy":240,"k1":0}})";
        if (i == 3 && !key.empty()) {
            const std::string member = "\"" + key + "\":";
            // The value replaced runs from just after the member's colon to the next comma or
            // closing brace, so only the first such member in the record changes; for cx, 320
            // becomes the value text. A string value must bring its own quotes: for uri, the
            // quoted r3 is what gets replaced.
            const size_t at = record.find(member) + member.size();
            record.replace(at, record.find_first_of(",}", at) - at, value);
        }
        text += (i ? ",\n" : "") + record;
    }
    return text + "]";
}

// The text of sixRecords() with record 3 replaced by the text given.
std::string recordThreeAs(const std::string& record) {
    std::string text = sixRecords();
    size_t begin = 0;
    // Skipping three separators lands on the first character of record 3; the replacement runs to
    // the next separator, so record 3 is swapped whole.
    for (int i = 0; i < 3; ++i) begin = text.find(",\n", begin) + 2;
    return text.replace(begin, text.find(",\n", begin) - begin, record);
}

}  // namespace

// A record the file dataset refuses is logged naming its index and uri; the
// other records take their frames.
TEST(ImageDatasetFile, RefusedRecordsAreNamedAndTheOthersKept) {
    TempDir dir;
    // A one followed by a million zeros: valid JSON, but far beyond any finite double.
    const std::string digits = "1" + std::string(1000000, '0');
    // Both this uri and the digits above appear in the expected message cut to their first 200
    // characters, followed by three dots.
    const std::string longUri(300, 'u');
    // The record index counts every record in the file, refused ones included.
    const std::string place = "Record 3 of the dataset file (uri r3): ";
    struct Case {
        std::string name, text, error;
    };
    // In each case only record 3 is bad. A leading byte-order mark is skipped. An overflowing gps
    // latitude is refused for its record alone, with the parser's own out_of_range text. A uri
    // that is not a string is named as no uri, and a NUL in a uri is shown escaped. Nesting deeper
    // than 1000 levels anywhere in a record is refused before its calibration is read. Exactly
    // 1000 levels is read, and cy is then refused as not a number.
    const std::vector<Case> cases = {
        {"cx 1e400", sixRecords("cx", "1e400"),
         place + "Failed to load camera calibration: cx is not a finite number (1e400)"},
        {"cx 1e400 after a byte-order mark", "\xEF\xBB\xBF" + sixRecords("cx", "1e400"),
         place + "Failed to load camera calibration: cx is not a finite number (1e400)"},
        {"k1 -1e400", sixRecords("k1", "-1e400"),
         place + "Failed to load camera calibration: k1 is not a finite number (-1e400)"},
        {"width -5", sixRecords("width", "-5"),
         place + "Failed to load camera calibration: width is not a positive number of at most 1000000 (-5)"},
        {"cx of a million digits and a long uri", sixRecords("cx", digits, longUri),
         "Record 3 of the dataset file (uri " + longUri.substr(0, 200) +
             "...): Failed to load camera calibration: cx is not a finite number (" + digits.substr(0, 200) + "...)"},
        {"a latitude too large for a double", sixRecords("latitude", "1e400"),
         place + "[json.exception.out_of_range.406] number overflow parsing '1e400'"},
        {"no fy", sixRecords("fy", "\"x\""), place + "Failed to load camera calibration: fy is not a number"},
        {"no uri", sixRecords("uri", "5"),
         "Record 3 of the dataset file (no uri): Failed to load frame: uri is not a string"},
        {"a uri holding a NUL", sixRecords("uri", "\"r3\\u0000.json\""),
         "Record 3 of the dataset file (uri r3\\u0000.json): Failed to load frame: uri holds a NUL byte"},
        {"an array nested a million deep", recordThreeAs(std::string(1000000, '[') + std::string(1000000, ']')),
         "Record 3 of the dataset file (no uri): Failed to load frame: the record nests arrays and objects more than "
         "1000 levels deep"},
        {"10,000 nested levels in a calibration", sixRecords("cy", nestedJson(10000)),
         place + "Failed to load frame: the record nests arrays and objects more than 1000 levels deep"},
        // the file's array, the record, its calibration and 997 levels
        {"1,000 nested levels in the file", sixRecords("cy", nestedJson(997)),
         place + "Failed to load camera calibration: cy is not a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        ImageDataset dataset(dir.write("d.json", c.text));
        const auto frames = dataset.frames();
        // Five of the six records survive in every case.
        ASSERT_EQ(frames.size(), 5u);
        // The kept frames take ids 0 to 4 while their uris skip r3.
        const std::vector<std::string> uris = {"r0", "r1", "r2", "r4", "r5"};
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i]->id, i);
            EXPECT_EQ(frames[i]->imagePath(), uris[i]);
        }
        // Exactly one ERROR, for record 3, is logged per case.
        EXPECT_EQ(log.texts(fw::kError), std::vector<std::string>{c.error});
    }
    // Two records with a number too large, one after another: each is refused alone.
    std::string text = sixRecords("cx", "1e400");
    // The first cy of 240 is in record 0, so records 0 and 3 are both refused; 8 is the length of
    // the replaced text "cy":240.
    text.replace(text.find("\"cy\":240"), 8, "\"cy\":1e999");
    CapturedLog log;
    ImageDataset dataset(dir.write("d.json", text));
    // Six records less the two refused.
    EXPECT_EQ(dataset.frameCount(), 4);
    // Refusals are logged in file order, record 0 first.
    EXPECT_EQ(log.texts(fw::kError),
              (std::vector<std::string>{"Record 0 of the dataset file (uri r0): Failed to load camera calibration: cy "
                                        "is not a finite number (1e999)",
                                        place + "Failed to load camera calibration: cx is not a finite number (1e400)"}));
}

// A file that is not JSON is refused with the parser's reason and position,
// also where a number too large for a double comes first.
TEST(ImageDatasetFile, FilesThatAreNoJsonKeepTheParsersReason) {
    TempDir dir;
    struct Case {
        std::string text, what;
    };
    // The record-3 overflow stays in every file case, so the syntax error after it is shown to be
    // what gets reported.
    const std::string records = sixRecords("cx", "1e400");
    // Take p as the position of the last newline. The last line has size - p - 1 characters,
    // bracket included. Dropping the bracket and adding a comma puts the closing brace at column
    // size - p. Cutting the bracket leaves the end of input one column past the last character, at
    // size - p - 1. In [1e400, 01e400] the leading zero ends a number, so the 1e400 after it, read
    // through column 14, is the unexpected literal. An object root holding an overflow throws
    // out_of_range for the whole file.
    const std::vector<Case> cases = {
        {records.substr(0, records.size() - 1) + ",}",
         "[json.exception.parse_error.101] parse error at line 6, column " +
             std::to_string(records.size() - records.rfind('\n')) +
             ": syntax error while parsing value - unexpected '}'; expected '[', '{', or a literal"},
        {records.substr(0, records.size() - 1),
         "[json.exception.parse_error.101] parse error at line 6, column " +
             std::to_string(records.size() - records.rfind('\n') - 1) +
             ": syntax error while parsing array - unexpected end of input; expected ']'"},
        {"[1e400, 01e400]", "[json.exception.parse_error.101] parse error at line 1, column 14: syntax error while "
                            "parsing array - unexpected number literal; expected ']'"},
        {"[1e400, \"open", "[json.exception.parse_error.101] parse error at line 1, column 14: syntax error while "
                           "parsing value - invalid string: missing closing quote; last read: '\"open'"},
        {R"({"a":1e400})", "[json.exception.out_of_range.406] number overflow parsing '1e400'"},
    };
    for (const Case& c : cases) {
        // Only the last 40 characters are traced, since the record text is long.
        SCOPED_TRACE(c.text.substr(c.text.size() > 40 ? c.text.size() - 40 : 0));
        try {
            ImageDataset dataset(dir.write("d.json", c.text));
            // Reached only if the dataset read the file; the failure shows how many frames it
            // took.
            ADD_FAILURE() << "read, with " << dataset.frameCount() << " frames";
        } catch (const json::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.what);
        }
    }
}

// A folder, the zero device and a FIFO get the same message and zero frames as a missing file. An
// open on the FIFO with no writer would block, and the device can be read without end.
TEST(ImageDatasetFile, DatasetPathsThatAreNoRegularFilesCannotBeOpened) {
    TempDir dir;
    const std::string folder = dir.file("folder.json");
    std::filesystem::create_directory(folder);
    const std::string fifo = dir.file("fifo.json");
    // The FIFO must exist for the case to mean anything, so its creation with mode 0600 is
    // checked.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {folder, std::string("/dev/zero"), fifo}) {
        SCOPED_TRACE(path);
        CapturedLog log;
        ImageDataset dataset(path);  // returns at once: nothing is waited on or read
        EXPECT_EQ(dataset.frameCount(), 0);
        EXPECT_EQ(log.texts(fw::kError), std::vector<std::string>{"Failed to open " + path});
    }
}

// The input's end ends a live stream. Where no empty text came first, one
// WARNING names the last frame taken (a refused record takes none), and the
// stream ends for the consumer once it has had every frame.
TEST(ImageDatasetLive, InputEndWithoutTheEndTextIsNamed) {
    struct Case {
        const char* name;
        int frames;        // records pushed, then one refused
        bool endText;      // an empty text before the input's end
        const char* said;  // the WARNING, or none
    };
    // "after frame 2" names the id of the third frame pushed; the refused record pushed after it
    // takes no id.
    const Case cases[] = {
        {"cut after three frames", 3, false,
         "The input ended without {\"frame\":\"\"} after frame 2: the stream is taken as ended there."},
        {"cut before any frame", 0, false,
         "The input ended without {\"frame\":\"\"} before any frame: the stream is taken as ended there."},
        {"ended, then cut", 3, true, nullptr},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A frame count of -1, as for a live stream of unknown length.
        ImageDatasetLive dataset(-1);
        for (int i = 0; i < c.frames; ++i)
            ASSERT_TRUE(dataset.pushFrame(datasettest::record(dir.file("img" + std::to_string(i) + ".png")).dump()));
        // A record without calibration is refused, and in every case it comes after the accepted
        // ones.
        EXPECT_FALSE(dataset.pushFrame(R"({"uri":"no-calibration.png"})"));
        if (c.endText) {
            // The empty text ends the stream and is accepted.
            ASSERT_TRUE(dataset.pushFrame(""));
        }
        CapturedLog log;
        // endAtInputEnd returns true only when it logs the WARNING, that is when no empty text
        // came first.
        EXPECT_EQ(dataset.endAtInputEnd(), c.said != nullptr);
        EXPECT_FALSE(dataset.endAtInputEnd());  // said once
        // After the input's end the stream is closed, whether or not the empty text came.
        EXPECT_FALSE(dataset.isOpen());
        EXPECT_EQ(log.texts(fw::kWarning), c.said ? std::vector<std::string>{c.said} : std::vector<std::string>{});
        // Frames pushed before the end are still handed out; nextFrame then returns null.
        int taken = 0;
        while (dataset.nextFrame()) ++taken;
        EXPECT_EQ(taken, c.frames);
    }
}

// The calibration is cut to the image's aspect ratio, half the excess on each side, and then
// scaled to the image size. The parameters are width, height, fx, fy, cx, cy, then distortion
// terms. Third case: 4000 x 3000 fitted to 1500 x 1500 gives W' = 3000 and cx 2000 - 500 = 1500. A
// scale of 1500 / 3000 = 0.5 then halves fx, fy, cx and cy. A zero width leaves the camera
// unchanged.
TEST(FitCamera, CutToTheAspectRatioThenScaled) {
    struct Case {
        std::vector<double> in;
        int w, h;
        std::vector<double> out;
    };
    const std::vector<Case> cases = {
        // wider image: the height is cut (H' = 2250, cy - 375), no scaling
        {{4000, 3000, 3000, 3000, 2000, 1500}, 4000, 2250, {4000, 2250, 3000, 3000, 2000, 1125}},
        // same aspect, half the size: every focal and centre value halves
        {{4000, 3000, 3000, 3000, 2000, 1500}, 2000, 1500, {2000, 1500, 1500, 1500, 1000, 750}},
        // narrower image: W' = 3000, cx - 500, then scaled by 0.5
        {{4000, 3000, 3000, 3000, 2000, 1500}, 1500, 1500, {1500, 1500, 1500, 1500, 750, 750}},
        // odd cut: (W - W') / 2 truncates toward zero, distortion stays
        {{101, 100, 10, 10, 50, 50, 0.1, 0.2, 0.3, 0.4, 0.5}, 100, 100, {100, 100, 10, 10, 50, 50, 0.1, 0.2, 0.3, 0.4, 0.5}},
        // nothing to fit to
        {{100, 100, 10, 10, 50, 50}, 0, 10, {100, 100, 10, 10, 50, 50}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        // The parameters go through fromParameters and back; EXPECT_DOUBLE_EQ allows a difference
        // of a few units in the last place.
        const auto out = fitCameraToImage(fw::Intrinsics::fromParameters(c.in), c.w, c.h).parameters();
        ASSERT_EQ(out.size(), c.out.size());
        for (size_t i = 0; i < out.size(); ++i) EXPECT_DOUBLE_EQ(out[i], c.out[i]) << i;
    }
}

// The loader asks the budget for the file's size before reading it and for
// what decoding holds, read from the header, before decoding; a file too
// large to decode is refused from its size, unread, and an image whose size
// the header check refuses (beyond the pixel cap, a side too long or too
// short) or in a format whose header is not read with nothing more.
TEST(ImageDatasetLoader, ReservesFromTheHeaderBeforeAnythingIsDecoded) {
    TempDir dir;
    // Writes a square TIFF of the given side, samples per pixel and bits per sample; the write
    // must succeed.
    const auto tiff = [&](const std::string& name, uint32_t side, uint16_t samples, uint16_t bits, bool pixels) {
        const std::string path = dir.file(name);
        EXPECT_TRUE(testsupport::writeTiff(path, side, side, samples, bits, pixels));
        return path;
    };
    const std::string sparse = dir.file("sparse.jpg");
    std::ofstream(sparse) << "\xFF\xD8\xFF";
    // The file is extended to 2^31 = 2147483648 bytes, one past the 2147483647-byte bound, so it
    // is refused from its size with no reservation made.
    std::filesystem::resize_file(sparse, uintmax_t{1} << 31);
    const std::string jp2 = dir.file("frame.jp2");
    // OpenCV picks the encoder from the .jp2 extension, so this file is JPEG 2000, which the
    // loader refuses after reading its header.
    cv::imwrite(jp2, cv::Mat(64, 64, CV_8UC3, cv::Scalar(10, 20, 30)));
    const std::string tall = dir.file("tall.tif"), dot = dir.file("dot.png");
    // One pixel wide and 5,000,000 tall: within the pixel cap, but with a side beyond the limit.
    EXPECT_TRUE(testsupport::writeTiff(tall, 1, 5000000, 1, 8, true, 8192));
    // A 1 x 1 PNG, below the 64-pixel minimum side.
    cv::imwrite(dot, cv::Mat(1, 1, CV_8UC3, cv::Scalar(10, 20, 30)));
    struct Case {
        std::string path;
        bool decoded;
        std::string refusal;  // after "Failed to decode <path>: "
        size_t reservations;  // 2: the file's size, then what decoding holds
    };
    // The 15000-pixel squares hold 225,000,000 pixels, above the 120,000,000 cap whatever their
    // samples and bits. Every refusal made after the header is read still makes the second
    // reservation, of zero bytes; only the oversized file makes none.
    const std::vector<Case> cases = {
        {tiff("deep.tif", 64, 3, 16, true), true, "", 2},
        {tiff("grey.tif", 64, 1, 8, true), true, "", 2},
        {tiff("huge-grey.tif", 15000, 1, 8, false), false, "15000 x 15000 pixels, above the cap of 120000000 pixels",
         2},
        {tiff("huge-rgba.tif", 15000, 4, 16, false), false, "15000 x 15000 pixels, above the cap of 120000000 pixels",
         2},
        {sparse, false, "the file is 2147483648 bytes, above the bound of 2147483647 bytes", 0},
        {jp2, false, "JPEG 2000 images are not read: the loader reads JPEG, PNG, TIFF, BMP, PNM and WebP", 2},
        {tall, false, "the image is 1 x 5000000 pixels: a side of 32767 pixels or more cannot be processed", 2},
        {dot, false, "the image is 1 x 1 pixels: a side below 64 pixels cannot be processed", 2},
    };
    json records = json::array();
    // Each record claims a 64 x 64 calibration, whatever the file holds.
    for (const Case& c : cases) records.push_back(datasettest::record(c.path, 64, 64));
    ImageDataset dataset(dir.write("frames.json", records.dump()));
    const auto frames = dataset.frames();
    ASSERT_EQ(frames.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.path);
        std::vector<int64_t> reserved;
        CapturedLog log;
        // The callback records each request and always grants it, so nothing here is held back.
        loadFrameImage(frames[i], [&](int64_t bytes) {
            reserved.push_back(bytes);
            return true;
        });
        ASSERT_EQ(reserved.size(), c.reservations);
        std::string bytes;
        if (c.reservations > 0) {
            ASSERT_TRUE(readRegularFile(c.path, bytes));
            // The first request is the whole file's size, checked against the file read back
            // separately.
            EXPECT_EQ(reserved[0], static_cast<int64_t>(bytes.size()));
            const ImageHeader header = readImageHeader(bytes);
            // The second request is the header's decoding size for an image that decodes, and zero
            // for one refused after its header.
            EXPECT_EQ(reserved[1], c.decoded ? header.decodingBytes() : 0);
        }
        // A refused frame has no pixels.
        EXPECT_EQ(cv::Mat(frames[i]->getImage(0, 0)).empty(), !c.decoded);
        if (c.decoded) {
            EXPECT_EQ(frames[i]->imageRefusal(), "");
        } else {
            EXPECT_EQ(frames[i]->imageRefusal(), "Failed to decode " + c.path + ": " + c.refusal);
            // Exactly one ERROR, equal to the refusal text.
            EXPECT_EQ(log.texts(fw::kError), std::vector<std::string>{frames[i]->imageRefusal()});
        }
    }
}
