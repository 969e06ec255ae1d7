// zel_mapper's home removed, moved or replaced under a running file job of
// the small survey, at its 4th tile file (the test hook holds the job there
// until the test lets it go on): the job writes nothing more in the home's
// path, says so on standard error naming the home, does not end in 12 and
// makes no home again; a second job run in a new folder at that path makes
// the maps it makes alone, and the first job leaves them as they are; no
// tile or file it could no longer write is named.
// The home replaced where nothing is being written, after a given frame of a
// flight of 60 (the test hook holds the run thread there): a file job during
// its front end and a live job between frames stop within seconds, take no
// further frame, say only the loss, the tilesets not whole and the reason,
// and leave the new home empty.
// A live job idle when its home goes, its input open, ends within seconds
// too; the loss's ERROR says what was seen (the folder, or its lock file
// removed alone). A full disk (a home on a small tmpfs) is said once, and the
// job stops within seconds, saying only the tilesets not whole and the
// reason: filled by the job's maps; by another writer that frees it again
// (log.txt then holds whole lines up to its closing one); or by another
// writer during a file job's front end, when a line of log.txt is the first
// write to fail.
// Homes that stay the job's, however they are named or mounted, end in 12.
#include "mapper_runs.h"
#include "testsupport/files.h"
#include "testsupport/mapper_lines.h"
#include "testsupport/mounts.h"
#include "testsupport/program_paths.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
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

// What a job may say it saw of its home: the lock file or the folder, and
// what became of it. A home removed with rm -rf loses its lock file before
// the folder goes: a job that looks in between sees the lock file removed.
struct Seen {
    bool lockFile;
    std::string predicate;  // "was removed or moved", ...
    // "The home folder HOME was removed or moved while the job ran"
    std::string said(const fs::path& home) const {
        return (lockFile ? "The lock file of the home folder " : "The home folder ") + home.string() + " " + predicate +
               " while the job ran";
    }
    // "the home folder was removed or moved while the job ran"
    std::string reason() const {
        return std::string(lockFile ? "the lock file of the home folder " : "the home folder ") + predicate +
               " while the job ran";
    }
};

const std::vector<Seen> kMoved = {{false, "was removed or moved"}};
const std::vector<Seen> kRemoved = {
    {false, "was removed or moved"}, {false, "was replaced by another folder"}, {true, "was removed"}};
const std::vector<Seen> kLockRemoved = {{true, "was removed"}};

// The one of seen whose loss line "<said>: nothing more is written in it."
// is among texts; empty predicate when none is.
Seen seenIn(const std::vector<std::string>& texts, const fs::path& home, const std::vector<Seen>& seen) {
    for (const Seen& s : seen)
        if (std::find(texts.begin(), texts.end(), s.said(home) + ": nothing more is written in it.") != texts.end())
            return s;
    return {false, ""};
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
    const std::vector<Seen>* seen = &kRemoved;  // what the loss's ERROR may say
};

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {"Removed", [](const fs::path& home) { removeAll(home); }},
        {"Moved", [](const fs::path& home) { fs::rename(home, home.string() + ".old"); }, false, &kMoved},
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
    const Seen seen = seenIn(first.lines.text, home, *row.seen);
    ASSERT_FALSE(seen.predicate.empty()) << first.head();
    const std::string gone = seen.said(home);
    EXPECT_EQ(std::count(first.lines.text.begin(), first.lines.text.end(), gone + ": nothing more is written in it."),
              1)
        << first.head();
    EXPECT_TRUE(first.loggedStart(gone + ": its maps are not whole.")) << first.head();
    // The writes refused after the loss are not named one by one.
    const std::vector<std::string> lines = testsupport::splitLines(first.process.err);
    const std::string pause = "Test hook: paused after tile file " + std::to_string(kPauseAfter);
    for (auto line = std::find(lines.begin(), lines.end(), pause); line != lines.end(); ++line)
        for (const char* flood : {"Can't ", "not written to the store", "files not written", "tiles could not be written",
                                  "not written when it left"})
            EXPECT_EQ(line->find(flood), std::string::npos) << *line;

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

// ---- the home lost between frames --------------------------------------------

namespace {

constexpr int kFlightFrames = 60;
// Frames before the first turn of the long survey (strips of 12): the pairs
// under way at the pause all lie on one strip, so none is named as failed.
constexpr int kLivePauseAfter = 8;
constexpr int kFilePauseAfter = 20;
// The frames a live job is sent before it idles, its input open.
constexpr int kIdleFrames = 10;
// From the loss to the final line: the job ends within the step under way.
constexpr double kBoundSeconds = 10.0;

// The long survey flown for 60 frames, written once for both rows.
const fs::path& longFlight() {
    static testsupport::TempDir dir("home-lost-flight");
    static const fs::path records = e2e::writeSurvey(dir, false, "long", kFlightFrames) / "frames.json";
    return records;
}

// The task of a job of the flight in home, over dataset.
json flightTask(const fs::path& home, const json& dataset) {
    return {{"home", home.string()}, {"dataset", dataset}, {"locate", e2e::frontEndMethod()},
            {"dense", {{"method", "legacy_pf"}}}, {"dom", json::object()}, {"dsm", json::object()}};
}

// The frame lines of the flight's first count records, then the end line when end.
std::string frameLines(size_t count, bool end) {
    const json records = json::parse(readFile(longFlight()));
    std::string lines;
    for (size_t i = 0; i < count && i < records.size(); ++i) lines += json{{"frame", records[i].dump()}}.dump() + "\n";
    if (end) lines += "{\"frame\":\"\"}\n";
    return lines;
}

// A run held after a frame while its home was replaced.
struct LostRun {
    e2e::MapperRun run;
    bool paused = false;
    double lossToFinal = -1.0;      // seconds from the loss to the final line read
    std::vector<std::string> after;  // standard error's lines from the pause on
    std::string log;                 // the log.txt that went with the home: whole, or from the loss on when idle
};

// Each line of a log, its level letter and text.
std::vector<std::pair<char, std::string>> logRecords(const std::string& log) {
    std::vector<std::pair<char, std::string>> records;
    for (const std::string& line : testsupport::splitLines(log)) {
        const size_t text = line.find("] ");
        if (line.empty() || text == std::string::npos) continue;
        records.emplace_back(line[0], line.substr(text + 2));
    }
    return records;
}

// What is done to the home: removed and made again, its lock file removed
// alone, or its parent folder renamed.
enum class Loss { Replaced, LockRemoved, ParentRenamed };

void lose(const fs::path& home, Loss loss) {
    switch (loss) {
        case Loss::Replaced:
            removeAll(home);
            fs::create_directory(home);
            break;
        case Loss::LockRemoved: fs::remove(home / "zel_mapper.lock"); break;
        case Loss::ParentRenamed: fs::rename(home.parent_path(), home.parent_path().string() + ".old"); break;
    }
}

// The job of the flight in home, live (every record on standard input, then
// the end line) or from its file, held after frame pauseAfter while the
// home is lost; log.txt is held open across the loss.
LostRun runLosingTheHome(const fs::path& home, bool live, int pauseAfter, Loss loss) {
    using Clock = std::chrono::steady_clock;
    fs::create_directories(home);
    const std::string goOn = home.parent_path().parent_path().string() + "/go-on";
    const json dataset = live ? json{{"live", true}, {"form", "zel_frame"}}
                              : json{{"live", false}, {"form", "zel_frame"}, {"uri", longFlight().string()}};
    const json task = flightTask(home, dataset);
    const std::string input = frameLines(kFlightFrames, true);
    const std::vector<std::string> argv = {testsupport::findOnPath("env"),
                                           "ZEL_TEST_FRAMES_PAUSE_AFTER=" + std::to_string(pauseAfter),
                                           "ZEL_TEST_FRAMES_GO_ON=" + goOn,
                                           testsupport::kZelMapperPath,
                                           "--task",
                                           testsupport::base64Encode(task.dump())};
    const std::string pause = "Test hook: paused after frame " + std::to_string(pauseAfter);
    LostRun lost;
    lost.run.home = home;
    std::unique_ptr<std::ifstream> heldLog;
    Clock::time_point lossAt;
    bool written = false;
    size_t read = 0;
    lost.run.process = testsupport::runHostedProcess(
        argv,
        [&](testsupport::ProcessHost& host, const std::string& err) {
            if (!written) {
                written = true;
                host.input = live ? input : "";
                host.closeInput = true;
            }
            if (!lost.paused && err.find(pause) != std::string::npos) {
                lost.paused = true;
                heldLog = std::make_unique<std::ifstream>(home / "log.txt", std::ios::binary);
                lossAt = Clock::now();
                lose(home, loss);
                std::ofstream(goOn).put('\n');
            }
            // The final line, once the loss has been made.
            const size_t end = err.rfind('\n');
            if (end == std::string::npos || end < read) return;
            const std::vector<std::string> lines = testsupport::splitLines(err.substr(read, end - read));
            read = end + 1;
            if (!lost.paused || lost.lossToFinal >= 0.0) return;
            for (const std::string& line : lines) {
                const json status = json::parse(line, nullptr, false);
                if (!status.is_object() || !status.contains("state")) continue;
                const json& state = status["state"];
                if (state == 12 || state == 13 || state == -14)
                    lost.lossToFinal = std::chrono::duration<double>(Clock::now() - lossAt).count();
            }
        },
        600.0);
    lost.run.lines = testsupport::parseMapperLines(lost.run.process.err);
    const std::vector<std::string> all = testsupport::splitLines(lost.run.process.err);
    const auto at = std::find_if(all.begin(), all.end(), [&](const std::string& l) { return l == pause; });
    lost.after.assign(at, all.end());
    if (heldLog) lost.log.assign(std::istreambuf_iterator<char>(*heldLog), std::istreambuf_iterator<char>());
    return lost;
}

// A live job idle when its home goes: the host sends the first frames of the
// flight and keeps standard input open, waits until their "located" lines
// have come (all but the last, which waits for a partner) and no line has
// come for two seconds, then removes the home and makes it again.
LostRun runLosingTheHomeWhileIdle(const fs::path& home) {
    using Clock = std::chrono::steady_clock;
    fs::create_directories(home);
    const json task = flightTask(home, {{"live", true}, {"form", "zel_frame"}});
    const std::string input = frameLines(kIdleFrames, false);
    LostRun lost;
    lost.run.home = home;
    std::unique_ptr<std::ifstream> heldLog;
    Clock::time_point lossAt, lastChange = Clock::now();
    bool written = false;
    size_t seen = 0, read = 0, lossOffset = 0;
    lost.run.process = testsupport::runHostedProcess(
        {testsupport::kZelMapperPath, "--task", testsupport::base64Encode(task.dump())},
        [&](testsupport::ProcessHost& host, const std::string& err) {
            if (!written) {
                written = true;
                host.input = input;  // standard input stays open
            }
            if (err.size() != seen) {
                seen = err.size();
                lastChange = Clock::now();
            }
            size_t located = 0;
            for (size_t at = err.find(" located with "); at != std::string::npos; at = err.find(" located with ", at + 1))
                ++located;
            const auto quiet = Clock::now() - lastChange;
            if (!lost.paused && located > 0 &&
                ((located + 1 >= size_t(kIdleFrames) && quiet > std::chrono::seconds(2)) ||
                 quiet > std::chrono::seconds(10))) {
                lost.paused = true;
                heldLog = std::make_unique<std::ifstream>(home / "log.txt", std::ios::binary);
                heldLog->seekg(0, std::ios::end);
                lossAt = Clock::now();
                read = err.size();
                lossOffset = err.size();
                lose(home, Loss::Replaced);
            }
            if (!lost.paused || lost.lossToFinal >= 0.0) return;
            const size_t end = err.rfind('\n');
            if (end == std::string::npos || end < read) return;
            for (const std::string& line : testsupport::splitLines(err.substr(read, end - read))) {
                const json status = json::parse(line, nullptr, false);
                if (status.is_object() && status.contains("state") &&
                    (status["state"] == 12 || status["state"] == 13 || status["state"] == -14))
                    lost.lossToFinal = std::chrono::duration<double>(Clock::now() - lossAt).count();
            }
            read = end + 1;
            if (lost.lossToFinal < 0.0 && Clock::now() - lossAt > std::chrono::seconds(60)) host.closeInput = true;
        },
        600.0);
    lost.run.lines = testsupport::parseMapperLines(lost.run.process.err);
    // The loss itself first, as the paused rows' pause line.
    lost.after.push_back("(the loss)");
    for (const std::string& line : testsupport::splitLines(lost.run.process.err.substr(lossOffset)))
        lost.after.push_back(line);
    if (heldLog) lost.log.assign(std::istreambuf_iterator<char>(*heldLog), std::istreambuf_iterator<char>());
    return lost;
}

struct LostRow {
    const char* id;
    bool live;
    int pauseAfter;  // 0: a live job idle, never paused
    Loss loss;
    const std::vector<Seen>* seen;  // what the loss's ERROR may say was seen
};

const std::vector<LostRow>& lostRows() {
    static const std::vector<LostRow> table = {
        {"FileJobDuringItsFrontEnd", false, kFilePauseAfter, Loss::Replaced, &kRemoved},
        {"LiveJobBetweenFrames", true, kLivePauseAfter, Loss::Replaced, &kRemoved},
        {"LiveJobIdleWithItsInputOpen", true, 0, Loss::Replaced, &kRemoved},
        {"FileJobsLockFileRemovedAlone", false, kFilePauseAfter, Loss::LockRemoved, &kLockRemoved},
        {"LiveJobsParentFolderRenamed", true, kLivePauseAfter, Loss::ParentRenamed, &kMoved},
    };
    return table;
}

}  // namespace

class HomeLostBetweenFrames : public ::testing::TestWithParam<size_t> {};

TEST_P(HomeLostBetweenFrames, EndsWithinSecondsSayingOnlyTheLossTheTilesetsAndTheReason) {
#ifndef ZEL_TEST_HOOKS
    const bool hooks = false;
#else
    const bool hooks = true;
#endif
    const LostRow& row = lostRows()[GetParam()];
    const bool idle = row.pauseAfter == 0;
    if (!idle && !hooks)
        GTEST_SKIP() << "zel_mapper is built without the test hooks (ZEL_TEST_HOOKS off): no pause after a frame";
    ASSERT_TRUE(fs::exists(longFlight()));
    testsupport::TempDir dir("home-lost-run");
    const fs::path home = dir.file("parent/home");
    const LostRun lost = idle ? runLosingTheHomeWhileIdle(home) : runLosingTheHome(home, row.live, row.pauseAfter, row.loss);
    const e2e::MapperRun& run = lost.run;
    ASSERT_TRUE(lost.paused) << (idle ? "the job never located its frames" : "the job never paused after a frame")
                             << "\n" << run.head();
    std::printf("%s: from the loss to the final line %.2f s, %zu lines of standard error after the loss\n", row.id,
                lost.lossToFinal, lost.after.empty() ? 0 : lost.after.size() - 1);

    EXPECT_FALSE(run.process.timedOut);
    EXPECT_EQ(run.process.exitCode, 0) << run.head();
    ASSERT_FALSE(run.lines.status.empty()) << run.head();
    EXPECT_EQ(run.lastState(), -14) << run.last().dump();
    for (const json& item : run.last()["output"]) EXPECT_NE(item["state"], 12) << item.dump();
    EXPECT_GE(lost.lossToFinal, 0.0);
    EXPECT_LE(lost.lossToFinal, kBoundSeconds);
    switch (row.loss) {
        case Loss::Replaced: EXPECT_TRUE(fs::is_empty(home)) << "the job wrote in the new home"; break;
        case Loss::LockRemoved: EXPECT_FALSE(fs::exists(home / "zel_mapper.lock")) << "the job made its lock again"; break;
        case Loss::ParentRenamed: EXPECT_FALSE(fs::exists(home)) << "the job made its home again"; break;
    }
    // No further frame taken: a file job's progress counts the frames its
    // front end took (70 % of the whole), a live job names each it locates.
    if (!row.live && !idle) {
        EXPECT_LE(run.last()["progress"]["total"].get<double>(), 0.7 * (row.pauseAfter + 1) / kFlightFrames + 1e-6)
            << run.last().dump();
    }

    // From the pause on: the loss once, each tileset not whole, the reason,
    // and no other ERROR or WARNING; no frame located, no tile or file named.
    const Seen seen = seenIn(run.lines.text, home, *row.seen);
    ASSERT_FALSE(seen.predicate.empty()) << run.head();
    const std::string gone = seen.said(home);
    std::vector<std::string> expected = {gone + ": nothing more is written in it."};
    for (const char* id : {"dom_01", "dsm_01", "pointcloud_01"})
        expected.push_back(std::string(id) + " was not written whole: " + seen.reason() + ".");
    expected.push_back(gone + ": its maps are not whole.");
    const auto records = logRecords(lost.log);
    // An idle job's log is read from the loss on.
    const auto paused = idle ? records.begin() : std::find_if(records.begin(), records.end(), [&](const auto& r) {
        return r.second == "Test hook: paused after frame " + std::to_string(row.pauseAfter);
    });
    ASSERT_NE(paused, records.end()) << lost.log.substr(0, 3000);
    std::vector<std::string> said;
    for (auto r = paused; r != records.end(); ++r)
        if (r->first == 'E' || r->first == 'W') said.push_back(r->second);
    EXPECT_EQ(said, expected);
    EXPECT_NE(lost.log.find("] Job ended in state -14: failed."), std::string::npos);
    for (const std::string& line : lost.after)
        for (const char* flood : {" located with ", "left out", "Can't ", "not written to the store", "files not written",
                                  "tiles could not be written", "not written when it left"})
            EXPECT_EQ(line.find(flood), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Rows, HomeLostBetweenFrames, ::testing::Range<size_t>(0, lostRows().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return lostRows()[info.param].id; });

// ---- homes that stay the job's -------------------------------------------------

namespace {

// The first eight frames of the small survey from their file in the home
// named by homeText, run from workingDirectory; extra is merged over the task.
e2e::MapperRun runEight(const std::string& homeText, const fs::path& home, const json& extra = json::object(),
                        const std::string& workingDirectory = "") {
    json task = {{"home", homeText},
                 {"dataset", {{"form", "zel_frame"}, {"uri", survey().firstEight.string()}}},
                 {"locate", e2e::frontEndMethod()},
                 {"dense", {{"method", "legacy_pf"}}},
                 {"dom", json::object()},
                 {"dsm", json::object()}};
    task.merge_patch(extra);
    e2e::MapperRun run;
    run.home = home;
    run.process = testsupport::runProcess(
        {testsupport::kZelMapperPath, "--task", testsupport::base64Encode(task.dump())}, "", 600.0, workingDirectory);
    run.lines = testsupport::parseMapperLines(run.process.err);
    return run;
}

struct HealthyRow {
    const char* id;
    // Runs the job in a home that stays its own (dir: the row's folder);
    // skip says why when the row cannot make its home.
    std::function<e2e::MapperRun(const testsupport::TempDir& dir, std::string& skip)> run;
};

// home made in dir, given to the job as homeText (a path in dir, or relative to it).
HealthyRow spelled(const char* id, std::string homeText, bool relative = false) {
    return {id, [homeText, relative](const testsupport::TempDir& dir, std::string&) {
                const fs::path home = dir.file("home");
                fs::create_directories(home);
                fs::create_directories(dir.file("x"));
                return runEight(relative ? homeText : dir.path() + "/" + homeText, home, json::object(),
                                relative ? dir.path() : "");
            }};
}

const std::vector<HealthyRow>& healthyRows() {
    static const std::vector<HealthyRow> table = {
        {"Symlink",
         [](const testsupport::TempDir& dir, std::string&) {
             const fs::path home = dir.file("home");
             fs::create_directories(home);
             fs::create_directory_symlink(home, dir.file("link"));
             return runEight(dir.file("link"), home);
         }},
        spelled("RelativePath", "home", true),
        spelled("TrailingSlash", "home/"),
        spelled("DotSegment", "home/./"),
        spelled("DotDot", "x/../home"),
        {"BindMount",
         [](const testsupport::TempDir& dir, std::string& skip) {
             const fs::path home = dir.file("home");
             fs::create_directories(home);
             fs::create_directories(dir.file("elsewhere"));
             testsupport::Mount mount;
             const std::string why = testsupport::Mount::bind(dir.file("elsewhere"), home, mount);
             if (!why.empty()) {
                 skip = "no bind-mounted home: " + why;
                 return e2e::MapperRun();
             }
             return runEight(home.string(), home);
         }},
        {"Tmpfs",
         [](const testsupport::TempDir& dir, std::string& skip) {
             const fs::path home = dir.file("home");
             fs::create_directories(home);
             testsupport::Mount mount;
             const std::string why = testsupport::Mount::tmpfs(home, 256 * 1024, mount);
             if (!why.empty()) {
                 skip = "no tmpfs home: " + why;
                 return e2e::MapperRun();
             }
             return runEight(home.string(), home);
         }},
        {"TilingLocationOutsideTheHome",
         [](const testsupport::TempDir& dir, std::string&) {
             const fs::path home = dir.file("home");
             fs::create_directories(home);
             return runEight(home.string(), home, {{"dom", {{"tiling", {{"location", dir.file("dom-outside")}}}}}});
         }},
        {"SecondJobRefusedWhileTheFirstGoesOn",
         [](const testsupport::TempDir& dir, std::string&) {
             const fs::path home = dir.file("home");
             fs::create_directories(home);
             const json task = {{"home", home.string()},
                                {"dataset", {{"form", "zel_frame"}, {"uri", survey().firstEight.string()}}},
                                {"locate", e2e::frontEndMethod()},
                                {"dense", {{"method", "legacy_pf"}}},
                                {"dom", json::object()},
                                {"dsm", json::object()}};
             e2e::MapperRun first, second;
             bool refused = false;
             first.home = home;
             first.process = testsupport::runHostedProcess(
                 {testsupport::kZelMapperPath, "--task", testsupport::base64Encode(task.dump())},
                 [&](testsupport::ProcessHost& host, const std::string& err) {
                     host.closeInput = true;
                     // While the first job locates its frames.
                     if (refused || err.find("\"state\":4") == std::string::npos) return;
                     refused = true;
                     second = runEight(home.string(), home);
                 },
                 600.0);
             first.lines = testsupport::parseMapperLines(first.process.err);
             EXPECT_TRUE(refused) << first.head();
             EXPECT_EQ(second.lastState(), -14) << second.head();
             EXPECT_TRUE(second.loggedStart("Home folder in use by another job: " + home.string())) << second.head();
             return first;
         }},
    };
    return table;
}

}  // namespace

class HealthyHome : public ::testing::TestWithParam<size_t> {};

TEST_P(HealthyHome, EndsIn12WithoutAFalseAlarm) {
    const HealthyRow& row = healthyRows()[GetParam()];
    testsupport::TempDir dir("healthy-home");
    std::string skip;
    const e2e::MapperRun run = row.run(dir, skip);
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_NO_FATAL_FAILURE(e2e::expectDoneWithTilesets(run));
    for (const json& item : run.last()["output"]) EXPECT_EQ(item["state"], 12) << item.dump();
    EXPECT_EQ(run.process.err.find("was removed or replaced"), std::string::npos) << run.head();
}

INSTANTIATE_TEST_SUITE_P(Rows, HealthyHome, ::testing::Range<size_t>(0, healthyRows().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return healthyRows()[info.param].id; });

// ---- a full disk ---------------------------------------------------------------

namespace {

// How the home's tmpfs fills.
enum class Fill {
    // The job's own maps fill it, a few frames in.
    ByTheJob,
    // Another writer fills it while a live job maps, and frees it as soon as
    // the job has said so.
    ByAnotherWriterThenFreed,
    // Another writer fills it as a file job starts to track its frames:
    // the job writes nothing but log.txt then, which is empty until the
    // test hook logs its line after a few frames.
    DuringAFileJobsFrontEnd,
};

// The frame after which a file job's test hook logs its line: the first
// after the fill.
constexpr int kLogLineAfter = 4;

struct FullRow {
    const char* id;
    Fill fill;
    int tmpfsKiB;
};

const std::vector<FullRow>& fullRows() {
    static const std::vector<FullRow> table = {
        {"FilledByTheJob", Fill::ByTheJob, 20 * 1024},
        {"FilledByAnotherWriterThenFreed", Fill::ByAnotherWriterThenFreed, 128 * 1024},
        {"LogWriteFailsFirstDuringAFileJobsFrontEnd", Fill::DuringAFileJobsFrontEnd, 1024},
    };
    return table;
}

// Another writer's file, as large as the file system of its folder takes;
// removed when it goes.
class Filler {
public:
    explicit Filler(fs::path file) : file_(std::move(file)) {
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return;
        // Whole mebibytes, then pages, until no more is taken.
        const std::string block(1 << 20, '\0');
        for (size_t size : {block.size(), size_t(4096)})
            while (::write(fd, block.data(), size) > 0) {
            }
        ::close(fd);
    }
    ~Filler() {
        std::error_code ec;
        fs::remove(file_, ec);
    }
    Filler(const Filler&) = delete;
    Filler& operator=(const Filler&) = delete;

private:
    fs::path file_;
};

// The job of the flight in a home whose file system fills as the row says.
struct FullRun {
    e2e::MapperRun run;
    bool filled = false;
    double fillToFinal = -1.0;  // seconds from the fill (the job's: its full-disk line) to the final line
    std::string log;            // log.txt at the end
};

const std::string kFullLead = "The file system holding ";
const std::string kFullTail =
    " is full (No space left on device): no further frame is taken, and nothing more is written on it.";

bool isFullDiskLine(const std::string& line) {
    return line.rfind(kFullLead, 0) == 0 && line.find(kFullTail) != std::string::npos;
}

FullRun runFillingTheDisk(const fs::path& home, const FullRow& row) {
    using Clock = std::chrono::steady_clock;
    const bool live = row.fill != Fill::DuringAFileJobsFrontEnd;
    const json dataset = live ? json{{"live", true}, {"form", "zel_frame"}}
                              : json{{"live", false}, {"form", "zel_frame"}, {"uri", longFlight().string()}};
    const std::string input = live ? frameLines(kFlightFrames, true) : "";
    // A file job's hook logs a line after a frame of its front end, and goes
    // on at once.
    const std::string goOn = home.parent_path().string() + "/go-on";
    std::vector<std::string> argv = {testsupport::kZelMapperPath, "--task",
                                     testsupport::base64Encode(flightTask(home, dataset).dump())};
    if (!live) {
        std::ofstream(goOn).put('\n');
        argv.insert(argv.begin(),
                    {testsupport::findOnPath("env"), "ZEL_TEST_FRAMES_PAUSE_AFTER=" + std::to_string(kLogLineAfter),
                     "ZEL_TEST_FRAMES_GO_ON=" + goOn});
    }
    FullRun full;
    full.run.home = home;
    std::unique_ptr<Filler> filler;
    Clock::time_point fillAt;
    bool written = false, afterFrame8 = false;
    size_t read = 0;
    auto fill = [&] {
        filler = std::make_unique<Filler>(home / "filler");
        full.filled = true;
        fillAt = Clock::now();
    };
    full.run.process = testsupport::runHostedProcess(
        argv,
        [&](testsupport::ProcessHost& host, const std::string& err) {
            if (!written) {
                written = true;
                host.input = input;
                host.closeInput = true;
            }
            const size_t end = err.rfind('\n');
            if (end == std::string::npos || end < read) return;
            for (const std::string& line : testsupport::splitLines(err.substr(read, end - read))) {
                switch (row.fill) {
                case Fill::ByTheJob:
                    if (!full.filled && isFullDiskLine(line)) {
                        full.filled = true;
                        fillAt = Clock::now();
                    }
                    break;
                case Fill::ByAnotherWriterThenFreed: {
                    // A tmpfs gives a file whole pages: a line that fits in the
                    // last page of log.txt is written on a full disk. The disk
                    // is filled once the next lines will need a page.
                    afterFrame8 = afterFrame8 || line.rfind("Frame 8 located", 0) == 0;
                    std::error_code ec;
                    const auto size = fs::file_size(home / "log.txt", ec);
                    if (afterFrame8 && !full.filled && !ec &&
                        (4096 - size % 4096 < 150 || line.rfind("Frame 30 located", 0) == 0))
                        fill();
                    if (filler && isFullDiskLine(line)) filler.reset();
                    break;
                }
                case Fill::DuringAFileJobsFrontEnd:
                    // The job runs: its front end takes the first frames.
                    if (!full.filled && line.find("\"state\":4") != std::string::npos) fill();
                    break;
                }
                const json status = json::parse(line, nullptr, false);
                if (full.filled && full.fillToFinal < 0.0 && status.is_object() && status.contains("state") &&
                    (status["state"] == 12 || status["state"] == 13 || status["state"] == -14))
                    full.fillToFinal = std::chrono::duration<double>(Clock::now() - fillAt).count();
            }
            read = end + 1;
        },
        600.0);
    full.run.lines = testsupport::parseMapperLines(full.run.process.err);
    full.log = readFile(home / "log.txt");
    return full;
}

// Each line of log.txt after its prefix is a log line of standard error, in
// order; the exceptions are the count of lines lost, and the Undistorter's
// second line, which has no prefix of its own.
void expectLogLinesOfStandardError(const std::string& log, const std::vector<std::string>& texts) {
    static const std::regex prefixed("[IWEF]\\d{4} \\d\\d:\\d\\d:\\d\\d [ \\d]{4}\\d+\\] (.*)");
    static const std::regex lost("\\d+ lines of this log were lost: its file system was full\\.");
    auto next = texts.begin();
    std::string previous;
    for (const std::string& line : testsupport::splitLines(log)) {
        std::smatch m;
        std::string text = line;
        if (std::regex_match(line, m, prefixed)) {
            text = m[1].str();
            if (std::regex_match(text, lost)) continue;
        } else {
            EXPECT_EQ(previous, "Undistorter:") << "a line without its prefix: " << line;
        }
        previous = text;
        next = std::find(next, texts.end(), text);
        ASSERT_NE(next, texts.end()) << "not a log line of standard error, in order: " << line;
        ++next;
    }
}

}  // namespace

class FullDisk : public ::testing::TestWithParam<size_t> {};

// A home on a small tmpfs that fills: the job says so once (naming log.txt
// when a line of it is the first write that fails), stops within seconds,
// then says only each tileset not whole and the final reason, each once,
// names no tile, file or frame, leaves no part of a file, and ends in -14.
// Once another writer has freed the disk, log.txt gets the job's closing
// lines, whole.
TEST_P(FullDisk, SaidOnceThenOnlyTheTilesetsAndTheReason) {
    const FullRow& row = fullRows()[GetParam()];
#ifndef ZEL_TEST_HOOKS
    if (row.fill == Fill::DuringAFileJobsFrontEnd)
        GTEST_SKIP() << "zel_mapper is built without the test hooks (ZEL_TEST_HOOKS off): no pause after a frame";
#endif
    ASSERT_TRUE(fs::exists(longFlight()));
    testsupport::TempDir dir("full-disk-run");
    const fs::path home = dir.file("home");
    fs::create_directories(home);
    testsupport::Mount mount;
    const std::string why = testsupport::Mount::tmpfs(home, row.tmpfsKiB, mount);
    if (!why.empty()) GTEST_SKIP() << "no tmpfs home: " << why;
    const FullRun full = runFillingTheDisk(home, row);
    const e2e::MapperRun& run = full.run;
    ASSERT_TRUE(full.filled) << "the disk never filled\n" << run.head();
    std::printf("%s: from the fill to the final line %.2f s\n", row.id, full.fillToFinal);
    EXPECT_FALSE(run.process.timedOut);
    EXPECT_EQ(run.process.exitCode, 0) << run.head();
    ASSERT_FALSE(run.lines.status.empty()) << run.head();
    EXPECT_EQ(run.lastState(), -14) << run.last().dump();
    EXPECT_GE(full.fillToFinal, 0.0);
    EXPECT_LE(full.fillToFinal, kBoundSeconds);

    // From the full-disk line on: each tileset not whole once, the reason
    // once, and no line naming a tile, a file or a frame.
    const std::vector<std::string> all = testsupport::splitLines(run.process.err);
    const auto at = std::find_if(all.begin(), all.end(), isFullDiskLine);
    ASSERT_NE(at, all.end()) << run.head();
    std::map<std::string, int> tilesets;
    int reasons = 0;
    for (auto line = at + 1; line != all.end(); ++line) {
        if (line->rfind("{\"output\"", 0) == 0) continue;
        EXPECT_FALSE(isFullDiskLine(*line)) << "said twice";
        const size_t notWhole = line->find(" was not written whole: ");
        if (notWhole != std::string::npos) ++tilesets[line->substr(0, notWhole)];
        const std::string reason = kFullLead + home.string() + " is full";
        if (*line == reason + ": no map could be made: no tileset was written whole." ||
            line->rfind(reason + ": maps not written whole: ", 0) == 0 || *line == reason + ".")
            ++reasons;
        for (const char* named : {"located with", "Frame ", "frame ", "Can't ", "not written to the store",
                                  "files not written", "tiles could not be written", "not written when it left", ".png",
                                  ".tiff", ".pnts", ".tile", "tileset.json"})
            EXPECT_EQ(line->find(named), std::string::npos) << *line;
    }
    EXPECT_EQ(reasons, 1) << run.head();
    EXPECT_FALSE(tilesets.empty());
    for (const auto& [id, count] : tilesets) EXPECT_EQ(count, 1) << id;
    // No part of a file is left.
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
        const std::string name = entry.path().filename().string();
        EXPECT_FALSE(name.size() > 5 && (name.substr(name.size() - 5) == ".part" || name.substr(name.size() - 4) == ".tmp"))
            << entry.path();
    }

    const std::string closing = "] Job ended in state -14: failed.\n";
    switch (row.fill) {
    case Fill::ByTheJob: break;
    case Fill::ByAnotherWriterThenFreed:
        // log.txt has every line written once there was room, whole, up to its closing line.
        EXPECT_TRUE(full.log.size() >= closing.size() &&
                    full.log.compare(full.log.size() - closing.size(), closing.size(), closing) == 0)
            << full.log.substr(full.log.size() > 2000 ? full.log.size() - 2000 : 0);
        expectLogLinesOfStandardError(full.log, run.lines.text);
        break;
    case Fill::DuringAFileJobsFrontEnd:
        // The only write of the front end is log.txt's.
        EXPECT_EQ(*at, kFullLead + (home / "log.txt").string() + kFullTail);
        // No further frame taken: the progress counts the frames the front end took.
        EXPECT_LE(run.last()["progress"]["total"].get<double>(), 0.7 * (kLogLineAfter + 1) / kFlightFrames + 1e-6)
            << run.last().dump();
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, FullDisk, ::testing::Range<size_t>(0, fullRows().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return fullRows()[info.param].id; });
