#pragma once
// The maps of the long sample survey against its level ground, strip by
// strip, and the frames that zel_mapper's log says were located.

#include "map_check/survey_comparison.h"
#include "map_check/web_tiles.h"
#include "mapper_runs.h"
#include "testsupport/files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {

// The DSM's errors against the level ground at its finest zoom: all of
// them, and by strip (a cell belongs to the strip whose line is nearest).
struct DsmErrors {
    int zoom = 0;
    mapcheck::ErrorStats all;
    std::vector<mapcheck::ErrorStats> strips;

    // Mean error over the cells of strips [first, first + count).
    double meanOver(size_t first, size_t count) const {
        double sum = 0.0;
        size_t cells = 0;
        for (size_t s = first; s < first + count && s < strips.size(); ++s) {
            sum += strips[s].mean * double(strips[s].count);
            cells += strips[s].count;
        }
        return cells ? sum / double(cells) : std::nan("");
    }
};

inline DsmErrors dsmErrors(const MapperRun& run, const mapcheck::SurveyComparison& truth) {
    DsmErrors out;
    const auto tiles = mapcheck::listTileFiles((run.home / "dsm").string(), ".tiff");
    EXPECT_FALSE(tiles.empty());
    if (tiles.empty()) return out;
    out.zoom = tiles.rbegin()->first;
    // The strips' lines: the mean north of their true shots.
    std::vector<double> north, shots;
    for (const nlohmann::json& shot : truth.truth().description()["shots"]) {
        const size_t strip = shot["strip"];
        if (north.size() <= strip) north.resize(strip + 1, 0.0), shots.resize(strip + 1, 0.0);
        north[strip] += shot["north"].get<double>();
        shots[strip] += 1.0;
    }
    for (size_t s = 0; s < north.size(); ++s) north[s] /= shots[s];
    std::vector<double> all;
    std::vector<std::vector<double>> byStrip(north.size());
    for (const mapcheck::DsmCell& c : mapcheck::readDsmCells(tiles.at(out.zoom), out.zoom, out.zoom)) {
        const cv::Vec3d p = truth.local(c.position.latitude, c.position.longitude, c.height);
        const double error = p[2] - truth.truth().heightAt(p[0], p[1]);
        all.push_back(error);
        size_t nearest = 0;
        for (size_t s = 1; s < north.size(); ++s)
            if (std::abs(p[1] - north[s]) < std::abs(p[1] - north[nearest])) nearest = s;
        byStrip[nearest].push_back(error);
    }
    out.all = mapcheck::summarise(all);
    for (const auto& errors : byStrip) out.strips.push_back(mapcheck::summarise(errors));
    return out;
}

// The frames N of the log's lines "... ] Frame N..." that hold.
template <typename Holds>
std::set<uint64_t> framesOfLines(const MapperRun& run, Holds holds) {
    std::set<uint64_t> frames;
    std::istringstream log(testsupport::readFile(run.home / "log.txt"));
    const std::string marker = "] Frame ";
    for (std::string line; std::getline(log, line);) {
        const size_t at = line.find(marker);
        if (at != std::string::npos && holds(line)) frames.insert(std::stoull(line.substr(at + marker.size())));
    }
    return frames;
}

// The frames that the log says were located.
inline std::set<uint64_t> locatedFrames(const MapperRun& run) {
    return framesOfLines(run, [](const std::string& line) { return line.find(" located with ") != std::string::npos; });
}

// The frames whose records the log names as contradicted by the images.
inline std::set<uint64_t> namedFrames(const MapperRun& run) {
    return framesOfLines(run, [](const std::string& line) {
        return line.rfind("W", 0) == 0 && line.find(": its GPS position disagrees with its images") != std::string::npos;
    });
}

}  // namespace e2e
