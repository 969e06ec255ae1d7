// zel_mapper's home removed, moved or replaced under a running file job of
// the small survey, at its 4th tile file (the test hook holds the job there
// until the test lets it go on): the job writes nothing more in the home's
// path, says so on standard error naming the home, does not end in 12 and
// makes no home again; a second job run in a new folder at that path makes
// the maps it makes alone, and the first job leaves them as they are.
#include "mapper_runs.h"
#include "testsupport/files.h"
#include "testsupport/mapper_lines.h"
#include "testsupport/program_paths.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

using nlohmann::json;
using testsupport::readFile;
namespace fs = std::filesystem;

namespace {

constexpr int kPauseAfter = 4;

// The small survey, and its first 8 records as a dataset of their own (the
// second job's flight), written once.
struct Survey {
    testsupport::TempDir dir{"replaced-home"};
    fs::path records, firstEight;
};
const Survey& survey() {
    static Survey s;
    static const bool written = [] {
        s.records = e2e::writeSurvey(s.dir, false) / "frames.json";
        json eight = json::parse(readFile(s.records));
        eight.erase(eight.begin() + 8, eight.end());
        s.firstEight = s.dir.write("first-eight.json", eight.dump());
        return true;
    }();
    (void)written;
    return s;
}

// Every file below folder, by its path relative to it, with its bytes.
std::map<std::string, std::string> filesIn(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) files[entry.path().lexically_relative(folder).string()] = readFile(entry.path());
    return files;
}

// rm -rf: a file that the job makes meanwhile makes a pass fail, so it is retried.
void removeAll(const fs::path& folder) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::error_code ec;
        fs::remove_all(folder, ec);
        if (!ec && !fs::exists(folder)) return;
    }
    FAIL() << "could not remove " << folder;
}

// The file job over the whole survey in home, held after its 4th tile file
// until atPause (called once, while it is held) returns.
e2e::MapperRun runHeldAtATile(const fs::path& home, const std::function<void()>& atPause) {
    fs::create_directories(home);
    const std::string goOn = home.string() + ".go-on";
    const json task = {
        {"home", home.string()},           {"dataset", {{"form", "zel_frame"}, {"uri", survey().records.string()}}},
        {"locate", e2e::frontEndMethod()}, {"dense", {{"method", "legacy_pf"}}},
        {"dom", json::object()},           {"dsm", json::object()}};
    const std::vector<std::string> argv = {testsupport::findOnPath("env"),
                                           "ZEL_TEST_TILE_FILES_PAUSE_AFTER=" + std::to_string(kPauseAfter),
                                           "ZEL_TEST_TILE_FILES_GO_ON=" + goOn,
                                           testsupport::kZelMapperPath,
                                           "--task",
                                           testsupport::base64Encode(task.dump())};
    const std::string pause = "Test hook: paused after tile file " + std::to_string(kPauseAfter);
    bool paused = false;
    e2e::MapperRun run;
    run.home = home;
    run.process = testsupport::runHostedProcess(
        argv,
        [&](testsupport::ProcessHost&, const std::string& err) {
            if (paused || err.find(pause) == std::string::npos) return;
            paused = true;
            atPause();
            std::ofstream(goOn).put('\n');
        },
        600.0);
    run.lines = testsupport::parseMapperLines(run.process.err);
    EXPECT_TRUE(paused) << "the job never paused at its tile file " << kPauseAfter << "\n" << run.head();
    return run;
}

struct Row {
    const char* id;
    // What is done to the home while the job is held; the second job runs
    // there when secondJob is set.
    std::function<void(const fs::path& home)> replace;
    bool secondJob = false;
};

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {"Removed", [](const fs::path& home) { removeAll(home); }},
        {"Moved", [](const fs::path& home) { fs::rename(home, home.string() + ".old"); }},
        {"RemovedMadeAgainAndMappedByASecondJob",
         [](const fs::path& home) {
             removeAll(home);
             fs::create_directory(home);
         },
         true},
    };
    return table;
}

}  // namespace

class ReplacedHome : public ::testing::TestWithParam<size_t> {};

TEST_P(ReplacedHome, FirstJobWritesNothingMoreThereAndDoesNotEndIn12) {
#ifndef ZEL_TEST_HOOKS
    GTEST_SKIP() << "zel_mapper is built without the test hooks (ZEL_TEST_HOOKS off): no pause at a tile file";
#endif
    const Row& row = rows()[GetParam()];
    testsupport::TempDir dir("replaced-home-run");
    const fs::path home = dir.file("home");
    e2e::MapperRun second;
    std::map<std::string, std::string> secondLeft;
    const e2e::MapperRun first = runHeldAtATile(home, [&] {
        row.replace(home);
        if (!row.secondJob) return;
        second = e2e::runRecordsFile(home, survey().firstEight);
        secondLeft = filesIn(home);
    });

    // The first job: not done, and it says why on standard error.
    EXPECT_FALSE(first.process.timedOut);
    EXPECT_EQ(first.process.exitCode, 0) << first.head();
    ASSERT_FALSE(first.lines.status.empty()) << first.head();
    EXPECT_EQ(first.lastState(), -14) << first.last().dump();
    for (const json& item : first.last()["output"]) EXPECT_NE(item["state"], 12) << item.dump();
    const std::string gone = "The home folder " + home.string() + " was removed or replaced while the job ran";
    EXPECT_EQ(std::count(first.lines.text.begin(), first.lines.text.end(), gone + ": nothing more is written in it."),
              1)
        << first.head();
    EXPECT_TRUE(first.loggedStart(gone + ": its maps are not whole.")) << first.head();

    if (!row.secondJob) {
        // No home made again: the job's files stay where the home went, if anywhere.
        EXPECT_FALSE(fs::exists(home)) << "the first job made its home again";
        if (fs::exists(home.string() + ".old")) {
            const std::string log = readFile(home.string() + ".old/log.txt");
            EXPECT_NE(log.find("] Job ended in state -14: failed."), std::string::npos) << log;
        }
        return;
    }
    // The second job made its maps, and the first left every file of the home as the second left it.
    ASSERT_NO_FATAL_FAILURE(e2e::expectDoneWithTilesets(second));
    ASSERT_FALSE(secondLeft.empty());
    const std::map<std::string, std::string> after = filesIn(home);
    EXPECT_EQ(after.size(), secondLeft.size());
    for (const auto& [path, bytes] : secondLeft) {
        const auto now = after.find(path);
        EXPECT_TRUE(now != after.end() && now->second == bytes) << path << " changed after the second job ended";
    }
    for (const auto& [path, bytes] : after) EXPECT_TRUE(secondLeft.count(path)) << path << " made after the second job";
    // Its maps are those of the same job run alone.
    const e2e::MapperRun alone = e2e::runRecordsFile(dir.file("alone"), survey().firstEight);
    ASSERT_NO_FATAL_FAILURE(e2e::expectDoneWithTilesets(alone));
    e2e::expectSameTiles(home, alone.home, "second job in the replaced home against it alone");
    EXPECT_EQ(e2e::accountFrames(second).mapped, e2e::accountFrames(alone).mapped);
}

INSTANTIATE_TEST_SUITE_P(Rows, ReplacedHome, ::testing::Range<size_t>(0, rows().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return rows()[info.param].id; });
