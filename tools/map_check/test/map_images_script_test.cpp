// scripts/map_images.sh with a stand-in zel_mapper that keeps its task and
// its standard input: the records it builds from image_meta's lines, live
// and as a dataset file, the calibration added only where none was read,
// and the arguments it refuses, a principal point beyond an image among them.
#include "testsupport/files.h"
#include "testsupport/program_paths.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sys/stat.h>

using nlohmann::json;
using testsupport::readFile;
using testsupport::runProcess;
namespace fs = std::filesystem;

namespace {

// Decodes base64 text by shifting each character's 6-bit index into value and emitting a byte
// whenever 8 or more bits are pending. The first character outside the standard alphabet ends
// decoding, so '=' padding or a trailing newline stops it. For example, four characters give 24
// bits and three bytes, while two characters give 12 bits, one byte and 4 leftover bits that are
// dropped.
std::string base64Decode(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    int bits = 0;
    uint32_t value = 0;
    for (char c : text) {
        const size_t i = alphabet.find(c);
        if (i == std::string::npos) break;
        // Pending bits never exceed 13 (at most 7 left over plus 6 new), so keeping the low 24
        // bits loses nothing and keeps the shift from overflowing.
        value = ((value << 6) | uint32_t(i)) & 0xFFFFFFu;
        bits += 6;
        if (bits >= 8) {
            // After the subtraction, bits counts the leftover low bits, so the byte is the 8 bits
            // just above them.
            bits -= 8;
            out.push_back(char((value >> bits) & 0xff));
        }
    }
    return out;
}

class MapImagesScript : public ::testing::Test {
protected:
    void SetUp() override {
        // exiftool is needed both to tag b below and to read image sizes in the principal point
        // test.
        ASSERT_STRNE(testsupport::kExiftoolPath, "") << "exiftool is needed (scripts/setup.sh installs it)";
        images = dir.file("images");
        fs::create_directories(images);
        // Three frames in name order: b has a calibration of its own (DJI's
        // dewarp data), a and c have none; notes.txt is no image.
        cv::Mat pixels(48, 64, CV_8UC3);
        // The images are 48 rows by 64 columns, which is the width 64 and height 48 that
        // expectRecords wants; cx 32 and cy 24 are their centre.
        cv::randu(pixels, 0, 255);
        // The three extensions, in two letter cases, are all expected to be taken as images.
        for (const char* name : {"a_0001.jpg", "b_0002.JPG", "c_0003.jpeg"})
            ASSERT_TRUE(cv::imwrite((images / name).string(), pixels));
        // A non-image in the folder must not become a record, since expectRecords requires exactly
        // three.
        dir.write("images/notes.txt", "not an image");
        // This XMP gives b a calibration of its own; expectRecords checks that its fx of 500
        // survives instead of the command line's 2310.
        const std::string xmp = dir.write(
            "dewarp.xmp",
            "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
            " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
            "  <rdf:Description rdf:about=\"DJI Meta Data\" xmlns:drone-dji=\"http://www.dji.com/drone-dji/1.0/\"\n"
            "    drone-dji:DewarpData=\"2024-12-01;500.00,500.00,1.00,-2.00,0.0,0.0,0.0,0.0,0.0\"/>\n"
            " </rdf:RDF>\n</x:xmpmeta>\n<?xpacket end=\"w\"?>");
        // -overwrite_original keeps exiftool from leaving a backup copy of b in the images folder,
        // where it would sit beside the three images.
        const auto tagged = runProcess({testsupport::kExiftoolPath, "-q", "-overwrite_original", "-Make=DJI",
                                        "-xmp<=" + xmp, (images / "b_0002.JPG").string()});
        ASSERT_EQ(tagged.exitCode, 0) << tagged.err;

        // The stand-in: keeps its arguments and input, reports the given state.
        mapper = dir.write("zel_mapper",
                           "#!/bin/sh\n"
                           "printf '%s\\n' \"$@\" > \"$KEEP/args.txt\"\n"
                           "cat > \"$KEEP/stdin.txt\"\n"
                           "echo '{\"output\":[],\"progress\":{\"total\":-1.0},\"state\":100}' >&2\n"
                           "echo \"{\\\"output\\\":[],\\\"progress\\\":{\\\"total\\\":1.0},\\\"state\\\":$STATE}\" >&2\n");
        fs::permissions(mapper, fs::perms::owner_all);
    }

    testsupport::ProcessResult run(const std::vector<std::string>& args, const std::string& state = "12",
                                   const std::string& workingDirectory = "") {
        std::vector<std::string> argv{"/usr/bin/env",
                                      "ZEL_MAPPER=" + mapper,
                                      std::string("IMAGE_META=") + testsupport::kImageMetaPath,
                                      "KEEP=" + dir.path(),
                                      "STATE=" + state,
                                      "bash",
                                      testsupport::kMapImagesScriptPath};
        argv.insert(argv.end(), args.begin(), args.end());
        // The 120 s limit bounds a hung script; an empty workingDirectory leaves the child in the
        // test's own directory.
        return runProcess(argv, "", 120.0, workingDirectory);
    }

    // The task zel_mapper was given.
    json task() const {
        const std::string args = readFile(dir.file("args.txt"));
        const std::vector<std::string> lines = testsupport::splitLines(args);
        EXPECT_EQ(lines.size(), 2u) << args;
        // Any other shape returns a null json, so the caller's checks on its fields fail instead
        // of indexing missing lines.
        if (lines.size() != 2 || lines[0] != "--task") return json();
        return json::parse(base64Decode(lines[1]));
    }

    // Three records in name order, with the calibration of the command line
    // (--fx 2310 --cx 32 --cy 24, the size read from the image) where none
    // was read.
    void expectRecords(const std::vector<json>& records) const {
        ASSERT_EQ(records.size(), 3u);
        const char* names[] = {"a_0001.jpg", "b_0002.JPG", "c_0003.jpeg"};
        for (size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(names[i]);
            // The uri is the canonical path, so the script resolves the images folder before
            // writing records.
            EXPECT_EQ(records[i]["uri"], (fs::canonical(images) / names[i]).string());
            EXPECT_TRUE(records[i].contains("timestamp"));
            const json& c = records[i]["calibration"];
            // Index 1 is b_0002.JPG, the only image with a calibration read from the file.
            if (i == 1) {
                EXPECT_EQ(c["fx"], 500.0) << "its own calibration is kept";
                continue;
            }
            // With no --fy given, fy takes fx's 2310, all distortion terms are 0, and width and
            // height come from the image itself.
            EXPECT_EQ(c, json::parse(R"({"width":64,"height":48,"fx":2310,"fy":2310,"cx":32,"cy":24,
                                         "k1":0,"k2":0,"k3":0,"p1":0,"p2":0})"));
        }
    }

    testsupport::TempDir dir{"map-images"};
    fs::path images;
    std::string mapper;
};

TEST_F(MapImagesScript, LiveRecordsOnStandardInput) {
    const auto r = run({images.string(), dir.file("home"), "--fx", "2310", "--cx", "32", "--cy", "24"});
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    std::vector<json> records;
    for (const std::string& line : testsupport::splitLines(readFile(dir.file("stdin.txt"))))
        records.push_back(json::parse(json::parse(line)["frame"].get<std::string>()));
    expectRecords(records);
    const json t = task();
    EXPECT_EQ(t["home"], fs::canonical(dir.file("home")).string());
    EXPECT_EQ(t["dataset"], json::parse(R"({"live":true,"form":"zel_frame"})"));
    EXPECT_EQ(t["locate"]["method"], "legacy_sfm");
    EXPECT_EQ(t["dense"]["method"], "legacy_pf");
    EXPECT_NE(r.out.find("zel_mapper: state   12  progress  100 %"), std::string::npos) << r.out;
    const std::string home = fs::canonical(dir.file("home")).string();
    for (const std::string& where : {home + "/dom", home + "/dsm", home + "/dense/tileset.json"})
        EXPECT_NE(r.out.find(where), std::string::npos) << where << " in " << r.out;
}

TEST_F(MapImagesScript, DatasetFileWithFile) {
    // The options come in a different order than in the live test, and the run still yields the
    // same records.
    const auto r = run({images.string(), dir.file("home"), "--file", "--cx", "32", "--cy", "24", "--fx", "2310"});
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    const std::string file = fs::canonical(dir.file("home")).string() + "/frames.json";
    const json records = json::parse(readFile(file));
    ASSERT_TRUE(records.is_array());
    expectRecords(records.get<std::vector<json>>());
    EXPECT_EQ(task()["dataset"], (json{{"live", false}, {"form", "zel_frame"}, {"uri", file}}));
    // A file job gets its records from frames.json, so nothing is sent on standard input.
    EXPECT_EQ(readFile(dir.file("stdin.txt")), "");
}

// A folder and a home named as options are taken as names.
TEST_F(MapImagesScript, NamesStartingWithADash) {
    fs::copy(images, dir.file("-imgs"));
    // Running in dir.path() makes the relative names "-imgs" and "-home" resolve there, with the
    // home created beside the copied folder.
    const auto r = run({"-imgs", "-home", "--fx", "2310", "--cx", "32", "--cy", "24"}, "12", dir.path());
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    EXPECT_EQ(task()["home"], fs::canonical(dir.file("-home")).string());
    EXPECT_EQ(testsupport::splitLines(readFile(dir.file("stdin.txt"))).size(), 3u);
}

// Names that the script would take but cannot map are refused before
// anything runs (image_meta, exiftool, zel_mapper), within seconds, the name
// shown quoted, HOME left as it was found.
TEST_F(MapImagesScript, NamesThatCannotBeMappedAreRefusedBeforeAnyRun) {
    struct Case {
        std::string what;
        std::string name;  // in the images' folder
        std::function<void(const fs::path&)> make;
        std::string said;  // in the refusal, after the folder
    };
    // Copies a real JPEG under an odd name, so only the name can be the cause of the refusal.
    const auto copyA = [this](const fs::path& p) { fs::copy_file(images / "a_0001.jpg", p); };
    const std::vector<Case> cases = {
        {"a link to /dev/zero", "x.jpg", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
         "/x.jpg is a device, through a link, not a regular file"},
        {"a FIFO", "f.jpg", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
         "/f.jpg is a FIFO, not a regular file"},
        {"a folder", "a.jpg", [](const fs::path& p) { fs::create_directory(p); }, "/a.jpg is a folder, not a regular file"},
        {"a link to nothing", "gone.jpg", [](const fs::path& p) { fs::create_symlink("/nonexistent/gone.jpg", p); },
         "/gone.jpg is a link to nothing, not a regular file"},
        {"a newline", "d\n0004.jpg", copyA, "/d\\n0004.jpg' holds a newline; rename it"},
        {"invalid UTF-8", "e\xff" "0005.jpg", copyA, "/e\\3770005.jpg' is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = dir.file("odd");
        // Each case starts from a fresh copy of the images, holding exactly one odd entry.
        fs::remove_all(folder);
        fs::copy(images, folder);
        c.make(folder / c.name);
        // A home that holds a file already.
        const fs::path home = dir.file("kept-home");
        fs::remove_all(home);
        fs::create_directories(home);
        // This file must be the only entry left in the home afterwards, showing the refusal left
        // the home as it was found.
        std::ofstream(home / "notes.txt") << "mine";
        const auto r = run({folder.string(), home.string(), "--fx", "2310", "--cx", "32", "--cy", "24"});
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        // In the refusal, a newline is shown as \n and the 0xff byte as the octal escape \377,
        // with the name quoted.
        const std::string shown = fs::canonical(folder).string() + c.said;
        EXPECT_NE(r.err.find("map_images: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(shown), std::string::npos) << shown << " in " << r.err;
        // A refusal is a single line on standard error, with nothing from exiftool in it.
        EXPECT_EQ(testsupport::splitLines(r.err).size(), 1u) << r.err;
        EXPECT_EQ(r.err.find("exiftool"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir.file("args.txt"))) << "zel_mapper ran";
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(home)) left.push_back(entry.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});
    }
    // A home whose name the task cannot carry is not made.
    const std::string home = dir.file("home\xff");
    const auto r = run({images.string(), home, "--fx", "2310", "--cx", "32", "--cy", "24"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("map_images: the home "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\\377' is not valid UTF-8"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(home));
    EXPECT_FALSE(fs::exists(dir.file("args.txt"))) << "zel_mapper ran";
}

TEST_F(MapImagesScript, ARunThatIsNotDoneFails) {
    const auto r = run({images.string(), dir.file("home"), "--fx", "2310", "--cx", "32", "--cy", "24"}, "-14");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("zel_mapper ended in state -14"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("maps (EPSG:3857"), std::string::npos) << r.out;
}

// Usage errors exit with 2, unlike the exit code 1 of refusals of names and unfinished runs. The
// cases cover missing arguments or values, non-numbers, zero or negative values, focal lengths of
// 2e7 or 10000000.5, values that underflow or overflow a double, negative principal points, a
// trailing --live, and a missing or empty folder.
TEST_F(MapImagesScript, BadArgumentsAreRefusedBeforeAnyRun) {
    const std::string home = dir.file("home");
    const std::string empty = dir.file("empty");
    fs::create_directories(empty);
    const std::vector<std::vector<std::string>> cases = {
        {},
        {images.string()},
        {images.string(), home},
        {images.string(), home, "--fx", "2310", "--cx", "32"},
        {images.string(), home, "--fx", "2310", "--cx", "32", "--cy"},
        {images.string(), home, "--fx", "abc", "--cx", "32", "--cy", "24"},
        {images.string(), home, "--fx", "1e", "--cx", "32", "--cy", "24"},
        {images.string(), home, "--fx", "0", "--cx", "32", "--cy", "24"},
        {images.string(), home, "--fx", "-5", "--cx", "32", "--cy", "24"},
        {images.string(), home, "--fx", "2310", "--fy", "0", "--cx", "32", "--cy", "24"},
        {images.string(), home, "--fx", "2e7", "--cx", "32", "--cy", "24"},
        {images.string(), home, "--fx", "2310", "--fy", "2e7", "--cx", "32", "--cy", "24"},
        {images.string(), home, "--fx", "10000000.5", "--cx", "32", "--cy", "24"},
        {images.string(), home, "--fx", "1e-400", "--cx", "32", "--cy", "24"},
        {images.string(), home, "--fx", "1e400", "--cx", "32", "--cy", "24"},
        {images.string(), home, "--fx", "2310", "--cx", "-1e308", "--cy", "24"},
        {images.string(), home, "--fx", "2310", "--cx", "-0.5", "--cy", "24"},
        {images.string(), home, "--fx", "2310", "--cx", "32", "--cy", "1e400"},
        {images.string(), home, "--fx", "2310", "--cx", "32", "--cy", "-1"},
        {images.string(), home, "--fx", "2310", "--cx", "32", "--cy", "24", "--live"},
        {dir.file("missing"), home, "--fx", "2310", "--cx", "32", "--cy", "24"},
        {empty, home, "--fx", "2310", "--cx", "32", "--cy", "24"},
    };
    for (const auto& args : cases) {
        std::string text;
        // Joins the arguments with spaces so that a failure names the case.
        for (const auto& a : args) text += " " + a;
        SCOPED_TRACE(text);
        const auto r = run(args);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find("usage: "), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir.file("args.txt"))) << "zel_mapper ran";
    }
}

// A principal point beyond an image (64 x 48 pixels here, as exiftool reads
// them) is refused with that image named, before image_meta or zel_mapper run.
TEST_F(MapImagesScript, PrincipalPointBeyondAnImageIsRefused) {
    // With -n -T, exiftool prints the numeric width and height separated by a tab.
    const auto sizes = runProcess({testsupport::kExiftoolPath, "-n", "-T", "-ImageWidth", "-ImageHeight",
                                   (images / "a_0001.jpg").string()});
    ASSERT_EQ(sizes.out, "64\t48\n");
    // A larger image first in name order: the point must lie within every image.
    cv::Mat large(96, 128, CV_8UC3, cv::Scalar(1, 2, 3));
    ASSERT_TRUE(cv::imwrite((images / "0_large.jpg").string(), large));
    struct Case {
        std::string cx, cy;
        std::string named;  // the image refused; "" where the run goes on
    };
    // cx 65 and cy 48.5 exceed only the 64 x 48 images, so a_0001, the first of those, is named.
    // 5000 and 1e5 exceed even the first image, so 0_large is named. The edges (64, 48) and (0, 0)
    // are accepted, so the bounds are inclusive.
    const std::vector<Case> cases = {
        {"65", "24", "a_0001.jpg"},    {"32", "48.5", "a_0001.jpg"}, {"5000", "24", "0_large.jpg"},
        {"32", "1e5", "0_large.jpg"}, {"64", "48", ""},             {"0", "0", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("--cx " + c.cx + " --cy " + c.cy);
        // Accepted cases leave an args.txt behind, so each case first removes it before checking
        // whether zel_mapper ran.
        fs::remove(dir.file("args.txt"));
        // Each case gets its own home, so the check that the home was not made cannot see an
        // earlier case's home.
        const std::string home = dir.file("home_" + c.cx + "_" + c.cy);
        const auto r = run({images.string(), home, "--fx", "2310", "--cx", c.cx, "--cy", c.cy});
        if (c.named.empty()) {
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_TRUE(fs::exists(dir.file("args.txt")));
            continue;
        }
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find("usage: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find((fs::canonical(images) / c.named).string()), std::string::npos) << r.err;
        // Only the first image that breaks the bound is named, so none of the others may appear in
        // the error.
        for (const std::string other : {"0_large.jpg", "a_0001.jpg", "b_0002.JPG", "c_0003.jpeg"}) {
            if (other == c.named) continue;
            EXPECT_EQ(r.err.find(other), std::string::npos) << r.err;
        }
        EXPECT_FALSE(fs::exists(dir.file("args.txt"))) << "zel_mapper ran";
        EXPECT_FALSE(fs::exists(home)) << "the home was made";
    }
}

}  // namespace
