// zel_mapper's maps where the records are off, with the intrinsics refined
// ("ADJUST_ALL"): flat ground seen straight down with noisy GPS and gimbal
// records, against the same flight with exact records and against the
// ground; the small survey with one frame's position moved or out of range,
// against the run without the fault; the small survey with frame 5's image
// refused by the loader (a header that states 30000 x 30000 pixels, a JPEG
// cut in half), read by no later stage, and live frames out of flight order:
// every frame that reaches no map is named once. Live records stating
// deviations of 1e200 leave the maps as they are without them. The small
// survey moved beyond the range of the maps' projection reaches the point
// cloud alone.
#include "map_check/survey_comparison.h"
#include "map_check/web_tiles.h"
#include "mapper_runs.h"
#include "survey/local_frame.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using nlohmann::json;
using e2e::MapperRun;
using testsupport::readFile;
namespace fs = std::filesystem;

namespace {

using Tiles = std::map<int, std::vector<mapcheck::TileName>>;

const json& adjustAll() {
    static const json locate = {{"method", "legacy_sfm"},
                                {"specific", {{"globalsfm.intrinsic_refinement", "ADJUST_ALL"}}}};
    return locate;
}

Tiles dsmOf(const MapperRun& run) { return mapcheck::listTileFiles((run.home / "dsm").string(), ".tiff"); }
Tiles domOf(const MapperRun& run) { return mapcheck::listTileFiles((run.home / "dom").string(), ".png"); }

std::vector<std::string> logLines(const MapperRun& run) {
    std::vector<std::string> lines;
    std::istringstream log(readFile(run.home / "log.txt"));
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    return lines;
}

// The focal length of the adjusted camera, as the back end logs it where it
// chooses the zoom ("nMiddleHeight:..., f:..."); NaN when not logged.
double loggedFocal(const MapperRun& run) {
    for (const std::string& line : logLines(run)) {
        const size_t at = line.find("nMiddleHeight:");
        const size_t f = line.find(", f:", at == std::string::npos ? 0 : at);
        if (at != std::string::npos && f != std::string::npos) return std::strtod(line.c_str() + f + 4, nullptr);
    }
    return std::numeric_limits<double>::quiet_NaN();
}

void writeBytes(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary);
    out << text;
    out.close();
    ASSERT_TRUE(out) << file;
}

void writeRecords(const fs::path& file, const json& records) { writeBytes(file, records.dump(2) + "\n"); }

// Height differences b - a at the finest zoom that both DSMs hold, over the
// cells that both have.
struct DsmDifference {
    int zoom = 0;
    size_t cellsOfA = 0;
    mapcheck::ErrorStats stats;
};
DsmDifference dsmDifference(const Tiles& a, const Tiles& b) {
    DsmDifference d;
    d.zoom = std::min(a.rbegin()->first, b.rbegin()->first);
    const e2e::HeightDifferences h = e2e::heightDifferences(a, b, d.zoom);
    d.cellsOfA = h.cellsOfA;
    d.stats = mapcheck::summarise(h.values);
    return d;
}

// The log lines that hold text.
size_t linesWith(const MapperRun& run, const std::string& text) {
    size_t n = 0;
    for (const std::string& line : logLines(run))
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

// The JPEG with the size in its first frame header (SOF0) replaced.
std::string withStatedSize(std::string jpeg, int width, int height) {
    const size_t sof = jpeg.find("\xFF\xC0");
    EXPECT_NE(sof, std::string::npos);
    if (sof == std::string::npos) return jpeg;
    jpeg[sof + 5] = char(height >> 8);
    jpeg[sof + 6] = char(height & 0xFF);
    jpeg[sof + 7] = char(width >> 8);
    jpeg[sof + 8] = char(width & 0xFF);
    return jpeg;
}

}  // namespace

// ---- flat ground, noisy records ------------------------------------------------

// Over flat ground seen straight down the focal length trades with the
// flying height: it stays the record's, the maps keep the zoom of exact
// records, and the DSM lies on the ground but for the block's vertical
// offset, which the GPS tells to 3 m / sqrt(30).
TEST(FlatGroundNoisyRecords, FocalLengthStaysAndTheMapsLieOnTheGround) {
    testsupport::TempDir dir("flat-noisy-maps");
    const fs::path noisy = e2e::writeSurvey(dir, false, "flat-noisy");
    const fs::path exact = e2e::writeSurvey(dir, false, "flat");
    const MapperRun noisyRun = e2e::runRecordsFile(dir.file("noisy-home"), noisy / "frames.json", {}, adjustAll());
    const MapperRun exactRun = e2e::runRecordsFile(dir.file("exact-home"), exact / "frames.json", {}, adjustAll());
    ASSERT_NO_FATAL_FAILURE(e2e::expectDoneWithTilesets(noisyRun));
    ASSERT_NO_FATAL_FAILURE(e2e::expectDoneWithTilesets(exactRun));

    const json records = json::parse(readFile(noisy / "frames.json"));
    const double recorded = records[0]["calibration"]["fx"];
    const double focal = loggedFocal(noisyRun), exactFocal = loggedFocal(exactRun);
    std::printf("focal length: %.2f px with noisy records, %.2f px with exact ones, recorded %.2f px (%.3f %% off)\n",
                focal, exactFocal, recorded, 100.0 * (focal / recorded - 1.0));
    EXPECT_NEAR(focal, recorded, 0.005 * recorded);

    const Tiles dsm = dsmOf(noisyRun), exactDsm = dsmOf(exactRun);
    const Tiles dom = domOf(noisyRun), exactDom = domOf(exactRun);
    ASSERT_FALSE(dsm.empty());
    ASSERT_FALSE(exactDsm.empty());
    ASSERT_FALSE(dom.empty());
    ASSERT_FALSE(exactDom.empty());
    const int finest = dsm.rbegin()->first;
    std::printf("zooms: %d to %d with noisy records, %d to %d with exact ones\n", dsm.begin()->first, finest,
                exactDsm.begin()->first, exactDsm.rbegin()->first);
    EXPECT_EQ(finest, exactDsm.rbegin()->first);
    EXPECT_EQ(dom.rbegin()->first, exactDom.rbegin()->first);

    mapcheck::SurveyComparison truth;
    std::string error;
    ASSERT_TRUE(truth.load((noisy / "truth").string(), error)) << error;
    ASSERT_EQ(truth.truth().description()["ground"], "flat");
    for (const auto* run : {&noisyRun, &exactRun}) {
        const bool isNoisy = run == &noisyRun;
        SCOPED_TRACE(isNoisy ? "noisy records" : "exact records");
        const Tiles& tiles = isNoisy ? dsm : exactDsm;
        const int zoom = tiles.rbegin()->first;
        const std::vector<double> errors = truth.heightErrors(mapcheck::readDsmCells(tiles.at(zoom), zoom, zoom), 0.0);
        ASSERT_GT(errors.size(), 1000u);
        const mapcheck::ErrorStats raw = mapcheck::summarise(errors);
        std::vector<double> residuals;
        for (double e : errors) residuals.push_back(e - raw.mean);
        const mapcheck::ErrorStats s = mapcheck::summarise(residuals);
        std::printf("%s, DSM zoom %d: %zu cells, vertical offset %.3f m, after it RMSE %.3f m, p95 %.3f m\n",
                    isNoisy ? "noisy records" : "exact records", zoom, s.count, raw.mean, s.rmse, s.p95);
        EXPECT_LT(s.p95, 0.5);
        EXPECT_LT(std::abs(raw.mean), 3.0 * 3.0 / std::sqrt(30.0));
    }
}

// ---- one frame's position off, the small survey ---------------------------------

// The small survey with the RTK accuracies of its records, mapped once
// without a fault for the whole suite; each row changes frame 5's record.
class SmallSurveyFaults : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<testsupport::TempDir>("record-faults-maps");
        survey_ = e2e::writeSurvey(*dir_, false);
        records_ = json::parse(readFile(survey_ / "frames.json"));
        clean_ = std::make_unique<MapperRun>(
            e2e::runRecordsFile(dir_->file("clean"), survey_ / "frames.json", {}, adjustAll()));
    }
    static void TearDownTestSuite() {
        clean_.reset();
        dir_.reset();
    }
    void SetUp() override {
        ASSERT_EQ(records_.size(), 12u) << "the survey was not written";
        ASSERT_NO_FATAL_FAILURE(e2e::expectDoneWithTilesets(*clean_));
    }

    static std::unique_ptr<testsupport::TempDir> dir_;
    static fs::path survey_;
    static json records_;
    static std::unique_ptr<MapperRun> clean_;
};

std::unique_ptr<testsupport::TempDir> SmallSurveyFaults::dir_;
fs::path SmallSurveyFaults::survey_;
json SmallSurveyFaults::records_;
std::unique_ptr<MapperRun> SmallSurveyFaults::clean_;

struct FrameFault {
    const char* name;
    const char* key;    // of the record's "gps"
    double value;
    bool outOfRange;    // value replaces the record's; else it is added to it
};

// One test walks the table, so that the run without the fault serves every row
// also where each test runs in a process of its own.
TEST_F(SmallSurveyFaults, FrameFivesPositionOffLeavesTheMapsAsWithoutIt) {
    const FrameFault faults[] = {
        {"altitude +30 m", "altitude", 30.0, false},
        {"latitude +0.01 degree", "latitude", 0.01, false},
        {"longitude +0.01 degree", "longitude", 0.01, false},
        {"latitude 91", "latitude", 91.0, true},
        {"altitude 1e9", "altitude", 1e9, true},
    };
    const Tiles cleanDsm = dsmOf(*clean_), cleanDom = domOf(*clean_);
    ASSERT_FALSE(cleanDsm.empty());
    ASSERT_FALSE(cleanDom.empty());
    const std::string frame5 = records_[5]["uri"];
    for (size_t i = 0; i < std::size(faults); ++i) {
        const FrameFault& fault = faults[i];
        SCOPED_TRACE(fault.name);
        json records = records_;
        json& position = records[5]["gps"][fault.key];
        position = fault.outOfRange ? fault.value : position.get<double>() + fault.value;
        const fs::path file = dir_->file("frames-" + std::to_string(i) + ".json");
        ASSERT_NO_FATAL_FAILURE(writeRecords(file, records));
        const MapperRun run = e2e::runRecordsFile(dir_->file("home-" + std::to_string(i)), file, {}, adjustAll());
        ASSERT_NO_FATAL_FAILURE(e2e::expectDoneWithTilesets(run));

        // A position out of range is named, by the frame's file, as treated as absent.
        size_t named = 0;
        for (const std::string& line : logLines(run))
            if (!line.empty() && line[0] == 'W' && line.find(frame5) != std::string::npos &&
                line.find("out of range") != std::string::npos)
                ++named;
        if (fault.outOfRange)
            EXPECT_GE(named, 1u) << "no WARNING names " << frame5;
        else
            EXPECT_EQ(named, 0u);

        const Tiles dsm = dsmOf(run), dom = domOf(run);
        ASSERT_FALSE(dsm.empty());
        ASSERT_FALSE(dom.empty());
        EXPECT_EQ(dsm.rbegin()->first, cleanDsm.rbegin()->first);
        EXPECT_EQ(dom.rbegin()->first, cleanDom.rbegin()->first);
        EXPECT_EQ(dsm.begin()->first, cleanDsm.begin()->first);
        const DsmDifference d = dsmDifference(cleanDsm, dsm);
        std::printf("%s: zooms %d to %d (%d to %d without the fault), focal length %.2f px; DSM at zoom %d: %zu of "
                    "%zu cells in common, mean %.4f m, p95 %.4f m\n",
                    fault.name, dsm.begin()->first, dsm.rbegin()->first, cleanDsm.begin()->first,
                    cleanDsm.rbegin()->first, loggedFocal(run), d.zoom, d.stats.count, d.cellsOfA, d.stats.mean,
                    d.stats.p95);
        EXPECT_GT(d.stats.count, d.cellsOfA * 9 / 10) << "the maps cover different ground";
        EXPECT_LT(d.stats.p95, 0.1);
    }
}

// ---- frames that cannot serve, the small survey --------------------------------

struct ImageFault {
    const char* name;
    std::string (*make)(const std::string& jpeg);
    const char* reason;  // the loader's, after "Failed to decode <path>: "
};

TEST_F(SmallSurveyFaults, FrameFivesRefusedImageIsReadByNoStage) {
    const ImageFault faults[] = {
        {"a header of 30000 x 30000 pixels", [](const std::string& j) { return withStatedSize(j, 30000, 30000); },
         "30000 x 30000 pixels, above the cap of 120000000 pixels"},
        {"a JPEG cut in half", [](const std::string& j) { return j.substr(0, j.size() / 2); },
         "the image data ends before its last scan"},
    };
    const std::string original = readFile(records_[5]["uri"].get<std::string>());
    ASSERT_FALSE(original.empty());
    std::printf("without a fault: peak %ld KiB\n", clean_->process.peakKiB);
    for (size_t i = 0; i < std::size(faults); ++i) {
        const ImageFault& fault = faults[i];
        SCOPED_TRACE(fault.name);
        const fs::path image = dir_->file("frame_005_fault" + std::to_string(i) + ".jpg");
        ASSERT_NO_FATAL_FAILURE(writeBytes(image, fault.make(original)));
        json records = records_;
        records[5]["uri"] = image.string();
        const fs::path file = dir_->file("image-frames-" + std::to_string(i) + ".json");
        ASSERT_NO_FATAL_FAILURE(writeRecords(file, records));
        const MapperRun run = e2e::runRecordsFile(dir_->file("image-home-" + std::to_string(i)), file, {}, adjustAll());
        ASSERT_NO_FATAL_FAILURE(e2e::expectDoneWithTilesets(run));
        std::printf("%s: peak %ld KiB\n", fault.name, run.process.peakKiB);
        EXPECT_LE(double(run.process.peakKiB), 1.3 * double(clean_->process.peakKiB));

        // Named once, with the loader's reason; decoded by the loader alone.
        const std::string named =
            "Frame 5 left out of the maps: Failed to decode " + image.string() + ": " + fault.reason;
        EXPECT_EQ(linesWith(run, named), 1u) << named;
        EXPECT_EQ(linesWith(run, "Failed to decode " + image.string()), 2u) << "the loader's ERROR and the WARNING";
        EXPECT_EQ(linesWith(run, "Wrong Path! " + image.string()), 0u) << "a later stage read the image";
        const e2e::FrameAccount account = e2e::expectFramesLeftOutNamed(run, records.size());
        EXPECT_EQ(account.mapped.count(5), 0u);
        // Frame 4 pairs with frame 6, the next frame with pixels. The dense
        // stage takes the located frames in id order, each the stereo partner
        // of the one before it, and writes a frame's pair-depth line once its
        // partner has come: frame 5 is never located, frame 6 is, and both
        // frames 4 and 6 have their pair depth.
        EXPECT_EQ(linesWith(run, "frames 4 and 5"), 0u);
        EXPECT_EQ(linesWith(run, "frame 5,"), 0u);
        EXPECT_EQ(linesWith(run, "Frame 5 located with "), 0u);
        EXPECT_EQ(linesWith(run, "Frame (5)::"), 0u) << "frame 5 reached the dense stage";
        EXPECT_EQ(linesWith(run, "Frame 6 located with "), 1u);
        EXPECT_EQ(linesWith(run, "Frame (4):: Node:PF,  device:"), 1u) << "frame 4 had no pair depth";
        EXPECT_EQ(linesWith(run, "Frame (6):: Node:PF,  device:"), 1u) << "frame 6 did not follow frame 4";
        // Frame 4 had a partner: if its pair gives no depth, the pair itself says why.
        for (const char* why : {"it has no stereo partner", "no other frame to pair it with",
                                "the last frame is only the stereo partner"})
            EXPECT_EQ(linesWith(run, std::string("Frame 4 left out of the maps: ") + why), 0u) << why;
        for (const std::string& line : logLines(run))
            if (line.find("Frame 4 left out of the maps: ") != std::string::npos) std::printf("%s\n", line.c_str());
    }
}

// Live frames out of flight order: each pair is two frames far apart. Frames
// that reach no map are named, once each, whichever stage drops them.
TEST_F(SmallSurveyFaults, LiveFramesOutOfOrderAreEachNamedOrMapped) {
    std::string input;
    for (int i : {0, 11, 1, 10, 2, 9, 3, 8, 4, 7, 5, 6})
        input += json{{"frame", records_[size_t(i)].dump()}}.dump() + "\n";
    input += R"({"frame":""})" "\n";
    const MapperRun run = e2e::runMapper(dir_->file("shuffled"), {{"live", true}, {"form", "zel_frame"}}, input, {}, adjustAll());
    EXPECT_FALSE(run.process.timedOut);
    ASSERT_FALSE(run.lines.status.empty()) << run.head();
    std::printf("live out of order: state %d\n", run.lastState());
    e2e::expectFramesLeftOutNamed(run, records_.size());
}

// ---- accuracies no receiver states, 48 frames of the long survey ------------------

// Lines of the log that hold "nan" as a word (a pose or distance that is not a number).
size_t notANumberLines(const MapperRun& run) {
    size_t n = 0;
    for (std::string line : logLines(run)) {
        std::transform(line.begin(), line.end(), line.begin(), [](unsigned char c) { return std::tolower(c); });
        for (size_t at = line.find("nan"); at != std::string::npos; at = line.find("nan", at + 1)) {
            const bool before = at == 0 || !std::isalnum(static_cast<unsigned char>(line[at - 1]));
            const bool after = at + 3 >= line.size() || !std::isalnum(static_cast<unsigned char>(line[at + 3]));
            if (before && after) {
                ++n;
                break;
            }
        }
    }
    return n;
}

// Live, a record whose attitude deviation of yaw is 1e200 (frame 30) and one
// whose latitude deviation is 1e200 (frame 36): the window keeps its frame,
// the second frame is placed from its images, and the maps are those of the
// flight without them.
TEST(AbsurdAccuracies, LiveWindowStaysFiniteAndTheMapsAsWithout) {
    testsupport::TempDir dir("absurd-accuracies");
    const fs::path survey = e2e::writeSurvey(dir, false, "long", 48);
    const json records = json::parse(readFile(survey / "frames.json"));
    ASSERT_EQ(records.size(), 48u);
    json absurd = records;
    absurd[30]["attitude_std"] = {{"pitch", 1.0}, {"yaw", 1e200}, {"roll", 1.0}};
    absurd[36]["rtk_std"] = {{"longitude", 0.02}, {"latitude", 1e200}, {"altitude", 0.05}};
    auto lines = [](const json& list) {
        std::string input;
        for (const json& record : list) input += json{{"frame", record.dump()}}.dump() + "\n";
        return input + R"({"frame":""})" "\n";
    };
    const json live = {{"live", true}, {"form", "zel_frame"}};
    auto cleanRun = std::async(std::launch::async, [&] { return e2e::runMapper(dir.file("clean"), live, lines(records)); });
    const MapperRun run = e2e::runMapper(dir.file("absurd"), live, lines(absurd));
    const MapperRun clean = cleanRun.get();
    ASSERT_NO_FATAL_FAILURE(e2e::expectDoneWithTilesets(clean));
    ASSERT_NO_FATAL_FAILURE(e2e::expectDoneWithTilesets(run));
    e2e::expectFramesLeftOutNamed(run, records.size());
    EXPECT_EQ(notANumberLines(run), 0u);
    EXPECT_EQ(notANumberLines(clean), 0u);
    EXPECT_EQ(linesWith(run, "Frame 36: its \"rtk_std\" latitude of 1e+200 lies beyond 10000 m"), 1u);
    EXPECT_EQ(linesWith(run, "no baseline"), linesWith(clean, "no baseline"));
    const Tiles dsm = dsmOf(run), cleanDsm = dsmOf(clean);
    ASSERT_FALSE(dsm.empty());
    ASSERT_FALSE(cleanDsm.empty());
    ASSERT_EQ(dsm.rbegin()->first, cleanDsm.rbegin()->first);
    const int zoom = dsm.rbegin()->first;
    const size_t cells = mapcheck::readDsmCells(dsm.at(zoom), zoom, zoom).size();
    const size_t cleanCells = mapcheck::readDsmCells(cleanDsm.at(zoom), zoom, zoom).size();
    std::printf("DSM at zoom %d: %zu cells, %zu without the two records\n", zoom, cells, cleanCells);
    EXPECT_NEAR(double(cells), double(cleanCells), 0.05 * double(cleanCells));
    // Cell by cell, the heights of the run without them.
    const e2e::HeightDifferences h = e2e::heightDifferences(cleanDsm, dsm, zoom);
    const double median = e2e::medianSize(h.values);
    std::printf("DSM at zoom %d: %zu of %zu cells in common, |difference| median %.6f m, p95 %.6f m\n", zoom,
                h.values.size(), h.cellsOfA, median, mapcheck::summarise(h.values).p95);
    EXPECT_GT(h.values.size(), h.cellsOfA * 9 / 10) << "the maps cover different ground";
    EXPECT_LE(median, 0.05);
}

// ---- the small survey moved, beyond the projection's range -----------------------

// The records moved so that their mean lies at (latitude, longitude), each
// frame keeping its metres east and north of that mean.
json movedTo(const json& records, double latitude, double longitude) {
    double meanLatitude = 0.0, meanLongitude = 0.0;
    for (const json& r : records) {
        meanLatitude += r["gps"]["latitude"].get<double>() / double(records.size());
        meanLongitude += r["gps"]["longitude"].get<double>() / double(records.size());
    }
    const double toRadians = M_PI / 180.0;
    const double eastScale = std::cos(meanLatitude * toRadians) / std::cos(latitude * toRadians);
    json moved = records;
    for (json& r : moved) {
        json& gps = r["gps"];
        gps["latitude"] = latitude + (gps["latitude"].get<double>() - meanLatitude);
        gps["longitude"] = longitude + (gps["longitude"].get<double>() - meanLongitude) * eastScale;
    }
    return moved;
}

// Metres between two positions, by the local scale at the first.
double metresApart(double latitude, double longitude, double otherLatitude, double otherLongitude) {
    const double metresPerDegree = 111320.0;
    const double north = (otherLatitude - latitude) * metresPerDegree;
    const double east = (otherLongitude - longitude) * metresPerDegree * std::cos(latitude * M_PI / 180.0);
    return std::hypot(north, east);
}

struct MovedSurvey {
    const char* name;
    double latitude, longitude;  // the frames' mean, moved to
    bool beyond;                 // beyond the range of the DOM and DSM
};

// The projection of the DOM and DSM takes longitudes within 177 degrees of 0
// and latitudes within 85.05112878 degrees. Beyond, the frames reach the
// point cloud alone, each named, and the job fails for the maps it could not
// make; within, the survey maps as anywhere else.
TEST(SmallSurveyMoved, DomAndDsmOnlyWithinTheProjectionsRange) {
    const MovedSurvey rows[] = {
        {"longitude 178.44", 22.5, 178.44, true},
        {"latitude 86", 86.0, 113.9, true},
        {"longitude 176", 22.5, 176.0, false},
    };
    testsupport::TempDir dir("moved-survey-maps");
    const fs::path survey = e2e::writeSurvey(dir, false);
    const json records = json::parse(readFile(survey / "frames.json"));
    ASSERT_EQ(records.size(), 12u);
    const std::string range = "range of longitude -177 to 177 and latitude -85.05112878 to 85.05112878";
    for (size_t i = 0; i < std::size(rows); ++i) {
        const MovedSurvey& row = rows[i];
        SCOPED_TRACE(row.name);
        const fs::path file = dir.file("moved-" + std::to_string(i) + ".json");
        ASSERT_NO_FATAL_FAILURE(writeRecords(file, movedTo(records, row.latitude, row.longitude)));
        const MapperRun run = e2e::runRecordsFile(dir.file("home-" + std::to_string(i)), file);
        EXPECT_FALSE(run.process.timedOut);
        EXPECT_EQ(run.process.exitCode, 0) << run.process.err;
        ASSERT_FALSE(run.lines.status.empty()) << run.head();

        // The point cloud lies where the records put the survey.
        const json cloud = e2e::readPointCloud(run.home / "dense", 1000);
        ASSERT_TRUE(cloud.is_object());
        cv::Vec3d sum(0, 0, 0);
        size_t points = 0;
        for (const json& frame : cloud["frames"])
            for (size_t k = 0; k + 2 < frame["ecef"].size(); k += 3, ++points)
                sum += cv::Vec3d(frame["ecef"][k], frame["ecef"][k + 1], frame["ecef"][k + 2]);
        ASSERT_GT(points, 0u);
        const cv::Vec3d centre = survey::ecefToGeodetic(sum / double(points));
        std::printf("%s: state %d; the point cloud's %zu points checked centre on %.6f, %.6f\n", row.name,
                    run.lastState(), points, centre[0], centre[1]);
        EXPECT_LT(metresApart(row.latitude, row.longitude, centre[0], centre[1]), 50.0);

        // Each frame of the point cloud or named as left out of the maps, once.
        const e2e::FrameAccount account = e2e::expectFramesLeftOutNamed(run, records.size());
        std::multiset<uint64_t> beyondNamed;
        for (const std::string& line : logLines(run)) {
            const size_t at = line.find("] Frame ");
            if (line.empty() || line[0] != 'W' || at == std::string::npos ||
                line.find(" left out of the DOM and DSM: ") == std::string::npos)
                continue;
            beyondNamed.insert(std::stoull(line.substr(at + 8)));
            EXPECT_NE(line.find(range), std::string::npos) << line;
        }
        const Tiles dsm = dsmOf(run), dom = domOf(run);
        if (!row.beyond) {
            ASSERT_NO_FATAL_FAILURE(e2e::expectDoneWithTilesets(run));
            EXPECT_TRUE(beyondNamed.empty());
            ASSERT_FALSE(dom.empty());
            ASSERT_FALSE(dsm.empty());
            const int finest = dsm.rbegin()->first;
            const std::vector<mapcheck::DsmCell> cells = mapcheck::readDsmCells(dsm.at(finest), finest, finest);
            ASSERT_GT(cells.size(), 1000u);
            double latitude = 0.0, longitude = 0.0;
            for (const mapcheck::DsmCell& c : cells) {
                latitude += c.position.latitude / double(cells.size());
                longitude += c.position.longitude / double(cells.size());
            }
            std::printf("%s: DSM zoom %d, %zu cells centred on %.6f, %.6f\n", row.name, finest, cells.size(), latitude,
                        longitude);
            EXPECT_LT(metresApart(row.latitude, row.longitude, latitude, longitude), 50.0);
            continue;
        }

        // Never done over maps without data: -14, the two maps named, the
        // point cloud whole.
        const auto doneOverNothing = std::find_if(run.lines.status.begin(), run.lines.status.end(), [](const json& s) {
            for (const char* id : {"dom_01", "dsm_01"})
                if (const json* item = e2e::outputItem(s, id); item && (*item)["state"] == 12) return true;
            return false;
        });
        EXPECT_TRUE(doneOverNothing == run.lines.status.end()) << doneOverNothing->dump();
        const json& last = run.last();
        EXPECT_EQ(last["state"], -14) << run.head();
        EXPECT_EQ(e2e::outputItem(last, "dom_01"), nullptr) << last.dump();
        EXPECT_EQ(e2e::outputItem(last, "dsm_01"), nullptr) << last.dump();
        const json* cloudItem = e2e::outputItem(last, "pointcloud_01");
        ASSERT_NE(cloudItem, nullptr) << last.dump();
        EXPECT_EQ((*cloudItem)["state"], 12);
        EXPECT_EQ(linesWith(run, "Maps not written whole: dom_01, dsm_01."), 1u);
        EXPECT_EQ(linesWith(run, "dom_01 was not written whole: nothing of it was made."), 1u);
        EXPECT_EQ(linesWith(run, "dsm_01 was not written whole: nothing of it was made."), 1u);
        EXPECT_TRUE(dom.empty());
        EXPECT_TRUE(dsm.empty());
        // Every frame of the point cloud named once as beyond the range.
        ASSERT_FALSE(account.mapped.empty());
        EXPECT_EQ(beyondNamed, std::multiset<uint64_t>(account.mapped.begin(), account.mapped.end()));
    }
}
