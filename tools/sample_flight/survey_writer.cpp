/*
 * Writes one survey into a folder: each true shot of the plan is rendered from a textured ground
 * or a relief scene and saved as a JPEG, and each frame gets a JSON record built from the plan's
 * recorded shots, so the plan's noise reaches the records but never the images. writeSurvey hands
 * writeSurveyFiles to reported together with the error string. writeSurveyFiles picks the scene,
 * and writeFrames renders the frames, fills the truth's shot list, can embed EXIF and XMP into
 * every JPEG through a single exiftool run, and writes frames.json. The truth is written last,
 * because it needs the shot list that writeFrames fills.
 */
#include "survey/survey_writer.h"

#include "reported.h"
#include "survey/local_frame.h"
#include "survey/relief_scene.h"
#include "survey/survey_truth.h"
#include "survey/textured_ground.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <spawn.h>
#include <sys/wait.h>

// Passed to posix_spawnp, so exiftool gets this process's environment.
extern char** environ;

using nlohmann::json;
namespace fs = std::filesystem;

namespace survey {
namespace {

// The record that image_meta prints for the frame's embedded metadata.
json frameRecord(const std::string& uri, const SurveyShot& s, const SurveyPlan& plan) {
    // The three-element arrays are read in the order longitude, latitude, altitude for position
    // and pitch, yaw, roll for attitude. The distortion terms are written as zero even when the
    // frames are rendered with a k1.
    const SurveyCamera& c = plan.camera;
    const double* gpsStd = plan.positionStd;
    const double* gimbalStd = plan.attitudeStd;
    return {{"uri", uri},
            {"timestamp", s.timestamp},
            {"gps", {{"longitude", s.longitude}, {"latitude", s.latitude}, {"altitude", s.altitude}}},
            {"rtk_std", {{"longitude", gpsStd[0]}, {"latitude", gpsStd[1]}, {"altitude", gpsStd[2]}}},
            {"relative_altitude", s.relativeAltitude},
            {"attitude", {{"pitch", s.pitch}, {"yaw", s.yaw}, {"roll", s.roll}}},
            {"attitude_std", {{"pitch", gimbalStd[0]}, {"yaw", gimbalStd[1]}, {"roll", gimbalStd[2]}}},
            {"calibration",
             {{"width", static_cast<double>(c.width)}, {"height", static_cast<double>(c.height)}, {"fx", c.fx},
              {"fy", c.fy}, {"cx", c.cx}, {"cy", c.cy}, {"k1", 0.0}, {"k2", 0.0}, {"p1", 0.0}, {"p2", 0.0},
              {"k3", 0.0}}}};
}

// Takes a pattern with exactly one double conversion. Output longer than 63 characters is cut off
// by snprintf.
std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// The XMP packet of a DJI camera; cx and cy of the dewarp text are offsets from the image centre.
std::string djiXmp(const SurveyShot& s, const SurveyPlan& plan) {
    const SurveyCamera& c = plan.camera;
    const double* rtkStd = plan.positionStd;
    // For example, width 640 and cx 321.25 give an offset of 1.25, written as "1.25".
    const std::string dewarp = "2024-12-01;" + format("%.2f", c.fx) + "," + format("%.2f", c.fy) + "," +
                               format("%.2f", c.cx - c.width / 2) + "," + format("%.2f", c.cy - c.height / 2) +
                               ",0.0,0.0,0.0,0.0,0.0";
    // "%+" forces a sign, so an altitude of 42 is written as "+42.000".
    return "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
           "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
           " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
           "  <rdf:Description rdf:about=\"DJI Meta Data\"\n"
           "    xmlns:drone-dji=\"http://www.dji.com/drone-dji/1.0/\"\n"
           "    drone-dji:AbsoluteAltitude=\"" + format("%+.3f", s.altitude) + "\"\n"
           "    drone-dji:RelativeAltitude=\"" + format("%+.3f", s.relativeAltitude) + "\"\n"
           "    drone-dji:GimbalRollDegree=\"" + format("%+.2f", s.roll) + "\"\n"
           "    drone-dji:GimbalYawDegree=\"" + format("%+.2f", s.yaw) + "\"\n"
           "    drone-dji:GimbalPitchDegree=\"" + format("%+.2f", s.pitch) + "\"\n"
           "    drone-dji:Latitude=\"" + format("%.9f", s.latitude) + "\"\n"
           "    drone-dji:Longitude=\"" + format("%.9f", s.longitude) + "\"\n"
           "    drone-dji:RtkFlag=\"50\"\n"
           "    drone-dji:RtkStdLon=\"" + format("%.3f", rtkStd[0]) + "\"\n"
           "    drone-dji:RtkStdLat=\"" + format("%.3f", rtkStd[1]) + "\"\n"
           "    drone-dji:RtkStdHgt=\"" + format("%.3f", rtkStd[2]) + "\"\n"
           "    drone-dji:DewarpData=\"" + dewarp + "\"/>\n"
           " </rdf:RDF>\n"
           "</x:xmpmeta>\n"
           "<?xpacket end=\"w\"?>";
}

std::string exifDate(int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // gmtime_r makes the EXIF date UTC, whatever TZ the process has.
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y:%m:%d %H:%M:%S", &tm);
    return text;
}

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    // Closing before the check means a failed flush also makes the write count as failed.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

int runProgram(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // The pointers point into args, which must outlive the spawn. The list ends with nullptr, as
    // execvp-style argv requires.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // With no slash in argv[0], posix_spawnp looks it up on PATH.
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    // A wait interrupted by a signal is retried. Any other wait error, like a failed spawn or a
    // child killed by a signal, returns -1; otherwise the child's exit code is returned.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One exiftool run for all frames: EXIF of a DJI camera and the XMP packet.
void embedMetadata(const fs::path& folder, const std::vector<SurveyShot>& shots, const std::vector<fs::path>& images,
                   const SurveyPlan& plan, const std::string& exiftool) {
    const SurveyCamera& camera = plan.camera;
    // A scratch folder inside the output. It is removed after exiftool runs, whatever the outcome,
    // and the error_code keeps a failed removal from throwing.
    const fs::path work = folder / "metadata.tmp";
    fs::create_directories(work);
    std::string args;
    for (size_t i = 0; i < shots.size(); ++i) {
        const SurveyShot& s = shots[i];
        // Each sidecar is named after its image's stem, so the images need distinct stems.
        const fs::path xmp = work / (images[i].stem().string() + ".xmp");
        writeFile(xmp, djiXmp(s, plan));
        const std::string date = exifDate(s.timestamp);
        // One block of arguments per frame, each ending with -execute, lets a single exiftool
        // process handle every frame in turn.
        args += "-ExifByteOrder=Little-endian\n-Make=DJI\n-Model=FC6310S\n";
        args += "-ExifIFD:FocalLength=" + format("%.4f", camera.focalLength()) + "\n";
        args += "-ExifIFD:ExifImageWidth=" + std::to_string(camera.width) + "\n";
        args += "-ExifIFD:ExifImageHeight=" + std::to_string(camera.height) + "\n";
        args += "-ModifyDate=" + date + "\n-DateTimeOriginal=" + date + "\n";
        // EXIF stores GPS magnitudes with a reference: latitude -22.5 becomes 22.5 with ref S, and
        // an altitude below zero gets ref 1.
        args += "-GPSLatitude=" + format("%.9f", std::abs(s.latitude)) + "\n-GPSLatitudeRef=" +
                (s.latitude < 0 ? "S" : "N") + "\n";
        args += "-GPSLongitude=" + format("%.9f", std::abs(s.longitude)) + "\n-GPSLongitudeRef=" +
                (s.longitude < 0 ? "W" : "E") + "\n";
        args += "-GPSAltitude=" + format("%.3f", std::abs(s.altitude)) + "\n-GPSAltitudeRef=" +
                (s.altitude < 0 ? "1" : "0") + "\n";
        // "-xmp<=" copies the whole XMP packet from the sidecar file into the image.
        args += "-xmp<=" + xmp.string() + "\n" + images[i].string() + "\n-execute\n";
    }
    const fs::path argFile = work / "arguments.txt";
    writeFile(argFile, args);
    // "-@" reads one argument per line, which is why every argument above ends in a newline.
    // Options after -common_args apply to every -execute block.
    const int status = runProgram({exiftool, "-@", argFile.string(), "-common_args", "-q", "-overwrite_original"});
    std::error_code ec;
    fs::remove_all(work, ec);
    // Thrown only after the scratch folder is gone, so a failure leaves no temporary files.
    if (status != 0) throw std::runtime_error("exiftool failed (" + std::to_string(status) + ") on " + folder.string());
}

// The frames of a survey, rendered from its true shots, and their records:
// what the plan's noise makes of the shots. The truth's list of shots is
// filled in on the way.
template <class Scene>
std::string writeFrames(const Scene& scene, const SurveyPlan& plan, const fs::path& folder,
                        const SurveyOptions& options, json& shotList) {
    const LocalFrame frame(plan.latitude, plan.longitude);
    const std::vector<SurveyShot> shots = plan.shots(ReliefScene::takeoffHeight());
    // Recorded shots are looked up by s.index below, so they must line up index for index with the
    // true shots.
    const std::vector<SurveyShot> recorded = plan.recorded(shots, ReliefScene::takeoffHeight());

    json records = json::array();
    shotList = json::array();
    std::vector<fs::path> images;
    for (const SurveyShot& s : shots) {
        char name[32];
        // Index 7 gives frame_007.jpg.
        std::snprintf(name, sizeof name, "frame_%03d.jpg", s.index);
        const fs::path image = folder / name;
        const cv::Vec3d C = frame.fromGeodetic(s.latitude, s.longitude, s.altitude);
        const cv::Matx33d R = frame.cameraToLocal(s.latitude, s.longitude, s.pitch, s.yaw, s.roll);
        int64_t missed = 0;
        // The render reports through missed. Any positive count aborts the whole survey and names
        // the frame.
        const cv::Mat view =
            scene.render(plan.camera.K(), R, C, cv::Size(plan.camera.width, plan.camera.height), &missed, plan.camera.k1);
        if (missed > 0) throw std::runtime_error("frame " + std::to_string(s.index) + " sees beyond the scene");
        if (!cv::imwrite(image.string(), view, {cv::IMWRITE_JPEG_QUALITY, 92}))
            throw std::runtime_error("cannot write " + image.string());
        images.push_back(image);
        // The uri points to the image rendered at the true pose, while the record carries the
        // recorded and possibly noisy pose.
        records.push_back(frameRecord(image.string(), recorded[s.index], plan));
        // The true local centre in east, north, up, as written into the truth.
        shotList.push_back({{"image", name}, {"strip", s.strip}, {"east", C[0]}, {"north", C[1]}, {"up", C[2]},
                            {"pitch", s.pitch}, {"yaw", s.yaw}, {"roll", s.roll}});
    }
    // Embedding uses the recorded shots, so the JPEG metadata matches frames.json.
    if (options.embedMetadata) embedMetadata(folder, recorded, images, plan, options.exiftool);

    const fs::path dataset = folder / "frames.json";
    writeFile(dataset, records.dump(2) + "\n");
    return dataset.string();
}

// The steps of writeSurvey; they throw with a message on failure.
std::string writeSurveyFiles(const SurveyPlan& plan, const std::string& folderText, const SurveyOptions& options) {
    const fs::path folder(folderText);
    fs::create_directories(folder);
    // Makes sure a directory exists at the path before anything is written there.
    if (!fs::is_directory(folder)) throw std::runtime_error("not a folder: " + folder.string());

    json shotList;
    std::string dataset, error;
    bool written = false;
    // Both scene types go through the same templated writeFrames and SurveyTruth::write. Frames
    // must come first, since they fill shotList.
    if (plan.texturedGround) {
        TexturedGround ground(ReliefScene::takeoffHeight(), plan.seed);
        // The half-turn disc is applied only when its radius is positive.
        if (plan.halfTurn.radius > 0.0) ground.setHalfTurn(plan.halfTurnCentre(), plan.halfTurn.radius);
        ground.setRepeat(plan.repeat);
        dataset = writeFrames(ground, plan, folder, options, shotList);
        written = SurveyTruth::write((folder / "truth").string(), ground, plan, shotList, error);
    } else {
        const cv::Vec2d half = plan.halfExtent();
        // Scene bounds are symmetric about the local origin, taken from the plan's half extent.
        const ReliefScene scene(-half[0], -half[1], half[0], half[1], 0.1, plan.seed, plan.flatGround);
        dataset = writeFrames(scene, plan, folder, options, shotList);
        written = SurveyTruth::write((folder / "truth").string(), scene, plan, shotList, error);
    }
    // A failed truth write reports through error, which is rethrown here as an exception.
    if (!written) throw std::runtime_error(error);
    return dataset;
}

}  // namespace

bool writeSurvey(const SurveyPlan& plan, const std::string& folder, const SurveyOptions& options, std::string& dataset,
                 std::string& error) {
    // dataset is assigned only if writeSurveyFiles returns normally.
    return reported([&] { dataset = writeSurveyFiles(plan, folder, options); }, error);
}

}  // namespace survey
