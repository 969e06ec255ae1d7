// The job's word against the built zel_mapper (with the stand-in back end),
// for the inputs of a careless host that need no survey: images whose header
// claims too many pixels, cut JPEGs, a real DJI photograph, live records the
// parser refuses, a closed or abandoned standard error, two jobs in one
// home, a rerun in a used home, tiling locations that would mix runs and an
// output folder that cannot be made.
// Each row gives the last status line's state, the ERROR texts or -9 lines
// and what the home holds afterwards.
#include "frame_records.h"
#include "testsupport/files.h"
#include "testsupport/mapper_run.h"
#include "testsupport/program_paths.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

using nlohmann::json;
using testsupport::base64Encode;
using testsupport::readFile;
using testsupport::runProcess;
namespace fs = std::filesystem;

namespace {

// Runs the mapper program with its test back end against careless or hostile host inputs and
// checks, row by row, the state of the last status line, the logged error texts or -9 lines and,
// in some rows, what the home folder holds afterwards. Each Row pairs an id and a description with
// a check lambda. rows() builds the table once as a function-local static, and
// INSTANTIATE_TEST_SUITE_P makes one parameterised test per index, named by the row's id. Helpers
// build the task text, file and live datasets, and a JPEG with a forged frame size. runIn runs one
// job and expects a clean exit with no sanitizer report.
const std::string kProgram = testsupport::kZelMapperTestBackEndPath;
// Folder of sample flight data under the shared data directory; rows that need its photograph skip
// when the file is absent.
const fs::path kFlight = fs::path(ZEL_SHARED_DATA_DIR) / "brighton-beach";

using mappertest::frameLine;
using mappertest::frameRecord;

// The task's JSON text; taskText is its base64, as the command line takes it.
std::string taskJson(const std::string& home, const json& dataset, const json& extra = json::object()) {
    // home and dataset are set first and extra is applied as a JSON merge patch, so extra can add
    // sections such as "dom" tiling, or replace home or dataset; a null value in extra would
    // delete that key.
    json task = {{"home", home}, {"dataset", dataset}};
    task.merge_patch(extra);
    return task.dump();
}

// Same task, base64-encoded, for rows that launch the program themselves with --task instead of
// going through runMapper.
std::string taskText(const std::string& home, const json& dataset, const json& extra = json::object()) {
    return base64Encode(taskJson(home, dataset, extra));
}

// Frames of a live dataset arrive as lines on standard input; every live row ends its input with
// the empty frame line {"frame":""}.
json liveDataset() { return {{"live", true}, {"form", "zel_frame"}}; }

// A file dataset of the frames; frame 0's image is replaced by the given file.
json fileDataset(const testsupport::TempDir& dir, const std::string& firstImage = "") {
    // Six records, each from frameRecord(dir, i), so every image lies in the row's own TempDir.
    json records = json::array();
    for (int i = 0; i < 6; ++i) records.push_back(frameRecord(dir, i));
    // An empty firstImage keeps frame 0's own uri.
    if (!firstImage.empty()) records[0]["uri"] = firstImage;
    // The records are written to frames.json in dir, and the dataset's uri is the path that write
    // returns.
    return {{"form", "zel_frame"}, {"uri", dir.write("frames.json", records.dump())}};
}

// A small JPEG whose main frame header claims width x height; its EXIF-like
// APP1 segment carries a thumbnail whose own header is small.
std::string jpegClaiming(int width, int height) {
    std::vector<unsigned char> main, thumb;
    // The real pixel data is only 96 x 72, so the file stays small whatever size its header is
    // made to claim.
    cv::imencode(".jpg", cv::Mat(72, 96, CV_8UC3, cv::Scalar(40, 90, 140)), main);
    cv::imencode(".jpg", cv::Mat(12, 16, CV_8UC3, cv::Scalar(10, 20, 30)), thumb);
    std::string bytes(main.begin(), main.end());
    // Scanning starts at byte 2, past the start-of-image marker, and stops at the first SOF0
    // marker (0xFF 0xC0). The test i + 9 < size keeps bytes i+5 to i+8 inside the buffer.
    for (size_t i = 2; i + 9 < bytes.size(); ++i) {
        if (static_cast<unsigned char>(bytes[i]) == 0xFF && static_cast<unsigned char>(bytes[i + 1]) == 0xC0) {
            // After the marker, SOF0 holds a two-byte length, a precision byte, then height and
            // width, each big-endian; 30000 = 0x7530 is written as 0x75 then 0x30. The break
            // leaves any later marker alone.
            bytes[i + 5] = char(height >> 8), bytes[i + 6] = char(height & 0xFF);
            bytes[i + 7] = char(width >> 8), bytes[i + 8] = char(width & 0xFF);
            break;
        }
    }
    // "Exif" and two zero bytes, followed directly by the whole thumbnail JPEG, which carries its
    // own 16 x 12 SOF0 header.
    std::string app1 = "Exif";
    app1.append(2, '\0');
    app1.append(thumb.begin(), thumb.end());
    // A JPEG segment length counts its own two length bytes but not the two-byte marker, hence
    // size + 2.
    const size_t length = app1.size() + 2;
    const std::string segment = std::string("\xFF\xE1", 2) + char(length >> 8) + char(length & 0xFF) + app1;
    // APP1 goes right after the start-of-image marker, so the thumbnail's 16 x 12 header comes
    // before the main header in the byte stream. A reader that takes the first SOF it meets would
    // see the small size.
    return bytes.substr(0, 2) + segment + bytes.substr(2);
}

std::string djiPath() { return (kFlight / "DJI_0018.JPG").string(); }

// image_meta's line for the DJI photograph, with the 4:3 calibration of its sensor.
std::string djiLine() {
    const std::string path = djiPath();
    // image_meta gets the base64 path as its argument and only the first 102400 bytes (100 KiB) of
    // the file on standard input.
    const auto r = runProcess({testsupport::kImageMetaPath, base64Encode(path)}, readFile(path).substr(0, 102400));
    // Parsing without exceptions gives a discarded value on bad output; that fails is_object and
    // returns "", which callers reject with ASSERT_FALSE(line.empty()).
    json line = json::parse(r.out, nullptr, false);
    if (!line.is_object() || !line.contains("frame")) return "";
    // The "frame" field is itself a JSON string holding the record, so it is parsed a second time.
    json record = json::parse(line["frame"].get<std::string>(), nullptr, false);
    // A 4000 x 3000 calibration with the principal point at its centre (2000, 1500) and equal
    // focal lengths of 2310 pixels.
    record["calibration"] = {{"width", 4000}, {"height", 3000}, {"fx", 2310}, {"fy", 2310}, {"cx", 2000}, {"cy", 1500}};
    return frameLine(record);
}

// A parsed mapper run together with the home folder it ran in.
struct Outcome : testsupport::MapperRun {
    std::string home;
    // Exact match against a whole text line; a line that merely contains the text does not count.
    bool logged(const std::string& text) const {
        return std::find(lines.text.begin(), lines.text.end(), text) != lines.text.end();
    }
    // Messages of the errors with code -9, in the order they were logged.
    std::vector<std::string> minus9() const {
        std::vector<std::string> out;
        for (const auto& e : lines.errors)
            if (e["code"] == -9) out.push_back(e["message"]);
        return out;
    }
};

Outcome runIn(const testsupport::TempDir& dir, const json& dataset, const std::string& input,
              const json& extra = json::object()) {
    // Aggregate initialisation: the MapperRun base comes from runMapper with a 300 s limit, then
    // home. The task is passed as plain JSON text, not taskText's base64.
    Outcome o{testsupport::runMapper(kProgram, taskJson(dir.path(), dataset, extra), input, 300.0), dir.path()};
    // EXPECT rather than ASSERT, so a bad exit still lets the row's own checks report; the
    // messages carry the first 3000 characters of standard error.
    EXPECT_FALSE(o.process.timedOut);
    EXPECT_EQ(o.process.exitCode, 0) << o.process.err.substr(0, 3000);
    EXPECT_EQ(o.process.err.find("Sanitizer"), std::string::npos) << o.process.err.substr(0, 3000);
    // "runtime error:" is the prefix of UndefinedBehaviorSanitizer reports, which need not contain
    // "Sanitizer".
    EXPECT_EQ(o.process.err.find("runtime error:"), std::string::npos) << o.process.err.substr(0, 3000);
    return o;
}

// Peak resident memory in KiB of the command, through GNU time.
long peakKiB(const std::vector<std::string>& argv, const std::string& input, const std::string& home) {
    // GNU time's %M is the maximum resident set size in KiB. -o writes it to peak.txt in the home,
    // so it does not mix with the program's own standard error.
    std::vector<std::string> timed{"/usr/bin/time", "-f", "peak_kib=%M", "-o", home + "/peak.txt"};
    timed.insert(timed.end(), argv.begin(), argv.end());
    // The run's result is not used; only the file that time wrote is read.
    runProcess(timed, input, 300.0);
    const std::string text = readFile(home + "/peak.txt");
    const size_t at = text.find("peak_kib=");
    // The number starts 9 characters after the "peak_kib=" prefix. A missing marker gives -1,
    // which the caller's EXPECT_GT(kib, 0) reports.
    return at == std::string::npos ? -1 : std::stol(text.substr(at + 9));
}

struct Row {
    std::string id;
    std::string name;
    // Receives the fresh TempDir that the test body makes for this row.
    std::function<void(const testsupport::TempDir&)> check;
};

const std::vector<Row>& rows() {
    // Built on the first call only; rows() is called both when the suite is instantiated, for the
    // count and the names, and inside each test.
    static const std::vector<Row> table = {
        {"PixelCap", "an image whose header claims 30000 x 30000 pixels is refused before decoding",
         [](const testsupport::TempDir& dir) {
             // 30000 x 30000 = 900,000,000 pixels, above the cap of 120,000,000 named in the
             // expected message.
             const std::string bomb = dir.write("bomb.jpg", jpegClaiming(30000, 30000));
             const json dataset = fileDataset(dir, bomb);
             const Outcome o = runIn(dir, dataset, "");
             // The row expects state 12 even though frame 0's image is refused.
             EXPECT_EQ(o.lastState(), 12) << o.process.err.substr(0, 3000);
             EXPECT_TRUE(o.logged("Failed to decode " + bomb + ": 30000 x 30000 pixels, above the cap of 120000000 pixels"))
                 << o.process.err.substr(0, 3000);
             // A second home for the measured run, so its lock, products and peak.txt do not meet
             // the first run's.
             testsupport::TempDir again("zel-word-peak");
             const long kib = peakKiB({kProgram, "--task", taskText(again.path(), fileDataset(again, bomb))}, "",
                                      again.path());
             std::cout << "peak resident memory of the 30000 x 30000 case: " << kib / 1024 << " MiB" << std::endl;
             EXPECT_GT(kib, 0);
             // The bound is 1536 MiB = 1,572,864 KiB. A full decode at three bytes a pixel would
             // need about 2.7 GB (900,000,000 x 3), so the run must stay under the bound without
             // decoding.
             EXPECT_LT(kib, 1536L * 1024);
         }},
        {"ThumbnailHeader", "a header of 16 x 12 in the EXIF segment does not hide the main image's size",
         [](const testsupport::TempDir& dir) {
             // Here the main header is truthful at 96 x 72, and only the thumbnail's earlier
             // header says 16 x 12.
             const std::string image = dir.write("small.jpg", jpegClaiming(96, 72));
             const Outcome o = runIn(dir, fileDataset(dir, image), "");
             EXPECT_EQ(o.lastState(), 12);
             // No decode failure at all: the size that counts is the main frame's, which is within
             // the cap.
             EXPECT_FALSE(o.loggedStart("Failed to decode ")) << o.process.err.substr(0, 3000);
         }},
        {"DjiAccepted", "a real DJI photograph with a 4000 x 3000 calibration and its trailing preview is accepted",
         [](const testsupport::TempDir& dir) {
             if (!fs::exists(djiPath())) GTEST_SKIP() << "no flight at " << kFlight;
             const std::string line = djiLine();
             ASSERT_FALSE(line.empty());
             // The adjacent literals join the empty frame line with "\n", so the input is the
             // photograph's line followed by the line that ends the input.
             const Outcome o = runIn(dir, liveDataset(), line + R"({"frame":""})" "\n");
             EXPECT_EQ(o.lastState(), 12) << o.process.err.substr(0, 3000);
             EXPECT_FALSE(o.loggedStart("Failed to decode ")) << o.process.err.substr(0, 3000);
             // The record with the added calibration is not refused by the parser.
             EXPECT_TRUE(o.minus9().empty());
         }},
        {"DjiCut", "a DJI photograph cut at 55 % is refused",
         [](const testsupport::TempDir& dir) {
             if (!fs::exists(djiPath())) GTEST_SKIP() << "no flight at " << kFlight;
             const std::string bytes = readFile(djiPath());
             // Integer arithmetic keeps the first 55 %: for example 10,000,000 bytes keep
             // 5,500,000.
             const std::string cut = dir.write("cut.jpg", bytes.substr(0, bytes.size() * 55 / 100));
             const std::string line = djiLine();
             ASSERT_FALSE(line.empty());
             // Outer line, then the record inside its "frame" string.
             json record = json::parse(json::parse(line)["frame"].get<std::string>());
             record["uri"] = cut;
             const Outcome o = runIn(dir, liveDataset(), frameLine(record) + R"({"frame":""})" "\n");
             // Since this is the only frame and it fails to decode, nothing loads, and the row
             // expects -14 together with the "No frame could be loaded" line.
             EXPECT_EQ(o.lastState(), -14) << o.process.err.substr(0, 3000);
             EXPECT_TRUE(o.logged("Failed to decode " + cut + ": the image data ends before its last scan"))
                 << o.process.err.substr(0, 3000);
             EXPECT_TRUE(o.logged("No frame could be loaded or located."));
         }},
        {"LiveRefusals", "live records the parser refuses get their -9 lines",
         [](const testsupport::TempDir& dir) {
             // image_meta's line for a photograph without metadata has no calibration.
             const std::string plain = dir.file("plain.jpg");
             // Written by OpenCV with no metadata segment, so image_meta can give the frame no
             // calibration.
             cv::imwrite(plain, cv::Mat(48, 64, CV_8UC3, cv::Scalar(1, 2, 3)));
             // Unlike djiLine, the whole file goes to standard input here.
             const auto meta = runProcess({testsupport::kImageMetaPath, base64Encode(plain)}, readFile(plain));
             ASSERT_EQ(meta.exitCode, 0) << meta.err;
             std::string noMetadata = testsupport::splitLines(meta.out).at(0);
             // Four refusals in turn: no calibration, an empty object (no uri), an array instead
             // of an object, and a calibration that has only a width.
             const std::vector<std::string> lines = {noMetadata, R"({"frame":"{}"})", R"({"frame":"[1,2,3]"})",
                                                     R"({"frame":"{\"uri\":\"x.jpg\",\"calibration\":{\"width\":4000}}"})"};
             std::string input;
             for (const auto& l : lines) input += l + "\n";
             const Outcome o = runIn(dir, liveDataset(), input + R"({"frame":""})" "\n");
             // The echoed command is cut to its first 200 characters, with "..." added only when
             // the line is longer.
             const std::vector<std::string> expected = {
                 "Exception for command: " + noMetadata.substr(0, 200) + (noMetadata.size() > 200 ? "..." : "") +
                     " (Failed to load camera calibration: calibration is missing)",
                 "Exception for command: " + lines[1] + " (Failed to load frame: uri is missing)",
                 "Exception for command: " + lines[2] + " (Failed to load frame: the record is not an object)",
                 "Exception for command: " + lines[3] + " (Failed to load camera calibration: height is missing)"};
             // Vector equality, so both the number and the order of the -9 lines must match the
             // input order.
             EXPECT_EQ(o.minus9(), expected) << o.process.err.substr(0, 3000);
             // The same reasons also appear as plain text lines.
             EXPECT_TRUE(o.logged("Failed to load camera calibration: calibration is missing"));
             EXPECT_TRUE(o.logged("Failed to load frame: uri is missing"));
             // No frame loads, so the job ends in state -14.
             EXPECT_EQ(o.lastState(), -14);
         }},
        {"BelowZeroOncePerJob", "deviations below 0 on every frame are named once for each key, then counted",
         [](const testsupport::TempDir& dir) {
             std::string frames;
             // All eight frames carry the same four negative deviations, so each key is below 0 on
             // 8 frames.
             for (int i = 0; i < 8; ++i) {
                 json record = frameRecord(dir, i);
                 record["attitude_std"] = {{"pitch", -1.0}, {"yaw", -1.0}, {"roll", -1.0}};
                 // Only latitude is set to -1; the other rtk_std fields stay as frameRecord made
                 // them.
                 record["rtk_std"]["latitude"] = -1.0;
                 frames += frameLine(record);
             }
             const Outcome o = runIn(dir, liveDataset(),
                                     frames + R"({"frame":""})"
                                              "\n");
             EXPECT_EQ(o.lastState(), 12) << o.head();
             // Every text line mentioning "below 0", in logged order.
             std::vector<std::string> said;
             for (const std::string& line : o.lines.text)
                 if (line.find("below 0") != std::string::npos) said.push_back(line);
             const std::string later = "; later frames with one below 0 are counted at the end of the job.";
             // Frame 0 names each key once (rtk latitude, then pitch, yaw, roll); frames 1 to 7
             // add no line of their own. The end-of-job counts follow in key order: attitude
             // pitch, roll, yaw, then rtk latitude.
             const std::vector<std::string> expected = {
                 "Frame 0: its \"rtk_std\" latitude of -1 is below 0: its position's deviations are taken as 5, 5 "
                 "and 10 m, as if none were given" +
                     later,
                 "Frame 0: its \"attitude_std\" pitch of -1 is below 0: taken as 5 degrees, as if it were not given" +
                     later,
                 "Frame 0: its \"attitude_std\" yaw of -1 is below 0: taken as 5 degrees, as if it were not given" +
                     later,
                 "Frame 0: its \"attitude_std\" roll of -1 is below 0: taken as 5 degrees, as if it were not given" +
                     later,
                 "The \"attitude_std\" pitch was below 0 on 8 frames in all; frame 0 was the first.",
                 "The \"attitude_std\" roll was below 0 on 8 frames in all; frame 0 was the first.",
                 "The \"attitude_std\" yaw was below 0 on 8 frames in all; frame 0 was the first.",
                 "The \"rtk_std\" latitude was below 0 on 8 frames in all; frame 0 was the first."};
             EXPECT_EQ(said, expected) << o.head();
         }},
        {"FileDatasetSilent", "a frame command to a file dataset stays unanswered",
         [](const testsupport::TempDir& dir) {
             // In live mode this "{}" command would draw a -9 line ("uri is missing", as the
             // LiveRefusals row shows); with a file dataset it must draw none.
             const Outcome o = runIn(dir, fileDataset(dir), R"({"frame":"{}"})" "\n");
             EXPECT_EQ(o.lastState(), 12);
             EXPECT_TRUE(o.minus9().empty()) << o.process.err.substr(0, 3000);
         }},
        {"ProgressEndsAtOne", "progress reaches 1.0 only in the final line, for a file and a live dataset",
         [](const testsupport::TempDir& dir) {
             std::string frames;
             for (int i = 0; i < 3; ++i) frames += frameLine(frameRecord(dir, i));
             // A braced list is evaluated left to right, so the file job runs first and the live
             // job then runs in the same, already used home.
             for (const Outcome& o : {runIn(dir, fileDataset(dir), ""),
                                      runIn(dir, liveDataset(), frames + R"({"frame":""})" "\n")}) {
                 ASSERT_FALSE(o.lines.status.empty());
                 EXPECT_EQ(o.lastState(), 12) << o.process.err.substr(0, 3000);
                 // An exact comparison: the final status line must carry 1.0 itself.
                 EXPECT_EQ(o.lines.status.back()["progress"]["total"].get<double>(), 1.0);
                 // Every earlier status line must stay strictly below 1.0.
                 for (size_t i = 0; i + 1 < o.lines.status.size(); ++i)
                     EXPECT_LT(o.lines.status[i]["progress"]["total"].get<double>(), 1.0) << o.lines.status[i].dump();
             }
         }},
        {"ClosedStderr", "a closed standard error: the job and log.txt go on to the end",
         [](const testsupport::TempDir& dir) {
             const std::string task = taskText(dir.path(), fileDataset(dir));
             // sh passes the program as $0 and the task as $1; 2>&- closes descriptor 2 before
             // exec, so the program starts with no standard error.
             const auto r = runProcess({"/bin/sh", "-c", "exec \"$0\" --task \"$1\" 2>&-", kProgram, task}, "", 300.0);
             EXPECT_EQ(r.exitCode, 0);
             // log.txt must still receive the job's closing line.
             const std::string log = readFile(dir.file("log.txt"));
             EXPECT_NE(log.find("Task processed in "), std::string::npos) << log.substr(0, 2000);
             // No file of the home took the closed stream's number and its lines.
             for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
                 if (!entry.is_regular_file()) continue;
                 EXPECT_EQ(readFile(entry.path()).find("\"state\""), std::string::npos) << entry.path();
             }
             // The lock file stays empty.
             EXPECT_EQ(fs::file_size(dir.file("zel_mapper.lock")), 0u);
             EXPECT_TRUE(fs::exists(dir.file("dom/stand-in.png")));
         }},
        {"HostStopsReading", "a host that reads two lines and stops: no SIGPIPE, the job ends",
         [](const testsupport::TempDir& dir) {
             const std::string task = taskText(dir.path(), fileDataset(dir));
             // 2>&1 first points standard error at the pipe, then >/dev/null discards standard
             // output. head exits after two lines, and PIPESTATUS[0] prints the program's own exit
             // status; death by SIGPIPE would print 141 (128 + 13).
             const auto r = runProcess(
                 {"/bin/bash", "-c", "\"$0\" --task \"$1\" 2>&1 >/dev/null | head -2 >/dev/null; echo \"${PIPESTATUS[0]}\"",
                  kProgram, task},
                 "", 300.0);
             // Only "0" is accepted: the program exited normally after the reader went away.
             EXPECT_EQ(r.out, "0\n") << r.err;
             const std::string log = readFile(dir.file("log.txt"));
             EXPECT_NE(log.find("Task processed in "), std::string::npos) << log.substr(0, 2000);
             EXPECT_TRUE(fs::exists(dir.file("dom/stand-in.png")));
         }},
        {"TwoJobsOneHome", "two jobs in one home: the second is refused, the first one's log.txt is intact",
         [](const testsupport::TempDir& dir) {
             // The first job is live and holds its input open for a while.
             const std::string first = taskText(dir.path(), liveDataset());
             const std::string frame = frameLine(frameRecord(dir, 0));
             // launch::async runs the first job on another thread while this thread starts the
             // second. The lambda captures first and frame by reference, and both live until
             // get().
             auto running = std::async(std::launch::async, [&] {
                 // printf writes the frame line, and sleep 3 keeps the program's standard input
                 // open for three more seconds. No empty frame line is sent, so input ends when
                 // the pipe closes.
                 return runProcess({"/bin/sh", "-c", "(printf '%s' \"$2\"; sleep 3) | \"$0\" --task \"$1\"", kProgram,
                                    first, frame},
                                   "", 300.0);
             });
             // It holds the lock once its log.txt is there.
             bool held = false;
             // Polls for at most 1000 x 10 ms = 10 s.
             for (int i = 0; i < 1000 && !held; ++i) {
                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
                 held = fs::exists(dir.file("log.txt"));
             }
             ASSERT_TRUE(held);
             // The second job's images lie apart: rewriting img0.png would
             // race with the first job reading it.
             const testsupport::TempDir images("zel-word-second");
             // The second job uses the same home as the first while the first still runs.
             const Outcome second = runIn(dir, fileDataset(images), "");
             // Waits for the first job to finish before its output is checked.
             const auto r = running.get();
             EXPECT_EQ(second.lastState(), -14);
             EXPECT_TRUE(second.logged("Home folder in use by another job: " + dir.path())) << second.process.err;
             // The first job's status lines come from its standard error, captured by runProcess.
             const auto firstLines = testsupport::parseMapperLines(r.err);
             ASSERT_FALSE(firstLines.status.empty());
             EXPECT_EQ(firstLines.status.back()["state"], 12) << r.err.substr(0, 3000);
             const std::string log = readFile(dir.file("log.txt"));
             EXPECT_NE(log.find("Task processed in "), std::string::npos);
             // The refused second job wrote nothing into the first job's log.
             EXPECT_EQ(log.find("in use by another job"), std::string::npos);
             // The second job did not set the first job's products aside.
             EXPECT_FALSE(fs::exists(dir.file("previous_runs")));
         }},
        {"RerunSetAside", "a rerun sets the previous run's products aside and blends nothing",
         [](const testsupport::TempDir& dir) {
             // Seeds an earlier run's tile and log, and a user folder "mine" that no run made.
             fs::create_directories(dir.file("dom/19"));
             std::ofstream(dir.file("dom/19/19_1_1.png")) << "old tile";
             std::ofstream(dir.file("log.txt")) << "old log\n";
             fs::create_directories(dir.file("mine"));
             std::ofstream(dir.file("mine/notes.txt")) << "the user's";
             // A tiling location outside the home is left alone.
             testsupport::TempDir outside("zel-word-outside");
             std::ofstream(outside.file("19_2_2.tiff")) << "kept";
             // The dsm tiling location points outside the home through the extra patch.
             const Outcome o = runIn(dir, fileDataset(dir), "", {{"dsm", {{"tiling", {{"location", outside.path()}}}}}});
             EXPECT_EQ(readFile(outside.file("19_2_2.tiff")), "kept");
             EXPECT_EQ(o.lastState(), 12);
             std::vector<fs::path> asides;
             // The rerun creates exactly one folder in previous_runs.
             for (const auto& e : fs::directory_iterator(dir.file("previous_runs"))) asides.push_back(e.path());
             ASSERT_EQ(asides.size(), 1u);
             EXPECT_EQ(readFile(asides[0] / "dom/19/19_1_1.png"), "old tile");
             EXPECT_EQ(readFile(asides[0] / "log.txt"), "old log\n");
             EXPECT_FALSE(fs::exists(dir.file("dom/19/19_1_1.png")));
             // The user's folder is neither moved nor changed.
             EXPECT_EQ(readFile(dir.file("mine/notes.txt")), "the user's");
             // The message names the items set aside, log.txt then dom.
             EXPECT_TRUE(o.logged("The previous run's products were set aside in " + asides[0].string() + ": log.txt, dom"))
                 << o.process.err.substr(0, 3000);
         }},
        {"TilingLocationMixingRuns", "a tiling location that is the home or lies among the runs set aside is refused",
         [](const testsupport::TempDir&) {
             // One refused location: the section whose tiling it sets and a function building the
             // path from the home and the link folder.
             struct Case {
                 const char* section;
                 std::function<std::string(const testsupport::TempDir& home, const std::string& elsewhere)> location;
             };
             // The name of a run already set aside, made in every home below.
             const std::string aside = "previous_runs/20240101T000000Z";
             // elsewhere holds home-link, a link to the home, and runs-link, one to its previous_runs.
             const std::vector<Case> cases = {
                 {"dom", [](const auto& h, const auto&) { return h.path(); }},
                 {"dsm", [](const auto& h, const auto&) { return h.path(); }},
                 {"dense", [](const auto& h, const auto&) { return h.path(); }},
                 {"dom", [](const auto& h, const auto&) { return h.path() + "/."; }},
                 {"dsm", [](const auto& h, const auto&) { return h.file("sub/.."); }},
                 {"dense", [](const auto& h, const auto&) { return h.path() + "/"; }},
                 {"dom", [](const auto&, const auto& e) { return e + "/home-link"; }},
                 {"dom", [&aside](const auto& h, const auto&) { return h.file(aside + "/dom"); }},
                 {"dsm", [](const auto& h, const auto&) { return h.file("previous_runs/later/dsm"); }},
                 {"dense", [](const auto& h, const auto&) { return h.file("previous_runs"); }},
                 // Past a missing folder, a ".." and a link.
                 {"dom", [](const auto&, const auto& e) { return e + "/new/../home-link"; }},
                 {"dsm", [](const auto&, const auto& e) { return e + "/new/../home-link"; }},
                 {"dense", [](const auto&, const auto& e) { return e + "/new/../home-link"; }},
                 {"dom", [](const auto&, const auto& e) { return e + "/new/../runs-link/x"; }},
                 {"dsm", [](const auto&, const auto& e) { return e + "/new/../runs-link/x"; }},
                 {"dense", [](const auto&, const auto& e) { return e + "/new/../runs-link/x"; }},
             };
             // Each case gets a fresh home, link folder and image folder, all removed at the end
             // of its iteration.
             for (const Case& c : cases) {
                 // An earlier run's products and a run set aside before it.
                 const testsupport::TempDir home("zel-word-home");
                 fs::create_directories(home.file("dom/19"));
                 std::ofstream(home.file("dom/19/19_1_1.png")) << "old tile";
                 std::ofstream(home.file("log.txt")) << "old log\n";
                 fs::create_directories(home.file(aside + "/dom"));
                 std::ofstream(home.file(aside + "/log.txt")) << "older log\n";
                 const testsupport::TempDir elsewhere("zel-word-link");
                 // home-link reaches the home itself, and runs-link reaches its previous_runs, so
                 // both paths lead back into the home by another name.
                 fs::create_directory_symlink(home.path(), elsewhere.file("home-link"));
                 fs::create_directory_symlink(home.file("previous_runs"), elsewhere.file("runs-link"));
                 const std::string location = c.location(home, elsewhere.path());
                 SCOPED_TRACE(std::string(c.section) + " at " + location);
                 const testsupport::TempDir images("zel-word-images");
                 const Outcome o = runIn(home, fileDataset(images), "", {{c.section, {{"tiling", {{"location", location}}}}}});
                 EXPECT_EQ(o.lastState(), -14) << o.process.err.substr(0, 3000);
                 // The refusal is logged exactly once, naming the location as given.
                 EXPECT_EQ(std::count(o.lines.text.begin(), o.lines.text.end(), "Invalid tiling location: " + location), 1)
                     << o.process.err.substr(0, 3000);
                 EXPECT_FALSE(o.loggedStart("The previous run's products were set aside"));
                 // Nothing of the home moved and nothing was written there but the lock.
                 EXPECT_EQ(readFile(home.file("dom/19/19_1_1.png")), "old tile");
                 EXPECT_EQ(readFile(home.file("log.txt")), "old log\n");
                 EXPECT_EQ(readFile(home.file(aside + "/log.txt")), "older log\n");
                 std::vector<std::string> entries, runs;
                 // Home entries are sorted for comparison; previous_runs is compared without
                 // sorting because it must hold a single entry.
                 for (const auto& e : fs::directory_iterator(home.path())) entries.push_back(e.path().filename());
                 for (const auto& e : fs::directory_iterator(home.file("previous_runs"))) runs.push_back(e.path().filename());
                 std::sort(entries.begin(), entries.end());
                 // Only the lock file is new; the old dom and log.txt were not moved into
                 // previous_runs.
                 EXPECT_EQ(entries, (std::vector<std::string>{"dom", "log.txt", "previous_runs", "zel_mapper.lock"}));
                 EXPECT_EQ(runs, std::vector<std::string>{"20240101T000000Z"});
                 // Nothing was written into the run set aside.
                 EXPECT_FALSE(fs::exists(home.file(aside + "/dom/stand-in.png")));
                 // "new" does not exist, so the check must resolve new/.. without creating the
                 // folder.
                 EXPECT_FALSE(fs::exists(elsewhere.file("new"))) << "a folder was made before the check";
             }
             // A folder inside the home beside the runs set aside is a tiling location like any other.
             const testsupport::TempDir home("zel-word-home");
             // This home has no previous_runs folder at all.
             std::ofstream(home.file("log.txt")) << "old log\n";
             const testsupport::TempDir images("zel-word-images");
             // "previous_runs_old" begins with "previous_runs" but is another folder, so a
             // comparison of string prefixes alone would refuse it, while the row expects it
             // accepted.
             const std::string beside = home.file("previous_runs_old/dom");
             const Outcome o = runIn(home, fileDataset(images), "", {{"dom", {{"tiling", {{"location", beside}}}}}});
             // State 12, with the product written at that location.
             EXPECT_EQ(o.lastState(), 12) << o.process.err.substr(0, 3000);
             EXPECT_TRUE(fs::exists(beside + "/stand-in.png"));
         }},
        {"EarlyRefusal", "a tiling location that cannot be made fails at start-up",
         [](const testsupport::TempDir& dir) {
             // A regular file named "file", so no folder can be made beneath it.
             std::ofstream(dir.file("file")) << "a file, not a folder";
             const std::string location = dir.file("file/dom");
             const Outcome o = runIn(dir, fileDataset(dir), "", {{"dom", {{"tiling", {{"location", location}}}}}});
             EXPECT_EQ(o.lastState(), -14);
             // The message continues after ": " with the reason for the failure, which is not
             // compared.
             EXPECT_TRUE(o.loggedStart("Failed to create output folder " + location + ": ")) << o.process.err.substr(0, 3000);
             // The absence of "Track time cost" shows the job stopped before that stage logged
             // anything.
             EXPECT_FALSE(o.loggedStart("Track time cost")) << "the front end ran first";
         }},
    };
    return table;
}

}  // namespace

// The parameter is an index into rows().
class ZelMapperJobWord : public ::testing::TestWithParam<size_t> {};

TEST_P(ZelMapperJobWord, Table) {
    const Row& row = rows()[GetParam()];
    SCOPED_TRACE(row.name);
    // Each row gets its own home, which is removed when the test ends.
    testsupport::TempDir dir("zel-word");
    row.check(dir);
}

// Range is half-open, covering indexes 0 to size - 1. The names come from the row ids, so each id
// must be unique and use only the letters, digits and underscores that googletest allows in test
// names.
INSTANTIATE_TEST_SUITE_P(Rows, ZelMapperJobWord, ::testing::Range<size_t>(0, rows().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return rows()[info.param].id; });
