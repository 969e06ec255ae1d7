// The mapping job with test components: construction failures, the chain
// build, the run thread and its states, events, status updates.
#include "testsupport/captured_log.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"
#include "tarn/tarn_mapper_impl.h"

#include "dataset/image_dataset.h"
#include "fw/log.h"
#include "fw/map.h"
#include "fw/map_frame.h"
#include "fw/map_fusion.h"
#include "sfm/slam.h"
#include "zel/tileset.h"
#include "zel/wall_clock.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <opencv2/imgcodecs.hpp>

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

struct TempDir : testsupport::TempDir {
    TempDir() : testsupport::TempDir("job-test") {}
};


using testsupport::CapturedLog;

// What the test components saw, in order.
struct Journal {
    std::mutex mutex;
    std::vector<std::string> calls;
    void add(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
    }
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
};

struct FrontEndScript {
    bool throwOnTrack = false;      // a front end that fails part way
    bool stopAtFrameCount = false;  // asks the job to stop before the first frame
    bool locateEachFrame = false;   // "frame_located" per tracked frame
    bool locateMap = false;         // "map_located" at finish
    int64_t stopAtTrack = -1;       // asks the job to stop while tracking the frame of that id
    std::function<void()> atFinish;  // runs when the job has taken its last frame
    std::function<void(uint64_t)> atTrack;  // runs while each frame is tracked, with its id
};

class TestFrontEnd : public fw::SLAM {
public:
    TestFrontEnd(Journal& journal, zel::Chain* owner, FrontEndScript script, std::string config)
        : journal_(journal), owner_(owner), script_(script) {
        journal_.add("front config " + config);
    }
    ~TestFrontEnd() override { journal_.add("front released"); }
    void setFrameCount(int32_t count) override {
        journal_.add("front count " + std::to_string(count));
        if (script_.stopAtFrameCount) owner_->stop();
    }
    bool trackFrame(const std::shared_ptr<fw::MapFrame>& frame) override {
        const cv::Mat pixels = frame->getImage(0, 0);
        journal_.add("track " + std::to_string(frame->id) + (pixels.empty() ? " without pixels" : " with pixels"));
        if (script_.throwOnTrack && frame->id == 2) throw std::runtime_error("lost track");
        if (static_cast<int64_t>(frame->id) == script_.stopAtTrack) owner_->stop();
        if (script_.atTrack) script_.atTrack(frame->id);
        frames_.push_back(frame);
        if (script_.locateEachFrame) owner_->handle("frame_located", frame);
        return true;
    }
    void finish() override {
        // Asked as a long step asks, through the owner.
        journal_.add(owner_->mayGoOn() ? "finish" : "finish, given up");
        if (script_.atFinish) script_.atFinish();
        if (script_.locateMap) {
            auto map = std::make_shared<fw::Map>();
            for (const auto& f : frames_) map->addFrame(f);
            owner_->handle("map_located", map);
        }
    }
    std::vector<std::shared_ptr<fw::MapFrame>> frames_;

private:
    Journal& journal_;
    zel::Chain* owner_;
    FrontEndScript script_;
};

// A folder in dir holding one tile file, as a tile set's location must
// (none when the tiles are lost).
std::string tileFolder(const TempDir& dir, bool tilesLost = false) {
    const std::string folder = dir.file("dom");
    std::filesystem::create_directories(folder);
    if (!tilesLost) std::ofstream(folder + "/tile.png") << "tile";
    return folder;
}

// Publishes a tile set on construction and marks it on every frame.
class TestBackEnd : public fw::MapFusion {
public:
    TestBackEnd(Journal& journal, zel::Chain* owner, bool throwing, const std::string& location)
        : journal_(journal), node_("Tiles", owner), throwing_(throwing) {
        auto dom = std::make_shared<TfTileset>("dom");
        dom->name = "dom_01";
        dom->location = location;
        dom->state = zel::ItemState::Updating;
        dom->time = zel::wallClockSeconds();
        node_.setOutput(dom);
    }
    ~TestBackEnd() override { journal_.add("back released"); }
    bool feedFrame(const std::shared_ptr<fw::MapFrame>& frame) override {
        journal_.add("feed frame " + std::to_string(frame->id));
        if (throwing_) throw std::runtime_error("frame refused");
        return true;
    }
    bool feedMap(const std::shared_ptr<fw::Map>& map) override {
        std::vector<std::shared_ptr<fw::MapFrame>> frames;
        map->getFrames(frames);
        journal_.add("feed map " + std::to_string(frames.size()));
        if (throwing_) throw std::runtime_error("map refused");
        return true;
    }
    void setFrameCount(int32_t count) override {
        journal_.add("back count " + std::to_string(count));
        fw::MapFusion::setFrameCount(count);
    }
    // A back end that could not build its chain says so when asked.
    void call(const std::string& command, void* arg) override {
        if (command == "PointsFusion_Failed" && failing) *static_cast<bool*>(arg) = true;
    }
    bool failing = false;

private:
    Journal& journal_;
    zel::Node node_;
    bool throwing_;
};

struct Fixture {
    TempDir dir;
    Journal journal;
    FrontEndScript script;
    bool backEndThrows = false;
    bool backEndFails = false;
    bool tilesLost = false;
    int frontEndsMade = 0, backEndsMade = 0;
    int datasets = 0;

    MapperComponents components() {
        MapperComponents c;
        c.legacySfm = [this](const std::string& config, zel::Chain* owner, void* messenger, void* sinks) {
            EXPECT_NE(messenger, nullptr);
            EXPECT_EQ(sinks, &fw::getLogSinks());
            ++frontEndsMade;
            return std::make_shared<TestFrontEnd>(journal, owner, script, config);
        };
        c.legacyPf = [this](const std::string&, zel::Chain* owner, void*, void*) {
            ++backEndsMade;
            auto backEnd = std::make_shared<TestBackEnd>(journal, owner, backEndThrows, tileFolder(dir, tilesLost));
            backEnd->failing = backEndFails;
            return backEnd;
        };
        return c;
    }

    // A dataset file of n frames with small images.
    std::string dataset(int n) {
        json records = json::array();
        for (int i = 0; i < n; ++i) {
            const std::string image = dir.file(std::to_string(i) + ".png");
            cv::imwrite(image, cv::Mat(72, 96, CV_8UC3, cv::Scalar(i, 2 * i, 3 * i)));
            records.push_back({{"uri", image},
                               {"calibration", {{"width", 96}, {"height", 72}, {"fx", 90}, {"fy", 90}, {"cx", 48}, {"cy", 36}}}});
        }
        const std::string path = dir.file("frames" + std::to_string(datasets++) + ".json");
        std::ofstream(path) << records.dump();
        return path;
    }

    static json chain(const std::string& front = "legacy_sfm", const std::string& back = "legacy_pf") {
        return json::array({{{"name", front}, {"type", "front_end"}, {"config", {{"work_dir", "/w"}}}},
                            {{"name", back}, {"type", "back_end"}, {"config", json::object()}}});
    }

    json job(const json& datasetDescription, const json& chainItems = chain()) {
        return {{"home", dir.path()}, {"verbose", {{"level", "debug"}}}, {"dataset", datasetDescription}, {"chain", chainItems}};
    }
    json fileJob(int frames) { return job({{"form", "zel_frame"}, {"uri", dataset(frames)}}); }

    std::shared_ptr<TarnMapper> make(const json& jobConfig) { return createTarnMapper(jobConfig.dump(), components()); }
};

// Polls until the job reaches a final state.
MapperStatus runToEnd(TarnMapper& job, std::vector<int>* states = nullptr) {
    MapperStatus status;
    testsupport::waitUntil(
        [&] {
            if (job.update(status) && states && (states->empty() || states->back() != zel::code(status.state)))
                states->push_back(zel::code(status.state));
            return zel::isFinal(status.state);
        },
        std::chrono::seconds(60));
    return status;
}

}  // namespace

TEST(MapperConstruction, FailuresLogOneErrorAndLeaveMinus14) {
    Fixture f;
    const std::string plainFile = f.dir.file("plain");
    std::ofstream(plainFile) << "x";
    TempDir logIsFolder;
    fs::create_directory(logIsFolder.file("log.txt"));
    const std::string malformed = f.dir.file("malformed.json");
    std::ofstream(malformed) << "[{";
    const std::string notArray = f.dir.file("string.json");
    std::ofstream(notArray) << "\"frames\"";

    struct Case {
        std::string jobText;
        std::string error;  // the job's own error, after any of the dataset's
    };
    json noHome = f.fileJob(6);
    noHome.erase("home");
    json numberHome = f.fileJob(6);
    numberHome["home"] = 5;
    json missingHome = f.fileJob(6);
    missingHome["home"] = f.dir.file("nowhere");
    json fileHome = f.fileJob(6);
    fileHome["home"] = plainFile;
    json badLog = f.fileJob(6);
    badLog["home"] = logIsFolder.path();
    json noChain = f.fileJob(6);
    noChain["chain"] = json::object();
    // Tiling locations that would mix runs: the home, a run set aside.
    json denseAtHome = f.fileJob(6);
    denseAtHome["chain"][1]["config"]["tiling"] = {{"location", f.dir.path() + "/."}};
    json domAmongRuns = f.fileJob(6);
    domAmongRuns["chain"][1]["config"]["legacy_tf"]["dom"]["tiling"] = {{"location", f.dir.file("previous_runs/x")}};
    const std::vector<Case> cases = {
        {"{not json", "Failed to parse task or config: "},
        {noHome.dump(), "Invalid home folder of task."},
        {numberHome.dump(), "Invalid home folder of task."},
        {missingHome.dump(), "Invalid home folder of task: " + f.dir.file("nowhere")},
        {fileHome.dump(), "Invalid home folder of task: " + plainFile},
        {badLog.dump(), "Failed to open log file: " + logIsFolder.file("log.txt")},
        {f.job(json::array()).dump(), "Invalid dataset of task."},
        {f.job({{"uri", "x"}}).dump(), "Failed to create dataset."},
        {f.job({{"form", "zel_frame"}, {"uri", malformed}}).dump(), "Failed to create dataset."},
        {f.job({{"form", "zel_frame"}, {"uri", notArray}}).dump(), "Failed to create dataset."},
        {f.job({{"form", "json"}, {"uri", malformed}}).dump(), "Failed to create dataset."},
        {f.job({{"form", "zel_frame"}, {"uri", f.dir.file("missing.json")}}).dump(), "Insufficient frames for mapping: 0"},
        {f.fileJob(5).dump(), "Insufficient frames for mapping: 5"},
        {noChain.dump(), "Invalid chain of task."},
        {denseAtHome.dump(), "Invalid tiling location: " + f.dir.path() + "/."},
        {domAmongRuns.dump(), "Invalid tiling location: " + f.dir.file("previous_runs/x")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.jobText);
        CapturedLog log;
        auto job = createTarnMapper(c.jobText, f.components());
        MapperStatus status;
        EXPECT_TRUE(job->update(status));
        EXPECT_EQ(zel::code(status.state), -14);
        EXPECT_EQ(status.progress.value, -1.0);
        job->start();
        EXPECT_FALSE(job->update(status));
        EXPECT_EQ(f.frontEndsMade + f.backEndsMade, 0);
        const auto errors = log.texts(fw::kError);
        ASSERT_FALSE(errors.empty());
        // Only the dataset's "Failed to open" may come before the job's one error.
        EXPECT_EQ(errors.size(), c.jobText.find("missing.json") != std::string::npos ? 2u : 1u);
        if (c.error.back() == ' ')
            EXPECT_EQ(errors.back().rfind(c.error, 0), 0u) << errors.back();
        else
            EXPECT_EQ(errors.back(), c.error);
    }
}

TEST(MapperConstruction, SixFramesAndLiveDatasetsPass) {
    Fixture f;
    for (const json& config : {f.fileJob(6), f.job({{"live", true}, {"form", "any"}})}) {
        auto job = f.make(config);
        MapperStatus status;
        job->update(status);
        EXPECT_EQ(zel::code(status.state), 100);
        // only a live dataset takes frames
        EXPECT_EQ(job->feedFrame(""), config["dataset"].contains("live"));
    }
}

TEST(MapperChain, BuildFailures) {
    struct Case {
        json chain;
        std::string error;
        int front, back;
    };
    const std::vector<Case> cases = {
        {json::array({5}), "Invalid chain item: 5", 0, 0},
        {Fixture::chain("zel_slam3"), "Failed to create front end process: zel_slam3", 0, 0},
        {Fixture::chain("legacy_sfm", "zel_pixfuse"), "Failed to create back end process: zel_pixfuse", 1, 0},
        {json::array({{{"name", "legacy_sfm"}, {"type", "middle"}}}), "Invalid chain type: middle", 0, 0},
        {json::array({{{"type", "front_end"}}}), "Failed to create front end process: ", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chain.dump());
        Fixture f;
        CapturedLog log;
        auto job = f.make(f.job({{"form", "zel_frame"}, {"uri", f.dataset(6)}}, c.chain));
        job->start();
        MapperStatus status;
        job->update(status);
        EXPECT_EQ(zel::code(status.state), -14);
        EXPECT_EQ(f.frontEndsMade, c.front);
        EXPECT_EQ(f.backEndsMade, c.back);
        EXPECT_EQ(log.texts(fw::kError), std::vector<std::string>{c.error});
    }
}

TEST(MapperChain, MissingBackEndLibraryEndsCleanly) {
    Fixture f;
    MapperComponents c = f.components();
    c.legacyPf = [](const std::string&, zel::Chain*, void*, void*) { return std::shared_ptr<fw::MapFusion>(); };
    CapturedLog log;
    auto job = createTarnMapper(f.fileJob(6).dump(), c);
    job->start();
    MapperStatus status = runToEnd(*job);
    EXPECT_EQ(zel::code(status.state), -14);
    EXPECT_TRUE(log.has(fw::kError, "Failed to create back end process: legacy_pf"));
}

TEST(MapperRun, FileDatasetRunsToTwelve) {
    Fixture f;
    f.script.locateMap = true;
    const std::string logPath = f.dir.file("log.txt");
    std::ofstream(logPath) << "an earlier run\n";
    CapturedLog log;
    auto job = f.make(f.fileJob(7));
    std::vector<int> states;
    job->start();
    MapperStatus status = runToEnd(*job, &states);
    EXPECT_EQ(zel::code(status.state), 12);
    // The states seen come in the order 100, 4, 12 (a quick run may skip some).
    const std::vector<int> order = {100, 4, 12};
    size_t at = 0;
    for (int s : states) {
        while (at < order.size() && order[at] != s) ++at;
        EXPECT_LT(at, order.size()) << s;
    }
    EXPECT_EQ(states.back(), 12);
    job.reset();

    std::vector<std::string> expected = {"front config {\"live\":false,\"work_dir\":\"/w\"}", "front count 7", "back count 7"};
    for (int i = 0; i < 7; ++i) expected.push_back("track " + std::to_string(i) + " with pixels");
    expected.insert(expected.end(), {"finish", "feed map 7", "front released", "back released"});
    EXPECT_EQ(f.journal.all(), expected);

    EXPECT_TRUE(log.has(fw::kInfo, "Track time cost = "));
    EXPECT_TRUE(log.has(fw::kInfo, "both frontend and backend is reset."));
    EXPECT_TRUE(log.has(fw::kInfo, "Task processed in "));
    std::ifstream in(logPath);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("an earlier run"), std::string::npos);
    EXPECT_NE(text.find("both frontend and backend is reset."), std::string::npos);
    // The file ends with the final state, once the job is destroyed.
    const std::string last = "] Job ended in state 12: done.\n";
    ASSERT_GT(text.size(), last.size());
    EXPECT_EQ(text.substr(text.size() - last.size()), last) << text;

    // The back end's item ends done with a time after its last update.
    ASSERT_EQ(status.outputs.size(), 1u);
    EXPECT_EQ(status.outputs[0]->name, "dom_01");
    EXPECT_EQ(status.outputs[0]->state, zel::ItemState::Finished);
}

// The tilesets the back end is set to make are judged at the end (the test
// back end makes dom_01 only): a point cloud expected, by a tiling in the
// back end's configuration, but never made fails the job; without a tiling
// (the task's "dense":{"tiling":null} removes it) none is expected.
TEST(MapperRun, APointCloudExpectedButNeverMadeEndsMinus14) {
    struct Case {
        const char* name;
        json tiling;  // the back end's "tiling"; discarded: none
        int state;
    };
    const std::vector<Case> cases = {
        {"a tiling", {{"location", "dense"}}, -14},
        {"no tiling", json::value_t::discarded, 12},
        {"a null tiling", nullptr, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.script.locateMap = true;
        json chain = Fixture::chain();
        if (!c.tiling.is_discarded()) chain[1]["config"]["tiling"] = c.tiling;
        if (c.tiling.is_object()) chain[1]["config"]["tiling"]["location"] = f.dir.file("dense");
        CapturedLog log;
        auto job = f.make(f.job({{"form", "zel_frame"}, {"uri", f.dataset(6)}}, chain));
        job->start();
        const MapperStatus status = runToEnd(*job);
        EXPECT_EQ(zel::code(status.state), c.state);
        ASSERT_EQ(status.outputs.size(), 1u);
        EXPECT_EQ(status.outputs[0]->name, "dom_01");
        EXPECT_EQ(status.outputs[0]->state, zel::ItemState::Finished);
        const bool expected = c.state == -14;
        EXPECT_EQ(log.has(fw::kError, "pointcloud_01 was not written whole: nothing of it was made."), expected);
        EXPECT_EQ(log.has(fw::kError, "Maps not written whole: pointcloud_01."), expected);
    }
}

// A back end that refused its frames leaves the job failed, not done.
TEST(MapperRun, ABackEndThatRefusedItsFramesEndsMinus14) {
    Fixture f;
    f.script.locateMap = true;
    f.backEndFails = true;
    auto job = f.make(f.fileJob(6));
    job->start();
    EXPECT_EQ(zel::code(runToEnd(*job).state), -14);
    job.reset();
    const auto calls = f.journal.all();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "back released"), calls.end()) << ::testing::PrintToString(calls);
}

TEST(MapperRun, FramesArePassedOnAndReleased) {
    Fixture f;
    f.script.locateEachFrame = true;
    auto job = f.make(f.fileJob(6));
    job->start();
    job->start();  // a second start changes nothing
    EXPECT_EQ(zel::code(runToEnd(*job).state), 12);
    job.reset();
    EXPECT_EQ(f.frontEndsMade, 1);
    const auto calls = f.journal.all();
    for (int i = 0; i < 6; ++i)
        EXPECT_NE(std::find(calls.begin(), calls.end(), "feed frame " + std::to_string(i)), calls.end()) << i;
}

// Stopped before its first frame: no frame is tracked, every frame is named
// as never taken, and one WARNING says that nothing was made.
TEST(MapperRun, StopBeforeTheFirstFrame) {
    Fixture f;
    f.script.stopAtFrameCount = true;
    CapturedLog log;
    auto job = f.make(f.fileJob(6));
    job->start();
    EXPECT_EQ(zel::code(runToEnd(*job).state), 13);
    job.reset();
    const auto calls = f.journal.all();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("track", 0) == 0; }), 0);
    EXPECT_NE(std::find(calls.begin(), calls.end(), "finish"), calls.end());
    EXPECT_EQ(log.count("Frames 0 to 5 left out of the maps: the job was stopped before they were taken", fw::kWarning),
              1u);
    EXPECT_EQ(log.count("Stopped with no map made: no frame was loaded and located before the stop.", fw::kWarning),
              1u);
    EXPECT_EQ(log.count("Job ended in state 13: done after a stop request.", fw::kInfo), 1u);
}

// A stop before start: the job never starts (no component is made, a later
// start does nothing) and ends in 13 at once, saying that nothing was made;
// a job that failed keeps -14.
TEST(MapperStop, StopBeforeTheJobStarts) {
    for (const int frames : {6, 5}) {
        SCOPED_TRACE(std::to_string(frames) + " frames");
        Fixture f;
        CapturedLog log;
        auto job = f.make(f.fileJob(frames));
        job->stop();
        MapperStatus status;
        job->update(status);
        const int expected = frames == 6 ? 13 : -14;
        EXPECT_EQ(zel::code(status.state), expected);
        job->start();
        EXPECT_EQ(zel::code(runToEnd(*job).state), expected);
        job.reset();
        EXPECT_EQ(f.frontEndsMade + f.backEndsMade, 0);
        EXPECT_TRUE(f.journal.all().empty()) << ::testing::PrintToString(f.journal.all());
        EXPECT_EQ(log.count("Stopped with no map made: the stop came before the job started.", fw::kWarning),
                  frames == 6 ? 1u : 0u);
        EXPECT_EQ(log.count("Job ended in state " + std::to_string(expected) + ": "), 1u);
    }
}

namespace {

size_t countCalls(const std::vector<std::string>& calls, const std::string& start) {
    return static_cast<size_t>(
        std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(start, 0) == 0; }));
}

json liveDataset() { return {{"live", true}, {"form", "zel_frame"}}; }

// A live frame record of a small image.
std::string liveRecord(Fixture& f, int i) {
    const std::string image = f.dir.file("live" + std::to_string(i) + ".png");
    cv::imwrite(image, cv::Mat(72, 96, CV_8UC3, cv::Scalar(i, 2 * i, 3 * i)));
    return json({{"uri", image},
                 {"calibration", {{"width", 96}, {"height", 72}, {"fx", 90}, {"fy", 90}, {"cx", 48}, {"cy", 36}}}})
        .dump();
}

}  // namespace

// A live job with no frame pushed waits for one; a stop, from the host's
// thread or from the front end, ends the stream and the job ends in 13 (a
// job that waited on for the next frame would fail the wait's minute).
TEST(MapperStop, LiveJobWithNothingPushedEndsIn13) {
    for (const bool byFrontEnd : {false, true}) {
        SCOPED_TRACE(byFrontEnd ? "stopped by the front end" : "stopped by the host");
        Fixture f;
        f.script.stopAtFrameCount = byFrontEnd;
        CapturedLog log;
        auto job = f.make(f.job(liveDataset()));
        job->start();
        MapperStatus status;
        ASSERT_TRUE(testsupport::waitUntil([&] {
            job->update(status);
            return status.state == zel::JobState::Running || zel::isFinal(status.state);
        }));
        if (!byFrontEnd) job->stop();
        ASSERT_TRUE(testsupport::waitUntil(
            [&] {
                job->update(status);
                return zel::isFinal(status.state);
            },
            std::chrono::minutes(1)));
        EXPECT_EQ(zel::code(status.state), 13);
        std::string refusal;
        EXPECT_FALSE(job->feedFrame(liveRecord(f, 0), refusal));  // ignored, without a reason
        EXPECT_TRUE(refusal.empty()) << refusal;
        job.reset();
        const auto calls = f.journal.all();
        EXPECT_EQ(countCalls(calls, "track"), 0u);
        EXPECT_EQ(countCalls(calls, "finish"), 1u);
        EXPECT_TRUE(log.texts(fw::kError).empty()) << log.texts(fw::kError)[0];
        EXPECT_EQ(log.count("Stopped with no map made: ", fw::kWarning), 1u);
    }
}

// A stop while the front end tracks frame 6 (id 5): no further frame is
// tracked, the front end finishes once and hands its map on, and the back
// end, not stopped, takes it. The tileset is judged as at the end of input.
TEST(MapperStop, StopDuringTheSixthFrame) {
    struct Case {
        const char* name;
        bool live;
        bool tilesLost;
    };
    for (const Case& c : {Case{"file dataset", false, false}, Case{"live dataset", true, false},
                          Case{"file dataset, tiles lost", false, true}}) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.script.stopAtTrack = 5;
        f.script.locateMap = true;
        f.tilesLost = c.tilesLost;
        CapturedLog log;
        auto job = f.make(c.live ? f.job(liveDataset()) : f.fileJob(10));
        for (int i = 0; c.live && i < 10; ++i) ASSERT_TRUE(job->feedFrame(liveRecord(f, i))) << i;
        job->start();
        const MapperStatus status = runToEnd(*job);
        EXPECT_EQ(zel::code(status.state), 13);
        ASSERT_EQ(status.outputs.size(), 1u);
        EXPECT_EQ(status.outputs[0]->state, c.tilesLost ? zel::ItemState::Updating : zel::ItemState::Finished);
        EXPECT_EQ(log.count("dom_01 was not written whole: no tile on disk", fw::kError), c.tilesLost ? 1u : 0u);
        EXPECT_EQ(log.count("Maps not written whole"), 0u);
        job.reset();
        const auto calls = f.journal.all();
        EXPECT_EQ(countCalls(calls, "track"), 6u) << ::testing::PrintToString(calls);
        EXPECT_EQ(countCalls(calls, "track 5 "), 1u);
        EXPECT_EQ(countCalls(calls, "finish"), 1u);
        EXPECT_NE(std::find(calls.begin(), calls.end(), "feed map 6"), calls.end()) << ::testing::PrintToString(calls);
        EXPECT_EQ(
            log.count("Frames 6 to 9 left out of the maps: the job was stopped before they were taken", fw::kWarning),
            1u);
        EXPECT_EQ(log.count("Stopped with no map made: no tileset was written whole.", fw::kWarning),
                  c.tilesLost ? 1u : 0u);
    }
}

// The home replaced (rm -rf HOME; mkdir HOME) while the front end tracks
// frame 4 (id 3), from a file or live: no further frame is taken, the front
// end is told at its finish that nothing more can be kept, and the map it
// hands on anyway reaches no back end. The job names no frame, syncs
// nothing, says the loss once, then each tileset not whole (its location
// outside the home too) and its reason, and ends in -14 (13 after a stop);
// nothing is made in the new home. Frames pushed afterwards are ignored, and
// so is the end of the host's input.
TEST(MapperHomeLost, NoFurtherFrameNothingFinishedAndTheLinesOfTheLoss) {
    struct Case {
        const char* name;
        bool live;
        bool stop;
    };
    for (const Case& c : {Case{"file dataset", false, false}, Case{"live dataset", true, false},
                          Case{"live dataset, stopped too", true, true}}) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const std::string home = f.dir.file("home");
        fs::create_directories(home);
        f.script.locateMap = true;
        f.script.atTrack = [&](uint64_t id) {
            if (id != 3) return;
            fs::remove_all(home);
            fs::create_directory(home);
        };
        if (c.stop) f.script.stopAtTrack = 3;
        CapturedLog log;
        json task = c.live ? f.job(liveDataset()) : f.fileJob(10);
        task["home"] = home;
        auto job = f.make(task);
        for (int i = 0; c.live && i < 10; ++i) ASSERT_TRUE(job->feedFrame(liveRecord(f, i))) << i;
        job->start();
        const MapperStatus status = runToEnd(*job);
        EXPECT_EQ(zel::code(status.state), c.stop ? 13 : -14);
        ASSERT_EQ(status.outputs.size(), 1u);
        EXPECT_EQ(status.outputs[0]->state, zel::ItemState::Updating);
        std::string refusal;
        EXPECT_FALSE(job->feedFrame(liveRecord(f, 10), refusal));
        EXPECT_TRUE(refusal.empty()) << refusal;
        job->endInput();  // the host's input ends without the end line: nothing said
        job.reset();
        const auto calls = f.journal.all();
        EXPECT_EQ(countCalls(calls, "track"), 4u) << ::testing::PrintToString(calls);
        EXPECT_EQ(countCalls(calls, "finish"), 1u);
        EXPECT_EQ(countCalls(calls, "finish, given up"), 1u);
        EXPECT_EQ(countCalls(calls, "feed map"), 0u) << ::testing::PrintToString(calls);
        const std::string gone = "The home folder " + home + " was replaced by another folder while the job ran";
        std::vector<std::string> expected = {gone + ": nothing more is written in it.",
                                             "dom_01 was not written whole: "
                                             "the home folder was replaced by another folder while the job ran."};
        if (!c.stop) expected.push_back(gone + ": its maps are not whole.");
        EXPECT_EQ(log.texts(fw::kError), expected);
        EXPECT_TRUE(log.texts(fw::kWarning).empty()) << log.texts(fw::kWarning)[0];
        EXPECT_TRUE(fs::is_empty(home));
    }
}

// Under a stop the frames the front end did not locate are still named, and
// those never taken are named by one WARNING for each run of ids.
TEST(MapperStop, FramesNotLocatedAndNotTakenAreNamed) {
    struct Case {
        int64_t stopAt;
        std::string notTaken;
    };
    for (const Case& c : {Case{2, "Frames 3 to 5 left out of the maps: the job was stopped before they were taken"},
                          Case{4, "Frame 5 left out of the maps: the job was stopped before it was taken"}}) {
        SCOPED_TRACE(c.stopAt);
        Fixture f;
        f.script.stopAtTrack = c.stopAt;
        CapturedLog log;
        auto job = f.make(f.fileJob(6));
        job->start();
        EXPECT_EQ(zel::code(runToEnd(*job).state), 13);
        job.reset();
        for (int id = 0; id <= c.stopAt; ++id)
            EXPECT_EQ(
                log.count("Frame " + std::to_string(id) + " left out of the maps: the front end did not locate it",
                          fw::kWarning),
                1u)
                << id;
        EXPECT_EQ(log.count(" left out of the maps: the job was stopped before "), 1u);
        EXPECT_EQ(log.count(c.notTaken, fw::kWarning), 1u);
        EXPECT_EQ(log.count("No frame could be loaded or located."), 0u);
        EXPECT_EQ(log.count("Stopped with no map made: no frame was loaded and located before the stop.", fw::kWarning),
                  1u);
    }
}

TEST(MapperRun, FailingFrontEndEndsTheJobCleanly) {
    Fixture f;
    f.script.throwOnTrack = true;
    CapturedLog log;
    auto job = f.make(f.fileJob(6));
    job->start();
    EXPECT_EQ(zel::code(runToEnd(*job).state), -14);
    job.reset();
    EXPECT_TRUE(log.has(fw::kError, "Mapping failed: lost track"));
    const auto calls = f.journal.all();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "front released"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "back released"), calls.end());
}

TEST(MapperEvents, FailuresAreLoggedAndTheJobGoesOn) {
    Fixture f;
    f.backEndThrows = true;
    f.script.locateEachFrame = true;
    f.script.locateMap = true;
    CapturedLog log;
    auto job = f.make(f.fileJob(6));
    job->start();
    EXPECT_EQ(zel::code(runToEnd(*job).state), 12);
    EXPECT_TRUE(log.has(fw::kError, "Failed to feed frame to backend: frame refused"));
    EXPECT_TRUE(log.has(fw::kError, "Failed to feed map to backend: map refused"));

    auto& impl = dynamic_cast<TarnMapperImpl&>(*job);
    impl.handle("frame_done", nullptr);
    EXPECT_TRUE(log.has(fw::kError, "Unknown command: frame_done"));
    impl.handle("frame_located", std::make_shared<fw::Map>());  // not a frame: dropped
    impl.handle("map_located", nullptr);
}

TEST(MapperLive, FramesPushedUntilTheEmptyText) {
    Fixture f;
    f.script.locateEachFrame = true;
    auto job = f.make(f.job({{"live", true}, {"form", "zel_frame"}, {"frame_cnt", 3}}));
    job->start();
    const std::string image = f.dir.file("live.png");
    cv::imwrite(image, cv::Mat(72, 96, CV_8UC3, cv::Scalar(1, 2, 3)));
    const json record = {{"uri", image},
                         {"calibration", {{"width", 96}, {"height", 72}, {"fx", 90}, {"fy", 90}, {"cx", 48}, {"cy", 36}}}};
    EXPECT_TRUE(job->feedFrame(record.dump()));
    EXPECT_TRUE(job->feedFrame(record.dump()));
    EXPECT_FALSE(job->feedFrame(R"({"uri":"x"})"));
    EXPECT_THROW(job->feedFrame("{"), json::parse_error);
    EXPECT_TRUE(job->feedFrame(""));
    EXPECT_EQ(zel::code(runToEnd(*job).state), 12);
    job.reset();
    const auto calls = f.journal.all();
    EXPECT_EQ(calls[0], "front config {\"live\":true,\"work_dir\":\"/w\"}");
    EXPECT_EQ(calls[1], "front count 3");
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("track", 0) == 0; }), 2);
}

// Frames pushed after the empty text are taken while the job still takes
// frames; once it has taken its last, they are named as left out, by one
// WARNING for each run of ids, and the job still ends done.
TEST(MapperLive, FramesAfterTheEndAreTakenOrNamed) {
    struct Case {
        const char* name;
        int beforeStart;  // frames pushed after the empty text, before the job starts
        int atFinish;     // pushed once the dataset has handed out its last frame
        size_t tracked;
        const char* named;
    };
    const Case cases[] = {
        {"taken", 2, 0, 8, nullptr},
        {"one after the last was taken", 0, 1, 6, "Frame 6 left out of the maps: it came after the end of the stream"},
        {"two after the last was taken", 0, 2, 6,
         "Frames 6 to 7 left out of the maps: they came after the end of the stream"},
        {"taken and after the last", 2, 3, 8,
         "Frames 8 to 10 left out of the maps: they came after the end of the stream"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.script.locateEachFrame = true;
        CapturedLog log;
        std::shared_ptr<TarnMapper> job;
        int pushed = 0;
        f.script.atFinish = [&] {
            for (int i = 0; i < c.atFinish; ++i) EXPECT_TRUE(job->feedFrame(liveRecord(f, pushed++)));
        };
        job = f.make(f.job(liveDataset()));
        for (; pushed < 6; ++pushed) ASSERT_TRUE(job->feedFrame(liveRecord(f, pushed)));
        ASSERT_TRUE(job->feedFrame(""));
        for (int i = 0; i < c.beforeStart; ++i) ASSERT_TRUE(job->feedFrame(liveRecord(f, pushed++)));
        job->start();
        EXPECT_EQ(zel::code(runToEnd(*job).state), 12);
        const size_t before = log.count(" left out of the maps: ", fw::kWarning);
        // Pushed after the job has named what it did not take: named at once.
        EXPECT_TRUE(job->feedFrame(liveRecord(f, pushed)));
        const std::string late = "Frame " + std::to_string(pushed) + " left out of the maps: it came after the end of the stream";
        EXPECT_EQ(log.count(late, fw::kWarning), 1u);
        job.reset();
        const auto calls = f.journal.all();
        EXPECT_EQ(countCalls(calls, "track"), c.tracked) << ::testing::PrintToString(calls);
        EXPECT_EQ(countCalls(calls, "feed frame"), c.tracked);
        EXPECT_EQ(before, c.named ? 1u : 0u);
        if (c.named) {
            EXPECT_EQ(log.count(c.named, fw::kWarning), 1u);
        }
        EXPECT_EQ(log.count("stopped"), 0u);
    }
}

TEST(MapperRun, NothingLocatedFailsInsteadOfReportingDone) {
    Fixture f;  // the front end tracks every frame but locates none
    CapturedLog log;
    auto job = f.make(f.fileJob(6));
    job->start();
    EXPECT_EQ(zel::code(runToEnd(*job).state), -14);
    job.reset();
    EXPECT_TRUE(log.has(fw::kError, "No frame could be loaded or located."));
    const auto calls = f.journal.all();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "back released"), calls.end());
}

namespace {

// A back end whose own thread reports progress and items, and reports a
// located frame to the job, until its destructor joins it. Held back, the
// thread reports nothing before the job releases the back end.
class ReportingBackEnd : public fw::MapFusion {
public:
    ReportingBackEnd(zel::Chain* owner, bool heldBack, std::string path)
        : owner_(owner), node_("Map Fusion", owner), path_(std::move(path)) {
        node_.setProgressRecord(ProgressNode("Map Fusion", 0.0, 1000.0, 1.0f, -1.0));
        worker_ = std::thread([this, heldBack] {
            if (heldBack) released_.get_future().wait();
            auto frame = std::make_shared<fw::MapFrame>(99, 1.0);
            for (int i = 1; !stopping_.load() || i < 50; ++i) {
                auto cloud = std::make_shared<zel::Tileset3D>();
                cloud->name = "pointcloud_01";
                cloud->type = zel::ItemType::Tileset3D;
                cloud->state = zel::ItemState::Updating;
                cloud->path = path_;
                cloud->time = static_cast<double>(i);
                node_.setOutput(cloud);
                node_.setProgress(std::min(i, 1000), -1.0);
                owner_->handle("frame_located", frame);  // into the job, which may be releasing this back end
            }
        });
    }
    ~ReportingBackEnd() override {
        stopping_.store(true);
        released_.set_value();
        worker_.join();
    }
    bool feedFrame(const std::shared_ptr<fw::MapFrame>&) override { return true; }

private:
    zel::Chain* owner_;
    zel::Node node_;
    const std::string path_;
    std::atomic<bool> stopping_{false};
    std::promise<void> released_;
    std::thread worker_;
};

}  // namespace

// Rounds alternate between a back end that reports at once and one whose
// reports come only while the job releases it: a frame reported located
// then still counts, and the job is done.
TEST(MapperRun, BackEndReportingFromItsOwnThreadWhileReleased) {
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Fixture f;
        MapperComponents c = f.components();
        const bool heldBack = round % 2 == 1;
        const std::string cloud = f.dir.write("tileset.json", "{}");
        c.legacyPf = [heldBack, cloud](const std::string&, zel::Chain* owner, void*, void*) {
            return std::make_shared<ReportingBackEnd>(owner, heldBack, cloud);
        };
        auto job = createTarnMapper(f.fileJob(6).dump(), c);
        job->start();
        // Polled while the back end reports and is released on the run thread.
        const MapperStatus status = runToEnd(*job);
        EXPECT_EQ(zel::code(status.state), 12);
        ASSERT_EQ(status.outputs.size(), 1u);
        EXPECT_EQ(status.outputs[0]->name, "pointcloud_01");
    }
}

// The looks at the home through a scripted stat (MapperComponents::homeStat):
// a look that fails once with an error that does not say the home is gone
// is named by one WARNING and the job ends in 12; a lock file gone at a
// look ends the job in -14 with the loss said.
TEST(MapperHomeLooks, AFailedLookIsNoLossAndAGoneLockIs) {
    struct Case {
        const char* name;
        int error;  // of the lock's stat at its 4th look, and at every later one when lasting
        bool lasting;
        int state;
    };
    for (const Case& c : {Case{"EINTR once", EINTR, false, 12}, Case{"EACCES once", EACCES, false, 12},
                          Case{"EIO once", EIO, false, 12}, Case{"ESTALE once", ESTALE, false, 12},
                          Case{"ENOENT from then on", ENOENT, true, -14}}) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.script.locateMap = true;
        std::atomic<int> looks{0};
        MapperComponents components = f.components();
        components.homeStat = [&](const std::string& path, struct stat& out) {
            const bool lock = fs::path(path).filename() == "zel_mapper.lock";
            if (lock) {
                const int n = ++looks;
                if (n == 4 || (c.lasting && n > 4)) return c.error;
            }
            return ::stat(path.c_str(), &out) == 0 ? 0 : errno;
        };
        CapturedLog log;
        auto job = createTarnMapper(f.fileJob(10).dump(), components);
        job->start();
        const MapperStatus status = runToEnd(*job);
        job.reset();
        EXPECT_GE(looks.load(), c.lasting ? 4 : 5);
        EXPECT_EQ(zel::code(status.state), c.state);
        if (c.state == 12) {
            EXPECT_TRUE(log.texts(fw::kError).empty()) << log.texts(fw::kError)[0];
            const auto warnings = log.texts(fw::kWarning);
            ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
            EXPECT_EQ(warnings[0].rfind("The home folder " + f.dir.path() + " could not be looked at (" +
                                            std::strerror(c.error) + "): the job goes on",
                                        0),
                      0u)
                << warnings[0];
            EXPECT_TRUE(log.has(fw::kInfo, "The home folder " + f.dir.path() + " can be looked at again."));
        } else {
            const std::string gone = "The lock file of the home folder " + f.dir.path() + " was removed while the job ran";
            EXPECT_EQ(log.texts(fw::kError),
                      (std::vector<std::string>{
                          gone + ": nothing more is written in it.",
                          "dom_01 was not written whole: the lock file of the home folder was removed while the job ran.",
                          gone + ": its maps are not whole."}));
        }
    }
}

// A live job that waits for its next frame looks at its home about once a
// second: a home removed while no frame comes ends the job within seconds,
// without waiting for the host's next frame.
TEST(MapperHomeLooks, AnIdleLiveJobEndsWithinSecondsOfItsLoss) {
    Fixture f;
    const std::string home = f.dir.file("home");
    fs::create_directories(home);
    f.script.locateEachFrame = true;
    CapturedLog log;
    json task = f.job(liveDataset());
    task["home"] = home;
    auto job = f.make(task);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(job->feedFrame(liveRecord(f, i))) << i;
    job->start();
    ASSERT_TRUE(testsupport::waitUntil([&] { return countCalls(f.journal.all(), "feed frame") == 3; }));
    const auto lossAt = std::chrono::steady_clock::now();
    fs::remove_all(home);
    MapperStatus status;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            job->update(status);
            return zel::isFinal(status.state);
        },
        std::chrono::seconds(30)));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - lossAt).count();
    EXPECT_EQ(zel::code(status.state), -14);
    // Looked at once a second: the wait's look, the end and the poll above.
    EXPECT_LT(seconds, 5.0);
    job.reset();
    const std::string gone = "The home folder " + home + " was removed or moved while the job ran";
    EXPECT_EQ(log.texts(fw::kError),
              (std::vector<std::string>{
                  gone + ": nothing more is written in it.",
                  "dom_01 was not written whole: the home folder was removed or moved while the job ran.",
                  gone + ": its maps are not whole."}));
}
