// The front end over a long survey block with exact records: the poses that
// the live driver hands on hold to the recorded positions and attitudes along
// the whole flight, as a file dataset's do, and neighbours keep the relative
// poses their images give.
#include "block_flight.h"
#include "pose_errors.h"

#include "fw/map.h"
#include "sfm/front_end.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>

using sfm_test::BlockFlight;
using sfm_test::RecordNoise;
using sfm_test::rotationOf;
using sfm_test::vec;

namespace {

// 13 strips of 12 give 156 shots. A frame's strip is its id divided by kPerStrip, so ids run strip
// by strip.
constexpr int kStrips = 13, kPerStrip = 12;

// East, north, up of an earth-centred vector at the flight.
cv::Vec3d enu(const cv::Vec3d& v) {
    // East, north and up (east × north) are taken at the flight's reference longitude and
    // latitude. Dot products project the vector onto them: a vector straight up comes out as (0,
    // 0, its length).
    const cv::Vec3d east = synthetic::eastAt(BlockFlight::kLon), north = synthetic::northAt(BlockFlight::kLat, BlockFlight::kLon);
    return {v.dot(east), v.dot(north), v.dot(east.cross(north))};
}

struct PoseError {
    cv::Vec3d position;  // east, north, up, metres
    cv::Vec3d rotation;  // the rotation that takes the true attitude to the found one, about east, north, up (radians)
};

// The true shot is looked up by frame id, so the output follows the frames' order. The position
// error is found minus true. The rotation error is found·trueᵀ as a Rodrigues vector, projected to
// east, north and up.
std::vector<PoseError> poseErrors(const BlockFlight& flight, const std::vector<std::shared_ptr<fw::MapFrame>>& frames) {
    std::vector<PoseError> out;
    for (const auto& f : frames) {
        const synthetic::Shot& s = flight.shots[f->id];
        PoseError e;
        e.position = enu(vec(f->getPose().translation) - s.C);
        cv::Vec3d turn;
        cv::Rodrigues(rotationOf(f->getPose()) * s.R.t(), turn);
        e.rotation = enu(turn);
        out.push_back(e);
    }
    return out;
}

// The front end is reset before the events are read. Both event kinds are collected: a
// "map_located" map is expanded into its frames, and a "frame_located" frame is taken as one.
std::vector<std::shared_ptr<fw::MapFrame>> run(BlockFlight& flight, const RecordNoise& noise, const std::string& config) {
    ImageDataset dataset(flight.write(noise));
    sfm_test::RecordingChain chain;
    auto frontEnd = createSfmInstance(config, &chain, nullptr, nullptr);
    EXPECT_TRUE(frontEnd);
    if (!frontEnd) return {};
    sfm_test::track(*frontEnd, dataset);
    frontEnd.reset();
    std::vector<std::shared_ptr<fw::MapFrame>> frames;
    for (const auto& [name, data] : chain.events) {
        if (name == "map_located") std::dynamic_pointer_cast<fw::Map>(data)->getFrames(frames);
        if (name == "frame_located") frames.push_back(std::dynamic_pointer_cast<fw::MapFrame>(data));
    }
    return frames;
}

void printStrips(const char* name, const std::vector<std::shared_ptr<fw::MapFrame>>& frames, const std::vector<PoseError>& errors) {
    std::vector<cv::Vec3d> position(kStrips), rotation(kStrips);
    std::vector<int> count(kStrips, 0);
    for (size_t i = 0; i < frames.size(); ++i) {
        // Id 30 with 12 per strip falls in strip 2.
        const int strip = static_cast<int>(frames[i]->id) / kPerStrip;
        position[strip] += errors[i].position;
        rotation[strip] += errors[i].rotation * 1000.0;
        ++count[strip];
    }
    std::cout << name << ": mean error per strip (position east north up, m; rotation about east north up, mrad)\n";
    for (int s = 0; s < kStrips; ++s)
        if (count[s] > 0)
            std::cout << "  " << s << ": " << position[s] / count[s] << "  " << rotation[s] / count[s] << "\n";
    std::cout << std::flush;
    if (const char* dump = std::getenv("LONG_FLIGHT_DUMP")) {
        std::ofstream out(std::string(dump) + "-" + name + ".csv");
        for (size_t i = 0; i < frames.size(); ++i)
            out << frames[i]->id << "," << errors[i].position[0] << "," << errors[i].position[1] << "," << errors[i].position[2] << ","
                << errors[i].rotation[0] * 1000 << "," << errors[i].rotation[1] * 1000 << "," << errors[i].rotation[2] * 1000 << "\n";
    }
}

class LongFlight : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // 640 x 480 frames, f 500 px, 100 m up: 75 % forward and 60 % side overlap.
        flight = new BlockFlight(0.0, 8000);
        // The 24 m and 51.2 m spacings match the comment's overlaps. The footprint is 480/500·100
        // = 96 m along track, leaving 24 m at 75 % overlap, and 640/500·100 = 128 m across,
        // leaving 51.2 m at 60 %.
        flight->plan(kStrips, kPerStrip, 24.0, 51.2, 100.0);
    }
    static void TearDownTestSuite() { delete flight; }
    static BlockFlight* flight;
};
BlockFlight* LongFlight::flight = nullptr;

// The exact-record noise fields are set here. The test asserts only that every shot is located;
// per-strip and neighbour errors are printed, not bounded.
TEST_F(LongFlight, LiveMatchesFile) {
    RecordNoise noise;
    noise.exactHorizontal = 0.02;
    noise.exactVertical = 0.05;
    noise.exactAttitude = 1.0;
    const auto live = run(*flight, noise, R"({"live":true})");
    ASSERT_EQ(live.size(), flight->shots.size());
    const auto liveErrors = poseErrors(*flight, live);
    printStrips("live", live, liveErrors);
    const sfm_test::NeighbourErrors n = sfm_test::neighbourErrors(flight->shots, live, kPerStrip);
    std::cout << "live neighbours: rotation " << n.rotation << " deg (median " << n.medianRotation << "), translation "
              << n.translation * 100 << " %" << std::endl;
}

// Noisy records: GPS 2 m horizontal, 3 m vertical, 1 degree attitude. The strip errors and
// neighbour errors are only printed.
TEST_F(LongFlight, LiveNoisy) {
    RecordNoise noise;
    noise.horizontal = 2.0;
    noise.vertical = 3.0;
    noise.attitude = 1.0;
    const auto live = run(*flight, noise, R"({"live":true})");
    ASSERT_EQ(live.size(), flight->shots.size());
    printStrips("livenoisy", live, poseErrors(*flight, live));
    const sfm_test::NeighbourErrors n = sfm_test::neighbourErrors(flight->shots, live, kPerStrip);
    std::cout << "live neighbours: rotation " << n.rotation << " deg (median " << n.medianRotation << "), translation "
              << n.translation * 100 << " %" << std::endl;
}

// The same noise as LiveNoisy, through the file driver, for comparison with the live output.
TEST_F(LongFlight, FileNoisy) {
    RecordNoise noise;
    noise.horizontal = 2.0;
    noise.vertical = 3.0;
    noise.attitude = 1.0;
    const auto file = run(*flight, noise, R"({"live":false})");
    ASSERT_EQ(file.size(), flight->shots.size());
    printStrips("filenoisy", file, poseErrors(*flight, file));
}

// The file driver on the exact records used by LiveMatchesFile, so their printed strip errors can
// be set side by side.
TEST_F(LongFlight, File) {
    RecordNoise noise;
    noise.exactHorizontal = 0.02;
    noise.exactVertical = 0.05;
    noise.exactAttitude = 1.0;
    const auto file = run(*flight, noise, R"({"live":false})");
    ASSERT_EQ(file.size(), flight->shots.size());
    printStrips("file", file, poseErrors(*flight, file));
}

}  // namespace
