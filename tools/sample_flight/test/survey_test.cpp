// The survey with relief: written the same twice; its frame records place
// the targets of the ground truth on their images; the forward overlap is as
// stated; the metadata embedded in the JPEGs, read by exiftool and by
// image_meta, is the frame record. The flat surveys: their noise lies in the
// records only. The long survey: its plan, its frames against its texture
// through the records, no view repeated, a truth without rasters; a plan's
// half-turn disc and repeating ground.
#include "fw/geodetic.h"
#include "sfm/gimbal_pose.h"
#include "survey/local_frame.h"
#include "survey/relief_scene.h"
#include "survey/survey_plan.h"
#include "survey/survey_truth.h"
#include "survey/textured_ground.h"
#include "testsupport/program_paths.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

using nlohmann::json;
using testsupport::runProcess;
namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes(fs::file_size(path), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

cv::Vec3d ecef(double latitude, double longitude, double height) {
    const pt::Point3d p = fw::geodeticToECEF(latitude, longitude, height);
    return {p.x, p.y, p.z};
}

// Pixel of an earth-centred point in a frame placed by its record; z <= 0 behind it.
cv::Vec3d project(const json& record, const cv::Vec3d& point) {
    const json& g = record["gps"];
    const json& a = record["attitude"];
    const json& c = record["calibration"];
    const cv::Matx33d R = sfm::cameraToEcef(g["latitude"], g["longitude"], a["pitch"], a["yaw"], a["roll"]);
    const cv::Vec3d p = R.t() * (point - ecef(g["latitude"], g["longitude"], g["altitude"]));
    return {c["fx"].get<double>() * p[0] / p[2] + c["cx"].get<double>(),
            c["fy"].get<double>() * p[1] / p[2] + c["cy"].get<double>(), p[2]};
}

// The line that image_meta prints for a frame carries the frame's record:
// the live dataset and the file dataset describe the same survey.
// The same shots: places and headings exactly alike.
void expectSameShots(const std::vector<survey::SurveyShot>& a, const std::vector<survey::SurveyShot>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].latitude, b[i].latitude);
        EXPECT_EQ(a[i].longitude, b[i].longitude);
        EXPECT_EQ(a[i].altitude, b[i].altitude);
        EXPECT_EQ(a[i].yaw, b[i].yaw);
    }
}

void expectImageMetaPrintsTheRecords(const json& records) {
    setenv("TZ", "UTC", 1);
    for (const json& record : records) {
        const std::string uri = record["uri"];
        // The host gives image_meta the head of the file.
        const auto r = runProcess({testsupport::kImageMetaPath, testsupport::base64Encode(uri)},
                                  readFile(uri).substr(0, 102400));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const auto lines = testsupport::splitLines(r.out);
        ASSERT_EQ(lines.size(), 1u) << r.out;
        EXPECT_EQ(json::parse(json::parse(lines[0])["frame"].get<std::string>()), record) << lines[0];
    }
}

// The small survey with embedded metadata, written twice into two folders
// (once for the whole suite: CTest runs every test in a process of its own).
class Survey : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<testsupport::TempDir>("survey");
        for (const char* name : {"a", "b"}) {
            const auto r = runProcess(
                {testsupport::kSampleFlightPath, "--survey", "small", "--embed-metadata", dir_->file(name)}, "", 300.0);
            ASSERT_EQ(r.exitCode, 0) << r.err;
            ASSERT_EQ(r.out, dir_->file(name) + "/frames.json\n");
        }
        records_ = json::parse(readFile(dir_->file("a") + "/frames.json"));
        std::string error;
        ASSERT_TRUE(truth_.load(dir_->file("a") + "/truth", error)) << error;
    }
    static void TearDownTestSuite() { dir_.reset(); }
    void SetUp() override { ASSERT_EQ(records_.size(), 12u) << "the survey was not written"; }

    // The checks of one survey, run by one test so that it is written once.
    void SameBytesTwice();
    void FramesAreLargeEnoughToBeScaled();
    void RecordsPlaceTheTargetsOnTheirImages();
    void ForwardOverlapIsAsStated();
    void EmbeddedMetadataIsTheFrameRecord();
    void ImageMetaPrintsTheFrameRecord();

    static std::unique_ptr<testsupport::TempDir> dir_;
    static json records_;
    static survey::SurveyTruth truth_;
};

std::unique_ptr<testsupport::TempDir> Survey::dir_;
json Survey::records_;
survey::SurveyTruth Survey::truth_;

}  // namespace

void Survey::SameBytesTwice() {
    const fs::path a = dir_->file("a"), b = dir_->file("b");
    std::map<std::string, std::string> first, second;
    for (const auto& entry : fs::recursive_directory_iterator(a))
        if (entry.is_regular_file()) first[fs::relative(entry.path(), a).string()] = readFile(entry.path());
    for (const auto& entry : fs::recursive_directory_iterator(b))
        if (entry.is_regular_file()) second[fs::relative(entry.path(), b).string()] = readFile(entry.path());
    ASSERT_EQ(first.size(), second.size());
    ASSERT_EQ(first.size(), 12u + 1 + 4);  // frames, dataset, truth
    for (auto& [name, bytes] : first) {
        ASSERT_TRUE(second.count(name)) << name;
        std::string other = second[name];
        if (name == "frames.json") {
            // The records name their images by absolute path.
            for (size_t at; (at = other.find(b.string())) != std::string::npos;) other.replace(at, b.string().size(), a.string());
        }
        EXPECT_TRUE(bytes == other) << name;
    }
}

void Survey::FramesAreLargeEnoughToBeScaled() {
    ASSERT_EQ(records_.size(), 12u);
    for (const json& record : records_) {
        const cv::Mat image = cv::imread(record["uri"].get<std::string>(), cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(image.empty()) << record["uri"];
        EXPECT_EQ(image.type(), CV_8UC3);
        EXPECT_EQ(image.cols, record["calibration"]["width"].get<double>());
        EXPECT_EQ(image.rows, record["calibration"]["height"].get<double>());
        EXPECT_GT(image.cols, 960);
    }
}

// Every target of the truth, projected with the records' poses, lands on the
// corner where its four squares meet in the image.
void Survey::RecordsPlaceTheTargetsOnTheirImages() {
    const json& targets = truth_.description()["targets"];
    ASSERT_GE(targets.size(), 6u);
    std::map<std::string, int> seen;
    int observations = 0;
    for (const json& record : records_) {
        cv::Mat grey = cv::imread(record["uri"].get<std::string>(), cv::IMREAD_GRAYSCALE);
        ASSERT_FALSE(grey.empty());
        for (const json& t : targets) {
            const cv::Vec3d p = project(record, ecef(t["latitude"], t["longitude"], t["height"]));
            if (p[2] <= 0 || p[0] < 20 || p[1] < 20 || p[0] > grey.cols - 21 || p[1] > grey.rows - 21) continue;
            const std::string what = record["uri"].get<std::string>() + " " + t["name"].get<std::string>();
            // Opposite quadrants alike, neighbouring ones black and white.
            const auto mean = [&](int dx, int dy) {
                return cv::mean(grey(cv::Rect(static_cast<int>(p[0]) + dx, static_cast<int>(p[1]) + dy, 4, 4)))[0];
            };
            const double q[4] = {mean(2, 2), mean(-6, 2), mean(-6, -6), mean(2, -6)};
            EXPECT_LT(std::abs(q[0] - q[2]), 40) << what;
            EXPECT_LT(std::abs(q[1] - q[3]), 40) << what;
            EXPECT_GT(std::abs(q[0] - q[1]), 120) << what;
            std::vector<cv::Point2f> corner{cv::Point2f(static_cast<float>(p[0]), static_cast<float>(p[1]))};
            cv::cornerSubPix(grey, corner, cv::Size(5, 5), cv::Size(-1, -1),
                             cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 50, 0.001));
            EXPECT_LT(std::hypot(corner[0].x - p[0], corner[0].y - p[1]), 0.5) << what;
            ++seen[t["name"]];
            ++observations;
        }
    }
    EXPECT_GE(observations, 30);
    // Both roofs and the hilltop are seen: their heights in the truth hold.
    for (const char* name : {"roof_a", "roof_b", "hilltop", "embankment", "centre"}) EXPECT_GE(seen[name], 2) << name;
    for (const json& t : targets) {
        const double h = truth_.heightAt(t["east"], t["north"]);
        if (!std::isnan(h)) {
            EXPECT_NEAR(h, t["up"].get<double>(), 0.01) << t["name"];
        }
    }
}

void Survey::ForwardOverlapIsAsStated() {
    const json& flight = truth_.description()["flight"];
    const double stated = flight["forward_overlap"];
    EXPECT_GE(stated, 0.70);
    EXPECT_LE(stated, 0.80);
    const int strips = flight["strips"], perStrip = flight["frames_per_strip"];
    ASSERT_EQ(records_.size(), static_cast<size_t>(strips * perStrip));
    EXPECT_GE(strips, 2);
    const double takeoff = truth_.description()["takeoff_height"];
    double sum = 0.0;
    int pairs = 0;
    for (int s = 0; s < strips; ++s)
        for (int j = 0; j + 1 < perStrip; ++j) {
            const json& r0 = records_[s * perStrip + j];
            const json& r1 = records_[s * perStrip + j + 1];
            const cv::Vec3d c0 = truth_.frame().fromGeodetic(r0["gps"]["latitude"], r0["gps"]["longitude"], r0["gps"]["altitude"]);
            const cv::Vec3d c1 = truth_.frame().fromGeodetic(r1["gps"]["latitude"], r1["gps"]["longitude"], r1["gps"]["altitude"]);
            // Strips run east and west; the image's height lies along them.
            const double footprint = ((c0[2] + c1[2]) / 2 - takeoff) * r0["calibration"]["height"].get<double>() /
                                     r0["calibration"]["fy"].get<double>();
            const double overlap = 1.0 - std::abs(c1[0] - c0[0]) / footprint;
            EXPECT_GE(overlap, 0.70) << s << " " << j;
            EXPECT_LE(overlap, 0.80) << s << " " << j;
            EXPECT_LT(std::abs(c1[1] - c0[1]), 2.0) << "same strip";
            sum += overlap;
            ++pairs;
        }
    EXPECT_NEAR(sum / pairs, stated, 0.01);
    // Neighbouring strips overlap side by side as well.
    const json& a = records_[0];
    const json& b = records_[perStrip];
    const cv::Vec3d ca = truth_.frame().fromGeodetic(a["gps"]["latitude"], a["gps"]["longitude"], a["gps"]["altitude"]);
    const cv::Vec3d cb = truth_.frame().fromGeodetic(b["gps"]["latitude"], b["gps"]["longitude"], b["gps"]["altitude"]);
    const double across = (ca[2] - takeoff) * a["calibration"]["width"].get<double>() / a["calibration"]["fx"].get<double>();
    EXPECT_GT(1.0 - std::abs(ca[1] - cb[1]) / across, 0.5);
}

void Survey::EmbeddedMetadataIsTheFrameRecord() {
    std::vector<std::string> args{testsupport::kExiftoolPath, "-n", "-j", "-G1"};
    for (const json& record : records_) args.push_back(record["uri"]);
    const auto r = runProcess(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const json read = json::parse(r.out);
    ASSERT_EQ(read.size(), records_.size());
    const auto num = [](const json& v) { return v.is_string() ? std::stod(v.get<std::string>()) : v.get<double>(); };
    for (size_t i = 0; i < read.size(); ++i) {
        const json& x = read[i];
        const json& rec = records_[i];
        const std::string what = rec["uri"];
        EXPECT_EQ(x["SourceFile"], rec["uri"]);
        EXPECT_EQ(x["IFD0:Make"], "DJI") << what;
        EXPECT_EQ(num(x["ExifIFD:ExifImageWidth"]), rec["calibration"]["width"].get<double>()) << what;
        EXPECT_EQ(num(x["ExifIFD:ExifImageHeight"]), rec["calibration"]["height"].get<double>()) << what;
        EXPECT_EQ(num(x["XMP-drone-dji:Latitude"]), rec["gps"]["latitude"].get<double>()) << what;
        EXPECT_EQ(num(x["XMP-drone-dji:Longitude"]), rec["gps"]["longitude"].get<double>()) << what;
        EXPECT_EQ(num(x["XMP-drone-dji:AbsoluteAltitude"]), rec["gps"]["altitude"].get<double>()) << what;
        EXPECT_EQ(num(x["XMP-drone-dji:RelativeAltitude"]), rec["relative_altitude"].get<double>()) << what;
        EXPECT_EQ(num(x["XMP-drone-dji:GimbalPitchDegree"]), rec["attitude"]["pitch"].get<double>()) << what;
        EXPECT_EQ(num(x["XMP-drone-dji:GimbalYawDegree"]), rec["attitude"]["yaw"].get<double>()) << what;
        EXPECT_EQ(num(x["XMP-drone-dji:GimbalRollDegree"]), rec["attitude"]["roll"].get<double>()) << what;
        EXPECT_EQ(num(x["XMP-drone-dji:RtkStdLon"]), rec["rtk_std"]["longitude"].get<double>()) << what;
        EXPECT_EQ(num(x["XMP-drone-dji:RtkStdLat"]), rec["rtk_std"]["latitude"].get<double>()) << what;
        EXPECT_EQ(num(x["XMP-drone-dji:RtkStdHgt"]), rec["rtk_std"]["altitude"].get<double>()) << what;
        const std::string dewarp = x["XMP-drone-dji:DewarpData"];
        EXPECT_EQ(std::stod(dewarp.substr(dewarp.find(';') + 1)), rec["calibration"]["fx"].get<double>()) << what;
        // The EXIF position, to the precision of its rationals.
        EXPECT_NEAR(num(x["GPS:GPSLatitude"]), rec["gps"]["latitude"].get<double>(), 1e-7) << what;
        EXPECT_NEAR(num(x["GPS:GPSLongitude"]), rec["gps"]["longitude"].get<double>(), 1e-7) << what;
        EXPECT_NEAR(num(x["GPS:GPSAltitude"]), rec["gps"]["altitude"].get<double>(), 1e-3) << what;
        // The capture time, in UTC.
        std::tm tm{};
        ASSERT_TRUE(strptime(x["IFD0:ModifyDate"].get<std::string>().c_str(), "%Y:%m:%d %H:%M:%S", &tm)) << what;
        EXPECT_EQ(timegm(&tm), rec["timestamp"].get<int64_t>()) << what;
    }
}

void Survey::ImageMetaPrintsTheFrameRecord() { expectImageMetaPrintsTheRecords(records_); }

TEST_F(Survey, WrittenAlikeTwiceAndTrueToItsRecords) {
    {
        SCOPED_TRACE("SameBytesTwice");
        SameBytesTwice();
    }
    {
        SCOPED_TRACE("FramesAreLargeEnoughToBeScaled");
        FramesAreLargeEnoughToBeScaled();
    }
    {
        SCOPED_TRACE("RecordsPlaceTheTargetsOnTheirImages");
        RecordsPlaceTheTargetsOnTheirImages();
    }
    {
        SCOPED_TRACE("ForwardOverlapIsAsStated");
        ForwardOverlapIsAsStated();
    }
    {
        SCOPED_TRACE("EmbeddedMetadataIsTheFrameRecord");
        EmbeddedMetadataIsTheFrameRecord();
    }
    {
        SCOPED_TRACE("ImageMetaPrintsTheFrameRecord");
        ImageMetaPrintsTheFrameRecord();
    }
}

// The flat surveys: the same frames from the same true shots; "flat" records
// them as they are, "flat-noisy" with errors of the stated sigmas, and says so.
TEST(FlatSurveys, NoiseLiesInTheRecordsOnly) {
    const testsupport::TempDir dir("survey-flat");
    std::map<std::string, json> records;
    for (const char* name : {"flat", "flat-noisy"}) {
        const auto r = runProcess({testsupport::kSampleFlightPath, "--survey", name, dir.file(name)}, "", 300.0);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        records[name] = json::parse(readFile(dir.file(name) + "/frames.json"));
        ASSERT_EQ(records[name].size(), 30u) << name;
    }
    survey::SurveyTruth truth;
    std::string error;
    ASSERT_TRUE(truth.load(dir.file("flat-noisy") + "/truth", error)) << error;
    const json& d = truth.description();
    EXPECT_EQ(d["ground"], "flat");
    EXPECT_EQ(d["flight"]["height"], 100.0);
    EXPECT_EQ(d["camera"]["fx"], 1000.0);
    EXPECT_TRUE(d["buildings"].empty());
    EXPECT_EQ(cv::countNonZero(truth.roofs()), 0);
    double lo = 0, hi = 0;
    cv::minMaxLoc(truth.height(), &lo, &hi);
    EXPECT_NEAR(lo, d["ground_height"].get<double>(), 1e-4);
    EXPECT_NEAR(hi, d["ground_height"].get<double>(), 1e-4);

    // Frame by frame: the same image; the exact record at the true shot,
    // the noisy one off by its errors.
    std::vector<double> horizontal, vertical, attitude;
    for (size_t i = 0; i < 30; ++i) {
        const json& exact = records["flat"][i];
        const json& noisy = records["flat-noisy"][i];
        const json& shot = d["shots"][i];
        SCOPED_TRACE(shot["image"].get<std::string>());
        EXPECT_EQ(readFile(exact["uri"].get<std::string>()), readFile(noisy["uri"].get<std::string>()));
        const cv::Vec3d truePosition(shot["east"], shot["north"], shot["up"]);
        const auto local = [&](const json& record) {
            const json& g = record["gps"];
            return truth.frame().fromGeodetic(g["latitude"], g["longitude"], g["altitude"]);
        };
        EXPECT_LT(cv::norm(local(exact) - truePosition), 0.002);
        const cv::Vec3d off = local(noisy) - truePosition;
        horizontal.insert(horizontal.end(), {off[0], off[1]});
        vertical.push_back(off[2]);
        for (const char* angle : {"pitch", "yaw", "roll"}) {
            EXPECT_NEAR(exact["attitude"][angle].get<double>(), shot[angle].get<double>(), 1e-9) << angle;
            attitude.push_back(noisy["attitude"][angle].get<double>() - shot[angle].get<double>());
        }
        EXPECT_NEAR(noisy["relative_altitude"].get<double>(),
                    noisy["gps"]["altitude"].get<double>() - d["takeoff_height"].get<double>(), 0.002);
        EXPECT_EQ(exact["rtk_std"], json({{"longitude", 0.02}, {"latitude", 0.02}, {"altitude", 0.05}}));
        EXPECT_EQ(noisy["rtk_std"], json({{"longitude", 2.0}, {"latitude", 2.0}, {"altitude", 3.0}}));
        EXPECT_EQ(noisy["attitude_std"], json({{"pitch", 1.0}, {"yaw", 1.0}, {"roll", 1.0}}));
    }
    const auto rms = [](const std::vector<double>& v) {
        double sum = 0;
        for (double x : v) sum += x * x;
        return std::sqrt(sum / v.size());
    };
    std::printf("record errors: horizontal %.2f m, vertical %.2f m, attitude %.2f degrees (RMS)\n", rms(horizontal),
                rms(vertical), rms(attitude));
    EXPECT_NEAR(rms(horizontal), 2.0, 0.5);
    EXPECT_NEAR(rms(vertical), 3.0, 0.9);
    EXPECT_NEAR(rms(attitude), 1.0, 0.25);
}

TEST(SurveyProgram, UsageErrors) {
    const testsupport::TempDir dir("survey-usage");
    // A plan file flies the long survey only, and alone.
    std::ofstream(dir.file("plan.json")) << R"({"strips": [[[0, 100], [1, 100], [2, 100]]]})";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--survey", "medium", dir.file("x")},
          {"--survey", "small"},
          {"--embed-metadata", dir.file("x")},
          {"--survey", "small", "--frames", "10", dir.file("x")},
          {"--frames", "10", dir.file("x")},
          {"--survey", "long", "--frames", "0", dir.file("x")},
          {"--survey", "long", "--frames", "2.5", dir.file("x")},
          {"--survey", "long", dir.file("x"), "--frames"},
          {"--survey", "small", "--plan", dir.file("plan.json"), dir.file("x")},
          {"--plan", dir.file("plan.json"), dir.file("x")},
          {"--survey", "long", "--frames", "3", "--plan", dir.file("plan.json"), dir.file("x")}}) {
        std::vector<std::string> argv{testsupport::kSampleFlightPath};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto r = runProcess(argv);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("usage: sample_flight"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir.file("x")));
    }
    // Plans that cannot be flown are named before anything is written.
    struct Bad {
        const char* plan;
        const char* says;
    };
    for (const Bad& bad :
         {Bad{"[1, 2]", "is not a JSON object with \"strips\""},
          Bad{R"({"strips": [[[0, 100], [1]]]})", "not [place, height]"},
          Bad{R"({"strips": [[[0, 100]], [], [[0, 100]]]})", "strip 2 after strip 0"},
          Bad{R"({"strips": [[[-1, 100]]]})", "cannot be flown"},
          Bad{R"({"strips": [[[0, 0]]]})", "cannot be flown"},
          Bad{R"({"strips": []})", "a plan needs one shot or more"},
          Bad{R"({"camera": {"width": 640, "height": 480}, "strips": [[[0, 100]]]})", "camera needs a \"focal\""},
          Bad{R"({"strips": [[[0, 100]]], "half_turn": {"strip": 1, "place": 0, "radius": 70}})",
              "\"half_turn\" needs"},
          Bad{R"({"strips": [[[0, 100]]], "half_turn": {"strip": 0, "place": -1, "radius": 70}})",
              "\"half_turn\" needs"},
          Bad{R"({"strips": [[[0, 100]]], "half_turn": {"strip": 0, "place": 0, "radius": 0}})", "\"half_turn\" needs"},
          Bad{R"({"strips": [[[0, 100]]], "half_turn": {"strip": 0.5, "place": 0, "radius": 70}})",
              "\"half_turn\" needs"},
          Bad{R"({"strips": [[[0, 100]]], "half_turn": [0, 0, 70]})", "\"half_turn\" needs"},
          Bad{R"({"strips": [[[0, 100]]], "half_turn": {"strip": 0, "place": 0, "radius": 70, "across": "13"}})",
              "\"across\" of metres"},
          Bad{R"({"strips": [[[0, 100]]], "half_turn": {"strip": 0, "place": 0, "radius": 70, "across": null}})",
              "\"across\" of metres"},
          Bad{R"({"strips": [[[0, 100]]], "half_turn": {"strip": 0, "place": 0, "radius": 70, "across": 10001}})",
              "\"across\" of metres"},
          Bad{R"({"strips": [[[0, 100]]], "half_turn": {"strip": 0, "place": 0, "radius": 70, "across": -10001}})",
              "\"across\" of metres"},
          Bad{R"({"strips": [[[0, 100]]], "repeat": {"east": 0, "north": 54}})", "\"repeat\" needs"},
          Bad{R"({"strips": [[[0, 100]]], "repeat": {"east": 72, "north": -54}})", "\"repeat\" needs"},
          Bad{R"({"strips": [[[0, 100]]], "repeat": {"east": 10001, "north": 54}})", "\"repeat\" needs"},
          Bad{R"({"strips": [[[0, 100]]], "repeat": {"east": 72, "north": 10000.5}})", "\"repeat\" needs"},
          Bad{R"({"strips": [[[0, 100]]], "repeat": {"east": "72", "north": 54}})", "\"repeat\" needs"},
          Bad{R"({"strips": [[[0, 100]]], "repeat": {"east": 72}})", "\"repeat\" needs"},
          Bad{R"({"strips": [[[0, 100]]], "repeat": [72, 54]})", "\"repeat\" needs"}}) {
        SCOPED_TRACE(bad.plan);
        std::ofstream(dir.file("bad.json")) << bad.plan;
        const auto r = runProcess(
            {testsupport::kSampleFlightPath, "--survey", "long", "--plan", dir.file("bad.json"), dir.file("x")});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find(bad.says), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir.file("x")));
    }
}

// A plan's disc that looks the same turned half round the point under a
// place: the frame shot over that point, as OpenCV reads it, matches itself
// turned half round (phase correlation, which finds the shift that the
// shot's small deviations leave), where a frame beyond the disc does not; the truth's
// colour follows the disc inside and the texture outside.
TEST(PlannedSurvey, HalfTurnDiscLooksTheSameTurnedHalfRound) {
    const testsupport::TempDir dir("survey-half-turn");
    std::ofstream(dir.file("plan.json"))
        << R"({"strips": [[[0, 100], [1, 100], [7, 100]]], "half_turn": {"strip": 0, "place": 1, "radius": 70}})";
    const auto r = runProcess(
        {testsupport::kSampleFlightPath, "--survey", "long", "--plan", dir.file("plan.json"), dir.file("flight")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto likeTurned = [&](const std::string& name) {
        cv::Mat view = cv::imread(dir.file("flight/" + name), cv::IMREAD_GRAYSCALE), turned;
        EXPECT_FALSE(view.empty()) << name;
        view.convertTo(view, CV_64F);
        cv::rotate(view, turned, cv::ROTATE_180);
        double response = 0.0;
        cv::phaseCorrelate(view, turned, cv::noArray(), &response);
        return response;
    };
    const double over = likeTurned("frame_001.jpg"), beyond = likeTurned("frame_002.jpg");
    std::cout << "phase correlation with itself turned half round: over the point " << over << ", beyond the disc "
              << beyond << std::endl;
    EXPECT_GT(over, 0.2);
    EXPECT_LT(beyond, 0.1);

    survey::SurveyTruth truth;
    std::string error;
    ASSERT_TRUE(truth.load(dir.file("flight/truth"), error)) << error;
    const nlohmann::json& disc = truth.description()["texture"]["half_turn"];
    const cv::Vec2d centre(disc["east"].get<double>(), disc["north"].get<double>());
    EXPECT_NEAR(centre[0], -60.0, 1e-9);  // place 1 of a strip of places 0 to 7, 24 m apart
    EXPECT_NEAR(centre[1], 0.0, 1e-9);
    EXPECT_EQ(disc["radius"].get<double>(), 70.0);
    const survey::TexturedGround plain(truth.description()["ground_height"].get<double>(),
                                       truth.description()["texture"]["seed"].get<uint64_t>());
    int inside = 0, outside = 0;
    for (const cv::Vec2d& d : {cv::Vec2d(3.1, 7.7), cv::Vec2d(-40.2, 20.5), cv::Vec2d(55.0, -30.3), cv::Vec2d(0, 69)}) {
        const cv::Vec2d a = centre + d, b = centre - d;
        inside += truth.colourAt(a[0], a[1]) == truth.colourAt(b[0], b[1]) ? 1 : 0;
        const cv::Vec2d far = centre + 1.5 * d / cv::norm(d) * 70.0;
        const cv::Vec3d texture = plain.colourAt(far[0], far[1]);
        outside += truth.colourAt(far[0], far[1]) == cv::Vec3b(cv::saturate_cast<uint8_t>(texture[0]),
                                                               cv::saturate_cast<uint8_t>(texture[1]),
                                                               cv::saturate_cast<uint8_t>(texture[2]))
                       ? 1
                       : 0;
    }
    EXPECT_EQ(inside, 4);
    EXPECT_EQ(outside, 4);
}

// A plan of shots placed one by one: a hover, a halved spacing and a climb
// within a strip fly where the plan puts them, in flight order, strips in
// their serpentine; the views stay within the area the truth describes.
TEST(PlannedSurvey, ShotsFlyWhereThePlanPutsThem) {
    survey::SurveyPlan plan;
    ASSERT_TRUE(survey::SurveyPlan::byName("long", plan));
    const std::vector<survey::PlannedShot> planned = {{0, 0, 100}, {0, 1, 100}, {0, 1, 100}, {0, 1, 100}, {0, 1.5, 110},
                                                      {0, 2, 140}, {1, 0, 140}, {1, 2, 140}, {1, 3, 120}};
    std::string error;
    ASSERT_TRUE(plan.setPlanned(planned, error)) << error;
    EXPECT_EQ(plan.strips, 2);
    EXPECT_EQ(plan.framesPerStrip, 4);
    const double ground = survey::ReliefScene::takeoffHeight();
    const std::vector<survey::SurveyShot> shots = plan.shots(ground);
    ASSERT_EQ(shots.size(), planned.size());
    const survey::LocalFrame frame(plan.latitude, plan.longitude);
    const cv::Vec2d half = plan.halfExtent();
    const cv::Matx33d Kinv = plan.camera.K().inv();
    for (size_t i = 0; i < shots.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "shot " << i);
        const survey::SurveyShot& s = shots[i];
        const survey::PlannedShot& p = planned[i];
        EXPECT_EQ(s.index, static_cast<int>(i));
        EXPECT_EQ(s.strip, p.strip);
        const cv::Vec3d c = frame.fromGeodetic(s.latitude, s.longitude, s.altitude);
        // Places count from the strip's start: the east-bound strip's west
        // end, the west-bound strip's east end.
        const double along = (p.position - (plan.framesPerStrip - 1) / 2.0) * plan.spacing;
        EXPECT_NEAR(c[0], p.strip % 2 == 0 ? along : -along, 0.5);
        EXPECT_NEAR(c[1], (0.5 - p.strip) * plan.stripSpacing, 0.7);
        EXPECT_NEAR(c[2] - ground, p.height, 0.4);
        EXPECT_NEAR(s.relativeAltitude, c[2] - ground, 0.01);
        const cv::Matx33d R = frame.cameraToLocal(s.latitude, s.longitude, s.pitch, s.yaw, s.roll);
        for (const cv::Point2d corner :
             {cv::Point2d(0, 0), cv::Point2d(640, 0), cv::Point2d(0, 480), cv::Point2d(640, 480)}) {
            const cv::Vec3d ray = R * (Kinv * cv::Vec3d(corner.x, corner.y, 1.0));
            const cv::Vec3d g = c + ray * ((ground - c[2]) / ray[2]);
            EXPECT_LT(std::abs(g[0]), half[0]);
            EXPECT_LT(std::abs(g[1]), half[1]);
        }
    }
    // The uniform plans fly as before: the same shots with the planned
    // places and heights as theirs.
    survey::SurveyPlan uniform, same;
    ASSERT_TRUE(survey::SurveyPlan::byName("long", uniform));
    ASSERT_TRUE(survey::SurveyPlan::byName("long", same));
    std::vector<survey::PlannedShot> even;
    for (int s = 0; s < uniform.strips; ++s)
        for (int j = 0; j < uniform.framesPerStrip; ++j) even.push_back({s, double(j), uniform.height});
    ASSERT_TRUE(same.setPlanned(even, error)) << error;
    expectSameShots(uniform.shots(ground), same.shots(ground));
}

// --k1: every frame is the pinhole view seen through a lens with that
// radial distortion, so that OpenCV's undistortion gives the pinhole view
// back; the truth carries k1, the records still say none.
TEST(SurveyLens, RenderedWithRadialDistortion) {
    constexpr double kK1 = -0.05;
    survey::SurveyPlan plan;
    ASSERT_TRUE(survey::SurveyPlan::byName("small", plan));
    const cv::Vec2d half = plan.halfExtent();
    const survey::ReliefScene scene(-half[0], -half[1], half[0], half[1], 0.1, plan.seed);
    const survey::LocalFrame frame(plan.latitude, plan.longitude);
    const survey::SurveyShot s = plan.shots(survey::ReliefScene::takeoffHeight())[3];
    const cv::Vec3d C = frame.fromGeodetic(s.latitude, s.longitude, s.altitude);
    const cv::Matx33d R = frame.cameraToLocal(s.latitude, s.longitude, s.pitch, s.yaw, s.roll);
    const cv::Size size(plan.camera.width, plan.camera.height);
    const cv::Mat K(plan.camera.K());
    const cv::Mat pinhole = scene.render(plan.camera.K(), R, C, size);
    const cv::Mat bent = scene.render(plan.camera.K(), R, C, size, nullptr, kK1);
    cv::Mat undone;
    cv::undistort(bent, undone, K, std::vector<double>{kK1, 0.0, 0.0, 0.0});
    // Within the frame's inner part (the undistortion samples the border's last pixels).
    const cv::Rect inner(size.width / 20, size.height / 20, size.width * 9 / 10, size.height * 9 / 10);
    const double bentOff = cv::norm(bent(inner), pinhole(inner), cv::NORM_L1) / inner.area();
    const double undoneOff = cv::norm(undone(inner), pinhole(inner), cv::NORM_L1) / inner.area();
    std::cout << "mean difference from the pinhole view: bent " << bentOff << ", undistorted " << undoneOff << std::endl;
    EXPECT_GT(bentOff, 5.0 * undoneOff);
    // The centre stays put: the images agree there without undistortion.
    const cv::Rect centre(size.width / 2 - 20, size.height / 2 - 20, 40, 40);
    EXPECT_LT(cv::norm(bent(centre), pinhole(centre), cv::NORM_L1) / centre.area(), undoneOff + 1.0);

    const testsupport::TempDir dir("survey-lens");
    const auto r = runProcess({testsupport::kSampleFlightPath, "--survey", "small", "--k1", "-0.05", dir.file("s")}, "", 300.0);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const json truth = json::parse(readFile(dir.file("s") + "/truth/truth.json"));
    EXPECT_EQ(truth["camera"]["k1"].get<double>(), kK1);
    const json records = json::parse(readFile(dir.file("s") + "/frames.json"));
    ASSERT_EQ(records.size(), 12u);
    for (const json& record : records) EXPECT_EQ(record["calibration"]["k1"].get<double>(), 0.0);
    const cv::Mat written = cv::imread(records[3]["uri"].get<std::string>(), cv::IMREAD_COLOR);
    ASSERT_EQ(written.size(), size);
    EXPECT_LT(cv::norm(written(inner), bent(inner), cv::NORM_L1) / inner.area(), 0.5 * bentOff) << "frame 3 is the bent view";

    for (const std::vector<std::string>& args : {std::vector<std::string>{"--k1", "-0.05", dir.file("x")},
                                                 {"--survey", "small", "--k1", "bent", dir.file("x")},
                                                 {"--survey", "small", "--k1", "2", dir.file("x")},
                                                 {"--survey", "small", dir.file("x"), "--k1"}}) {
        std::vector<std::string> argv{testsupport::kSampleFlightPath};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto u = runProcess(argv);
        EXPECT_EQ(u.exitCode, 1);
        EXPECT_NE(u.err.find("[--k1 K]"), std::string::npos) << u.err;
        EXPECT_FALSE(fs::exists(dir.file("x")));
    }
}

// The local frame of the surveys keeps the geodetic positions it has recorded
// (within a nanodegree and a millimetre), and goes back to its local points.
TEST(SurveyLocalFrame, KeepsItsRecordedGeodeticPositions) {
    struct Case {
        cv::Vec3d local, geodetic;
    };
    const Case cases[] = {
        {{0, 0, 0}, {22.5, 113.9, 0.0}},
        {{350, -220, 120}, {22.498013313698014, 113.903401371977, 120.01341232471168}},
        {{-800, 600, 95.5}, {22.505417968265053, 113.89222499184359, 95.578515430912375}},
        {{1500, 1500, -30}, {22.513544990710418, 113.91457927854368, -29.646389761939645}},
    };
    const survey::LocalFrame frame(22.5, 113.9);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.local);
        const cv::Vec3d g = frame.toGeodetic(c.local);
        EXPECT_NEAR(g[0], c.geodetic[0], 1e-9);
        EXPECT_NEAR(g[1], c.geodetic[1], 1e-9);
        EXPECT_NEAR(g[2], c.geodetic[2], 1e-3);
        const cv::Vec3d back = frame.fromGeodetic(c.geodetic[0], c.geodetic[1], c.geodetic[2]);
        EXPECT_LT(cv::norm(back - c.local), 1e-3);
    }
}

// ---- the long survey -------------------------------------------------------------

// Thirteen east-west strips of twelve frames, longer than the live front
// end's window of 8 frames, flown in a serpentine 100 m above level ground
// with 75 % forward and 60 % side overlap, and recorded exactly with RTK
// accuracies; cut short, the same shots up to the cut.
TEST(LongSurvey, PlanFliesLongStripsWithTheStatedOverlaps) {
    survey::SurveyPlan plan;
    ASSERT_TRUE(survey::SurveyPlan::byName("long", plan));
    EXPECT_TRUE(plan.texturedGround);
    EXPECT_EQ(plan.camera.width, 640);
    EXPECT_EQ(plan.camera.height, 480);
    EXPECT_NEAR(plan.forwardOverlap(), 0.75, 1e-9);
    EXPECT_NEAR(plan.sideOverlap(), 0.60, 1e-9);
    const double ground = survey::ReliefScene::takeoffHeight();
    const std::vector<survey::SurveyShot> shots = plan.shots(ground);
    ASSERT_GE(shots.size(), 150u);
    ASSERT_EQ(shots.size(), static_cast<size_t>(plan.strips * plan.framesPerStrip));
    EXPECT_GT(plan.framesPerStrip, 8);

    const survey::LocalFrame frame(plan.latitude, plan.longitude);
    const cv::Matx33d Kinv = plan.camera.K().inv();
    const cv::Vec2d half = plan.halfExtent();
    const double along = plan.height * plan.camera.height / plan.camera.fy;
    const double across = plan.height * plan.camera.width / plan.camera.fx;
    std::vector<cv::Vec3d> centres;
    for (const survey::SurveyShot& s : shots)
        centres.push_back(frame.fromGeodetic(s.latitude, s.longitude, s.altitude));
    double overlapSum = 0.0;
    int steps = 0;
    for (size_t i = 0; i < shots.size(); ++i) {
        const survey::SurveyShot& s = shots[i];
        SCOPED_TRACE(testing::Message() << "shot " << i);
        const int strip = static_cast<int>(i) / plan.framesPerStrip;
        const bool eastBound = strip % 2 == 0;
        EXPECT_EQ(s.index, static_cast<int>(i));
        EXPECT_EQ(s.strip, strip);
        EXPECT_NEAR(centres[i][2] - ground, 100.0, 0.5);
        EXPECT_NEAR(s.yaw, eastBound ? 90.0 : -90.0, 1.5);
        EXPECT_GE(s.pitch, -90.0);
        EXPECT_LE(s.pitch, -88.5);
        // The footprint lies within the area that the truth describes.
        const cv::Matx33d R = frame.cameraToLocal(s.latitude, s.longitude, s.pitch, s.yaw, s.roll);
        for (const cv::Point2d corner :
             {cv::Point2d(0, 0), cv::Point2d(640, 0), cv::Point2d(0, 480), cv::Point2d(640, 480)}) {
            const cv::Vec3d ray = R * (Kinv * cv::Vec3d(corner.x, corner.y, 1.0));
            const cv::Vec3d g = centres[i] + ray * ((ground - centres[i][2]) / ray[2]);
            EXPECT_LT(std::abs(g[0]), half[0]);
            EXPECT_LT(std::abs(g[1]), half[1]);
        }
        if (i + 1 == shots.size()) break;
        const cv::Vec3d step = centres[i + 1] - centres[i];
        if (shots[i + 1].strip == strip) {
            // Along the strip, in its direction.
            EXPECT_GT(eastBound ? step[0] : -step[0], 0.0);
            EXPECT_LT(std::abs(step[1]), 1.5);
            const double overlap = 1.0 - std::abs(step[0]) / along;
            EXPECT_GE(overlap, 0.73);
            EXPECT_LE(overlap, 0.77);
            overlapSum += overlap;
            ++steps;
        } else {
            // The turn: the next strip starts south, where this one ends.
            EXPECT_LT(std::abs(step[0]), 1.5);
            const double side = 1.0 - -step[1] / across;
            EXPECT_GE(side, 0.58);
            EXPECT_LE(side, 0.62);
        }
    }
    EXPECT_NEAR(overlapSum / steps, 0.75, 0.01);

    // Exact records, with RTK accuracies and the attitude accuracies of the other surveys.
    expectSameShots(plan.recorded(shots, ground), shots);
    EXPECT_EQ(std::vector<double>(plan.positionStd, plan.positionStd + 3), std::vector<double>({0.02, 0.02, 0.05}));
    EXPECT_EQ(std::vector<double>(plan.attitudeStd, plan.attitudeStd + 3), std::vector<double>({1.0, 10.0, 1.0}));

    // Cut after 30 frames: three strips, the last of six, the shots of three whole strips up to the cut.
    survey::SurveyPlan cut = plan, whole = plan;
    cut.strips = whole.strips = 3;
    cut.frames = 30;
    const std::vector<survey::SurveyShot> cutShots = cut.shots(ground), wholeShots = whole.shots(ground);
    ASSERT_EQ(cutShots.size(), 30u);
    EXPECT_EQ(cutShots.back().strip, 2);
    for (size_t i = 0; i < cutShots.size(); ++i) {
        EXPECT_EQ(cutShots[i].latitude, wholeShots[i].latitude);
        EXPECT_EQ(cutShots[i].longitude, wholeShots[i].longitude);
    }
}

namespace {

// The truth's colour over a square of 0.2 m, the ground of a pixel.
cv::Vec3d trueColourAround(const survey::SurveyTruth& truth, double east, double north) {
    cv::Vec3d sum(0, 0, 0);
    for (double de : {-0.05, 0.05})
        for (double dn : {-0.05, 0.05}) {
            const cv::Vec3b c = truth.colourAt(east + de, north + dn);
            sum += cv::Vec3d(c[0], c[1], c[2]) / 4.0;
        }
    return sum;
}

// The colour (sub-pixel) of a frame at the ground point (east, north) where
// its record puts it; false where the frame does not see the point.
bool seenAt(const survey::SurveyTruth& truth, const json& record, const cv::Mat& image, const cv::Vec2d& ground,
            cv::Vec3f& colour) {
    const double h = truth.description()["ground_height"];
    const cv::Vec3d p = project(record, truth.frame().toEcef({ground[0], ground[1], h}));
    if (p[2] <= 0 || p[0] < 2 || p[1] < 2 || p[0] > image.cols - 3 || p[1] > image.rows - 3) return false;
    cv::Mat pixel;
    cv::getRectSubPix(image, cv::Size(1, 1), cv::Point2f(float(p[0]), float(p[1])), pixel, CV_32F);
    colour = pixel.at<cv::Vec3f>(0, 0);
    return true;
}

// Mean difference (per channel) between a frame's pixels over the ground
// around the point under it and the colours that other(ground point, colour)
// gives for them (false to skip the point); samples counts the points
// compared.
template <class Other>
double differenceAround(const survey::SurveyTruth& truth, const json& record, const cv::Mat& image, Other other,
                        int& samples) {
    const cv::Vec3d centre = truth.frame().fromGeodetic(record["gps"]["latitude"], record["gps"]["longitude"], 0.0);
    double sum = 0.0;
    samples = 0;
    for (double de = -40.0; de <= 40.0; de += 2.3)
        for (double dn = -55.0; dn <= 55.0; dn += 2.9) {
            const cv::Vec2d ground(centre[0] + de, centre[1] + dn);
            cv::Vec3f seen, expected;
            if (!seenAt(truth, record, image, ground, seen) || !other(ground, expected)) continue;
            for (int k = 0; k < 3; ++k) sum += std::abs(seen[k] - expected[k]) / 3.0;
            ++samples;
        }
    return sum / std::max(samples, 1);
}

// Mean difference (per channel) between a frame's pixels and the truth's
// colour of the ground that its record puts there, the ground taken shift
// metres east of where it is.
double textureDifference(const survey::SurveyTruth& truth, const json& record, const cv::Mat& image, double shift) {
    int samples = 0;
    const double difference = differenceAround(
        truth, record, image,
        [&](const cv::Vec2d& ground, cv::Vec3f& colour) {
            colour = trueColourAround(truth, ground[0] + shift, ground[1]);
            return true;
        },
        samples);
    EXPECT_GT(samples, 333);
    return difference;
}

// A plan flown by sample_flight into dir/name, its frame records and images
// as OpenCV reads them, and its truth.
struct PlannedFlight {
    json records;
    std::vector<cv::Mat> images;
    survey::SurveyTruth truth;

    PlannedFlight(const testsupport::TempDir& dir, const std::string& name, const std::string& plan) {
        std::ofstream(dir.file(name + ".json")) << plan;
        const auto r = runProcess(
            {testsupport::kSampleFlightPath, "--survey", "long", "--plan", dir.file(name + ".json"), dir.file(name)},
            "", 300.0);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        if (r.exitCode != 0) return;
        records = json::parse(readFile(dir.file(name) + "/frames.json"));
        for (const json& record : records)
            images.push_back(cv::imread(record["uri"].get<std::string>(), cv::IMREAD_COLOR));
        std::string error;
        EXPECT_TRUE(truth.load(dir.file(name) + "/truth", error)) << error;
    }
};

cv::Vec2d vec2(const json& object) { return {object["east"].get<double>(), object["north"].get<double>()}; }

// Frames a and b of a flight where moved takes the ground around the point
// under frame a to ground that frame b sees: the count of points compared
// and, when it is 100 or more, expected alike there and not a metre east of
// it.
template <class Moved>
int expectSameGround(const PlannedFlight& flight, size_t a, size_t b, Moved moved) {
    SCOPED_TRACE(testing::Message() << "frame " << a << " against frame " << b);
    const auto difference = [&](const cv::Vec2d& nudge, int& samples) {
        return differenceAround(
            flight.truth, flight.records[a], flight.images[a],
            [&](const cv::Vec2d& ground, cv::Vec3f& colour) {
                return seenAt(flight.truth, flight.records[b], flight.images[b], moved(ground) + nudge, colour);
            },
            samples);
    };
    int samples = 0, nudgedSamples = 0;
    const double alike = difference(cv::Vec2d(0, 0), samples);
    if (samples < 100) return samples;
    const double nudged = difference(cv::Vec2d(1.0, 0.0), nudgedSamples);
    EXPECT_LT(alike, 8.0);
    EXPECT_GT(nudged, 2.0 * alike);
    return samples;
}

}  // namespace

// Written for 24 frames with embedded metadata: the truth is truth.json
// alone, the ground's height anywhere; every frame shows the truth's texture
// where its record puts it; no two frames see alike but where they overlap,
// also turned half round as a return strip sees the ground; image_meta reads
// every record back.
TEST(LongSurvey, FramesShowTheTruthsTextureWhereTheirRecordsSay) {
    const testsupport::TempDir dir("survey-long");
    const auto r = runProcess(
        {testsupport::kSampleFlightPath, "--survey", "long", "--frames", "24", "--embed-metadata", dir.file("s")}, "",
        300.0);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const json records = json::parse(readFile(dir.file("s") + "/frames.json"));
    ASSERT_EQ(records.size(), 24u);

    std::vector<std::string> truthFiles;
    for (const auto& entry : fs::directory_iterator(dir.file("s") + "/truth"))
        truthFiles.push_back(entry.path().filename().string());
    EXPECT_EQ(truthFiles, std::vector<std::string>{"truth.json"});
    survey::SurveyTruth truth;
    std::string error;
    ASSERT_TRUE(truth.load(dir.file("s") + "/truth", error)) << error;
    EXPECT_FALSE(truth.hasRasters());
    const json& d = truth.description();
    EXPECT_EQ(d["ground"], "flat");
    EXPECT_EQ(d["survey"], "long");
    EXPECT_EQ(d["flight"]["strips"], 2);
    EXPECT_EQ(d["shots"].size(), 24u);
    const double ground = d["ground_height"];
    EXPECT_EQ(ground, survey::ReliefScene::takeoffHeight());
    for (const cv::Point2d at : {cv::Point2d(0, 0), cv::Point2d(123.4, -987.6), cv::Point2d(-5000, 3000)})
        EXPECT_EQ(truth.heightAt(at.x, at.y), ground) << at;

    std::vector<cv::Mat> images;
    double near = 0.0, shifted = 0.0;
    for (const json& record : records) {
        SCOPED_TRACE(record["uri"].get<std::string>());
        EXPECT_EQ(record["rtk_std"], json({{"longitude", 0.02}, {"latitude", 0.02}, {"altitude", 0.05}}));
        EXPECT_EQ(record["attitude_std"], json({{"pitch", 1.0}, {"yaw", 10.0}, {"roll", 1.0}}));
        images.push_back(cv::imread(record["uri"].get<std::string>(), cv::IMREAD_COLOR));
        ASSERT_EQ(images.back().size(), cv::Size(640, 480));
        near += textureDifference(truth, record, images.back(), 0.0) / double(records.size());
        shifted += textureDifference(truth, record, images.back(), 1.0) / double(records.size());
    }
    std::printf("frames against the truth's texture: %.1f levels apart, %.1f with the ground 1 m off\n", near, shifted);
    EXPECT_LT(near, 8.0);
    EXPECT_GT(shifted, 2.0 * near);

    // Frame 0's middle (32 m square) against every other frame and turned half round.
    cv::Mat grey0;
    cv::cvtColor(images[0], grey0, cv::COLOR_BGR2GRAY);
    const cv::Mat patch = grey0(cv::Rect(240, 160, 160, 160)).clone();
    cv::Mat turned;
    cv::rotate(patch, turned, cv::ROTATE_180);
    const auto centre = [&](size_t i) {
        const json& g = records[i]["gps"];
        return truth.frame().fromGeodetic(g["latitude"], g["longitude"], g["altitude"]);
    };
    int seen = 0, apart = 0;
    double seenLeast = 1.0, apartMost = -1.0;
    for (size_t j = 1; j < images.size(); ++j) {
        cv::Mat grey, scores;
        cv::cvtColor(images[j], grey, cv::COLOR_BGR2GRAY);
        double best = 0.0, top = 0.0;
        for (const cv::Mat* t : std::initializer_list<const cv::Mat*>{&patch, &turned}) {
            cv::matchTemplate(grey, *t, scores, cv::TM_CCOEFF_NORMED);
            cv::minMaxLoc(scores, nullptr, &top);
            best = std::max(best, top);
        }
        const cv::Vec3d offset = centre(j) - centre(0);
        // The ground of frame 0's middle, 16 m either side, in frame j's footprint of 96 x 128 m.
        if (std::abs(offset[0]) < 30.0 && std::abs(offset[1]) < 46.0) {
            EXPECT_GT(best, 0.6) << "frame " << j << " sees frame 0's middle";
            seenLeast = std::min(seenLeast, best);
            ++seen;
        } else if (std::abs(offset[0]) > 66.0 || std::abs(offset[1]) > 82.0) {
            EXPECT_LT(best, 0.4) << "frame " << j << " sees other ground";
            apartMost = std::max(apartMost, best);
            ++apart;
        }
    }
    std::printf(
        "frame 0's middle: correlation at least %.2f in %d frames that see it, at most %.2f in %d that do not\n",
        seenLeast, seen, apartMost, apart);
    EXPECT_GE(seen, 1);
    EXPECT_GE(apart, 15);

    expectImageMetaPrintsTheRecords(records);
}

// A plan's repeating ground, alone and beside a half-turn disc: truth.json
// carries the period, and the truth's colour repeats with it on both sides
// of zero (the ground's own inside the first period), the disc looking the
// same turned half round and the ground outside it repeating. Every frame,
// as OpenCV reads it, sees the same ground one period over, within itself
// where its footprint (96 m east, 128 m north) exceeds the period and in the
// other frames, but not a metre beside that.
TEST(PlannedSurvey, RepeatingGroundLooksTheSameOnePeriodOver) {
    struct Case {
        const char* plan;
        cv::Vec2d period;
    };
    const testsupport::TempDir dir("survey-repeat");
    int row = 0;
    for (const Case& c :
         {Case{R"({"strips": [[[0, 100], [5, 100]]], "repeat": {"east": 120, "north": 90}})", {120, 90}},
          Case{R"({"strips": [[[0, 100], [1, 100]]], "repeat": {"east": 72, "north": 54}})", {72, 54}},
          Case{R"({"strips": [[[0, 100], [1, 100]]], "repeat": {"east": 72, "north": 54},
                   "half_turn": {"strip": 0, "place": 9, "across": -10, "radius": 30}})",
               {72, 54}}}) {
        SCOPED_TRACE(c.plan);
        const PlannedFlight flight(dir, "flight" + std::to_string(row++), c.plan);
        ASSERT_EQ(flight.images.size(), 2u);
        const json& texture = flight.truth.description()["texture"];
        EXPECT_EQ(texture["repeat"], json({{"east", c.period[0]}, {"north", c.period[1]}}));

        const survey::TexturedGround plain(flight.truth.description()["ground_height"].get<double>(),
                                           texture["seed"].get<uint64_t>());
        cv::Vec2d centre(0, 0);
        double radius = 0.0;
        if (texture.contains("half_turn")) {
            centre = vec2(texture["half_turn"]);
            radius = texture["half_turn"]["radius"].get<double>();
            for (const cv::Vec2d& d : {cv::Vec2d(3.25, 7.5), cv::Vec2d(-20.5, 12.75), cv::Vec2d(0, 29.5)}) {
                const cv::Vec2d a = centre + d, b = centre - d;
                EXPECT_EQ(flight.truth.colourAt(a[0], a[1]), flight.truth.colourAt(b[0], b[1])) << d;
            }
        }
        const auto inDisc = [&](const cv::Vec2d& p) { return cv::norm(p - centre) < radius; };
        int repeated = 0;
        for (const cv::Vec2d& p : {cv::Vec2d(5.5, 7.25), cv::Vec2d(31.75, 0.5), cv::Vec2d(60.25, 40.5)}) {
            const cv::Vec3d own = plain.colourAt(p[0], p[1]);
            const cv::Vec3b colour(cv::saturate_cast<uint8_t>(own[0]), cv::saturate_cast<uint8_t>(own[1]),
                                   cv::saturate_cast<uint8_t>(own[2]));
            EXPECT_EQ(flight.truth.colourAt(p[0], p[1]), colour) << p;
            for (const cv::Vec2d& k : {cv::Vec2d(1, 0), cv::Vec2d(0, 1), cv::Vec2d(-1, 0), cv::Vec2d(0, -1),
                                       cv::Vec2d(-2, 3), cv::Vec2d(5, -7)}) {
                const cv::Vec2d q = p + k.mul(c.period);
                if (inDisc(q)) continue;
                EXPECT_EQ(flight.truth.colourAt(q[0], q[1]), colour) << p << " moved by " << k;
                ++repeated;
            }
        }
        EXPECT_GE(repeated, 15);

        int within = 0, across = 0;
        for (size_t a = 0; a < flight.images.size(); ++a)
            for (size_t b = 0; b < flight.images.size(); ++b)
                for (const cv::Vec2d& k : {cv::Vec2d(1, 0), cv::Vec2d(-1, 0), cv::Vec2d(0, 1), cv::Vec2d(0, -1),
                                           cv::Vec2d(1, 1), cv::Vec2d(1, -1), cv::Vec2d(-1, 1), cv::Vec2d(-1, -1)}) {
                    const cv::Vec2d offset = k.mul(c.period);
                    SCOPED_TRACE(testing::Message() << "moved " << offset);
                    if (expectSameGround(flight, a, b, [&](const cv::Vec2d& g) { return g + offset; }) >= 100)
                        ++(a == b ? within : across);
                }
        std::cout << "periods seen within a frame " << within << " times, across frames " << across << " times"
                  << std::endl;
        EXPECT_GE(within, 1);
        EXPECT_GE(across, 1);
    }
}

// A half-turn disc whose centre lies at a fractional place and "across" the
// strip (to the north when positive, whichever way the strip is flown):
// truth.json's centre lies there among the shots of truth.json, and with a
// radius of 1000 m the truth's colour, and every pair of frames over points
// turned half round about the centre as OpenCV reads them, look the same
// turned half round (but not a metre beside that).
TEST(PlannedSurvey, HalfTurnCentreLiesAcrossTheStripAtAFractionalPlace) {
    // Shots 3 to 6: strip 3 (west-bound) at places 4, 4.5, 5 and 8; shots 7
    // to 10: strip 4 (east-bound) at places 3, 3.5, 4 and 7.
    const std::string strips =
        R"("strips": [[[0, 100]], [[0, 100]], [[0, 100]], [[4, 100], [4.5, 100], [5, 100], [8, 100]],
                      [[3, 100], [3.5, 100], [4, 100], [7, 100]]])";
    struct Case {
        const char* halfTurn;
        std::pair<int, int> between;              // shots whose midpoint the centre lies north of
        double north;                             // by so many metres
        std::vector<std::pair<int, int>> turned;  // frames over points turned half round about the centre
    };
    const Case cases[] = {
        {R"({"strip": 3, "place": 4.5, "across": 13, "radius": 1000})", {3, 5}, 13.0, {}},
        {R"({"strip": 3, "place": 4.5, "radius": 1000})", {3, 5}, 0.0, {{3, 5}, {4, 4}}},
        // Midway between strips 3 and 4, from either strip.
        {R"({"strip": 3, "place": 4.5, "across": -25.6, "radius": 1000})",
         {4, 8},
         0.0,
         {{3, 7}, {4, 8}, {5, 9}, {6, 10}}},
        {R"({"strip": 4, "place": 3.5, "across": 25.6, "radius": 1000})", {4, 8}, 0.0, {{3, 7}, {6, 10}}},
    };
    const testsupport::TempDir dir("survey-half-turn-across");
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.halfTurn);
        const PlannedFlight flight(dir, "flight" + std::to_string(row++),
                                   "{" + strips + R"(, "half_turn": )" + c.halfTurn + "}");
        ASSERT_EQ(flight.images.size(), 11u);
        const json& d = flight.truth.description();
        EXPECT_FALSE(d["texture"].contains("repeat"));
        const json& disc = d["texture"]["half_turn"];
        EXPECT_EQ(disc["radius"].get<double>(), 1000.0);
        const cv::Vec2d centre = vec2(disc);
        const cv::Vec2d planned = (vec2(d["shots"][c.between.first]) + vec2(d["shots"][c.between.second])) / 2.0 +
                                  cv::Vec2d(0, c.north);
        // The shots deviate from the plan by up to 0.5 m east and 0.7 m north.
        EXPECT_NEAR(centre[0], planned[0], 0.5);
        EXPECT_NEAR(centre[1], planned[1], 0.7);

        for (const cv::Vec2d& v :
             {cv::Vec2d(3.25, 7.5), cv::Vec2d(-420.5, 312.75), cv::Vec2d(0, 999.5), cv::Vec2d(-700.25, -700.5)}) {
            const cv::Vec2d a = centre + v, b = centre - v;
            EXPECT_EQ(flight.truth.colourAt(a[0], a[1]), flight.truth.colourAt(b[0], b[1])) << v;
        }
        for (const auto& [a, b] : c.turned)
            EXPECT_GT(expectSameGround(flight, a, b, [&](const cv::Vec2d& g) { return 2.0 * centre - g; }), 300);
    }
}
