// The job's watch over its home: removed, moved or replaced (even by a
// folder that another job has locked since), the home refuses every path in
// it from then on, whatever the spelling, with one ERROR naming it; paths
// outside it are never refused. The file systems held at the start: one
// descriptor per file system, and a folder's tilesets judged by the file
// system they lie on.
#include "tarn/file_system_sync.h"
#include "tarn/home_folder.h"
#include "tarn/home_watch.h"

#include "fw/log.h"
#include "testsupport/captured_log.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using testsupport::CapturedLog;

namespace {

struct LockedHome {
    testsupport::TempDir dir{"zel-watch"};
    fs::path home = fs::path(dir.path()) / "parent" / "home";
    fs::path outside = fs::path(dir.path()) / "outside";
    std::shared_ptr<tarn::HomeLock> lock = std::make_shared<tarn::HomeLock>();
    std::unique_ptr<tarn::HomeWatch> watch;

    LockedHome() {
        fs::create_directories(home / "dom");
        fs::create_directories(outside);
        std::string error;
        EXPECT_TRUE(lock->lock(home, error)) << error;
        watch = std::make_unique<tarn::HomeWatch>(home, lock);
        fs::create_directory_symlink(home / "dom", outside / "dom-link");
    }
};

}  // namespace

TEST(HomeWatch, PathsInTheHomeInEverySpellingAndNoOthers) {
    const LockedHome h;
    const std::string H = h.home.string();
    for (const std::string& in :
         {H, H + "/", H + "/dom/19/19_1_2.png", H + "/.cache/tf/tiles/19/1/2.tile", H + "/missing/../dom/x",
          (h.outside / "dom-link" / "19").string(), (h.outside / ".." / "parent" / "home" / "dense").string()})
        EXPECT_TRUE(h.watch->inHome(in)) << in;
    for (const std::string& out : {h.outside.string(), (h.outside / "dom" / "19").string(), H + "-other/dom", H + "/..",
                                   (h.home / ".." / ".." / "outside" / "x").string()})
        EXPECT_FALSE(h.watch->inHome(out)) << out;
}

// Each way a home stops being the job's: the check refuses every path in the
// home from then on (one ERROR, naming it), even when a folder that some
// other job has since locked stands at its path again, and never a path
// outside it.
TEST(HomeWatch, HomeRemovedMovedOrReplacedRefusesEveryPathInItFromThenOn) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& home)> replace;
        std::string seen;  // what the ERROR says was seen, after the home's name
        bool lockFile;     // the ERROR names the lock file
    };
    const std::vector<Case> cases = {
        {"rm -rf HOME", [](const fs::path& home) { fs::remove_all(home); }, "was removed or moved", false},
        {"mv HOME HOME.old", [](const fs::path& home) { fs::rename(home, home.string() + ".old"); },
         "was removed or moved", false},
        {"mv PARENT PARENT.old",
         [](const fs::path& home) { fs::rename(home.parent_path(), home.parent_path().string() + ".old"); },
         "was removed or moved", false},
        {"rm -rf HOME; mkdir HOME; a second job locks it",
         [](const fs::path& home) {
             fs::remove_all(home);
             fs::create_directories(home / "dom");
             tarn::HomeLock second;
             std::string error;
             EXPECT_TRUE(second.lock(home, error)) << error;
         },
         "was replaced by another folder", false},
        {"rm -rf HOME; a file at HOME",
         [](const fs::path& home) {
             fs::remove_all(home);
             std::ofstream(home) << "x";
         },
         "was replaced by a file", false},
        {"rm HOME/zel_mapper.lock", [](const fs::path& home) { fs::remove(home / tarn::kHomeLockName); },
         "was removed", true},
        {"HOME/zel_mapper.lock replaced by another file",
         [](const fs::path& home) {
             fs::remove(home / tarn::kHomeLockName);
             std::ofstream(home / tarn::kHomeLockName) << "x";
         },
         "was replaced by another file", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LockedHome h;
        const std::string tile = (h.home / "dom" / "19" / "19_1_2.png").string();
        EXPECT_TRUE(h.watch->mayWrite(tile));
        EXPECT_TRUE(h.watch->check());
        CapturedLog log;
        c.replace(h.home);
        EXPECT_TRUE(h.watch->mayWrite((h.outside / "dom" / "x.png").string()));
        EXPECT_FALSE(h.watch->mayWrite(tile));
        EXPECT_FALSE(h.watch->mayWrite(h.home.string()));
        EXPECT_FALSE(h.watch->mayWrite((h.outside / "dom-link" / "x.png").string()));
        EXPECT_FALSE(h.watch->check());
        EXPECT_TRUE(h.watch->lost());
        EXPECT_TRUE(h.watch->mayWrite((h.outside / "x").string()));
        const auto errors = log.texts(fw::kError);
        ASSERT_EQ(errors.size(), 1u);
        const std::string subject = (c.lockFile ? "The lock file of the home folder " : "The home folder ") + h.home.string();
        EXPECT_EQ(errors[0], subject + " " + c.seen + " while the job ran: nothing more is written in it.");
        EXPECT_EQ(h.watch->verdict(), subject + " " + c.seen + " while the job ran: its maps are not whole.");
        EXPECT_EQ(h.watch->reason(),
                  std::string(c.lockFile ? "the lock file of the home folder " : "the home folder ") + c.seen +
                      " while the job ran");
    }
}

namespace {

// A stat of the lock's look that answers as scripted: each look at the lock
// file takes the next outcome (0: the real stat; -1: the real stat with
// another inode; else that errno), the last one from then on; the look at
// the folder is the real stat.
struct ScriptedStat {
    std::vector<int> outcomes;
    std::shared_ptr<std::atomic<int>> looks = std::make_shared<std::atomic<int>>(0);

    tarn::StatFunction function() const {
        return [outcomes = outcomes, looks = looks](const std::string& path, struct stat& out) {
            const int real = ::stat(path.c_str(), &out) == 0 ? 0 : errno;
            if (fs::path(path).filename() != tarn::kHomeLockName) return real;
            const size_t n = static_cast<size_t>(looks->fetch_add(1));
            const int outcome = outcomes[std::min(n, outcomes.size() - 1)];
            if (outcome == -1) ++out.st_ino;
            return outcome > 0 ? outcome : real;
        };
    }
};

}  // namespace

// Each outcome of the lock's stat: ENOENT and ENOTDIR (the second look at
// the folder finds it standing: the lock file gone) and another inode are a
// loss at once; any other error once is no loss (one WARNING naming it, one
// INFO once the home is seen again), every write is allowed meanwhile, and
// one in the home that fails meanwhile is taken without the writer's line.
TEST(HomeWatch, EachOutcomeOfTheLocksStat) {
    struct Case {
        const char* name;
        int first;  // the outcome of the first look after the start
        bool lost;
        std::string error;  // the ERROR of a loss, after "... home folder HOME "
    };
    const std::vector<Case> cases = {
        {"ENOENT", ENOENT, true, "was removed while the job ran: nothing more is written in it."},
        {"ENOTDIR", ENOTDIR, true, "was removed while the job ran: nothing more is written in it."},
        {"another inode", -1, true, "was replaced by another file while the job ran: nothing more is written in it."},
        {"EINTR once", EINTR, false, ""},
        {"EACCES once", EACCES, false, ""},
        {"EIO once", EIO, false, ""},
        {"ESTALE once", ESTALE, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LockedHome h;
        ScriptedStat scripted{{c.first, 0}};
        h.lock->setStat(scripted.function());
        tarn::HomeWatch watch(h.home, h.lock, {std::chrono::milliseconds(0), std::chrono::seconds(10)});
        CapturedLog log;
        const std::string tile = (h.home / "dom" / "19" / "19_1_2.png").string();
        EXPECT_EQ(watch.mayWrite(tile), !c.lost);
        // While the home cannot be looked at, a write in it that fails is
        // taken without a line of the writer's; outside it, it is not.
        EXPECT_EQ(watch.writeFailed(tile, EACCES), !c.lost);
        EXPECT_FALSE(watch.writeFailed((h.outside / "x").string(), EACCES));
        EXPECT_EQ(watch.check(), !c.lost);
        EXPECT_EQ(watch.mayWrite(tile), !c.lost);
        EXPECT_EQ(watch.lost(), c.lost);
        EXPECT_FALSE(watch.writeFailed(tile, EACCES));  // seen again: the writer's to name
        if (c.lost) {
            EXPECT_EQ(log.texts(fw::kError),
                      std::vector<std::string>{"The lock file of the home folder " + h.home.string() + " " + c.error});
            EXPECT_TRUE(log.texts(fw::kWarning).empty());
            continue;
        }
        EXPECT_TRUE(log.texts(fw::kError).empty()) << log.texts(fw::kError)[0];
        EXPECT_EQ(log.texts(fw::kWarning),
                  std::vector<std::string>{"The home folder " + h.home.string() + " could not be looked at (" +
                                           std::strerror(c.first) +
                                           "): the job goes on and looks again each 0 s; it ends as for a lost home "
                                           "if this lasts 10 s."});
        EXPECT_EQ(log.texts(fw::kInfo),
                  std::vector<std::string>{"The home folder " + h.home.string() + " can be looked at again."});
    }
}

// An error on every look: one WARNING, every write allowed until the error
// has lasted the bound, then the loss, its ERROR giving the error's text.
// While looks fail, the home is looked at no more than once each "again",
// however many writers ask.
TEST(HomeWatch, AnErrorOnEveryLookIsALossAfterTheBoundAndLooksAreSpaced) {
    LockedHome h;
    ScriptedStat scripted{{EIO}};
    h.lock->setStat(scripted.function());
    const auto again = std::chrono::milliseconds(100);
    const auto bound = std::chrono::milliseconds(400);
    tarn::HomeWatch watch(h.home, h.lock, {again, bound});
    CapturedLog log;
    const std::string tile = (h.home / "dom" / "19" / "19_1_2.png").string();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(watch.mayWrite(tile));
    // A thousand writes within the first "again": no look of their own.
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(watch.mayWrite(tile));
    if (std::chrono::steady_clock::now() - start < again) {
        EXPECT_EQ(scripted.looks->load(), 1);
    }
    while (watch.check()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto lostAfter = std::chrono::steady_clock::now() - start;
    EXPECT_GE(lostAfter, bound);
    EXPECT_LT(lostAfter, bound + 10 * again);
    // Looks about once each "again" until the bound, not once each check.
    EXPECT_LE(scripted.looks->load(), 1 + static_cast<int>(lostAfter / again) + 1);
    EXPECT_FALSE(watch.mayWrite(tile));
    EXPECT_EQ(log.texts(fw::kWarning).size(), 1u);
    EXPECT_EQ(log.texts(fw::kError),
              std::vector<std::string>{"The home folder " + h.home.string() +
                                       " could not be looked at for 0.4 s (Input/output error): nothing more is "
                                       "written in it."});
    EXPECT_EQ(watch.reason(), "the home folder could not be looked at for 0.4 s (Input/output error)");
}

// A write that failed for want of space is a full disk: said once, then no
// write on that file system is allowed and the work is given up; other
// failures are the writer's to name, and a path elsewhere is still allowed.
TEST(HomeWatch, AFullDiskIsSaidOnceAndRefusesItsFileSystem) {
    const LockedHome h;
    CapturedLog log;
    const std::string tile = (h.home / "dom" / "19" / "19_1_2.png").string();
    EXPECT_FALSE(h.watch->writeFailed(tile, EIO));
    EXPECT_FALSE(h.watch->full());
    EXPECT_TRUE(h.watch->check());
    EXPECT_TRUE(h.watch->writeFailed(tile, ENOSPC));
    EXPECT_TRUE(h.watch->writeFailed((h.home / "dense" / "1" / "0.pnts").string(), EDQUOT));
    EXPECT_TRUE(h.watch->full());
    EXPECT_TRUE(h.watch->givenUp());
    EXPECT_FALSE(h.watch->lost());
    EXPECT_FALSE(h.watch->check());
    EXPECT_FALSE(h.watch->mayWrite(tile));
    EXPECT_FALSE(h.watch->mayWrite((h.outside / "x").string()));  // the same file system
    EXPECT_TRUE(h.watch->mayWrite("/proc/self/x"));                 // another
    EXPECT_TRUE(h.watch->onFullFileSystem(h.home / "dom"));
    EXPECT_FALSE(h.watch->onFullFileSystem("/proc/self"));
    EXPECT_EQ(log.texts(fw::kError),
              std::vector<std::string>{"The file system holding " + tile +
                                       " is full (No space left on device): no further frame is taken, and nothing "
                                       "more is written on it."});
    EXPECT_EQ(h.watch->reason(), "the file system holding it is full");
    EXPECT_EQ(h.watch->verdict(), "The file system holding " + h.home.string() + " is full: its maps are not whole.");
}

// Moved away and back, the home stays refused: files missed meanwhile leave
// its tilesets broken for good.
TEST(HomeWatch, HomeMovedBackStaysRefused) {
    const LockedHome h;
    fs::rename(h.home, h.home.string() + ".old");
    EXPECT_FALSE(h.watch->check());
    fs::rename(h.home.string() + ".old", h.home);
    EXPECT_TRUE(h.lock->stillAt(h.home));
    EXPECT_FALSE(h.watch->mayWrite((h.home / "dom" / "x.png").string()));
}

TEST(FileSystemSync, OneDescriptorPerFileSystemAndFoldersJudgedByTheirs) {
    const LockedHome h;
    fs::create_directories(h.home / "dsm");
    tarn::FileSystemSync sync;
    std::string error;
    // The home's folders and one beside it lie on the home's file system.
    ASSERT_TRUE(sync.open(h.home, h.lock->descriptor(), {h.home / "dom", h.home / "dsm", h.outside}, error)) << error;
    CapturedLog log;
    EXPECT_TRUE(sync.sync().empty());
    EXPECT_TRUE(log.texts(fw::kError).empty());
    struct stat st {};
    ASSERT_EQ(::stat(h.home.c_str(), &st), 0);
    const std::vector<tarn::FileSystemSync::Failure> homeFailed = {{st.st_dev, h.home, "Input/output error"}};
    const std::vector<tarn::FileSystemSync::Failure> otherFailed = {
        {st.st_dev + 1, "/elsewhere", "Input/output error"}};
    for (const fs::path& folder : {h.home / "dom", h.outside}) {
        EXPECT_TRUE(sync.onFailed(folder, homeFailed)) << folder;
        EXPECT_FALSE(sync.onFailed(folder, otherFailed)) << folder;
        EXPECT_FALSE(sync.onFailed(folder, {})) << folder;
    }
    // A folder that cannot be looked at counts as on the failed one.
    EXPECT_TRUE(sync.onFailed(h.dir.file("gone"), otherFailed));
    EXPECT_FALSE(sync.onFailed(h.dir.file("gone"), {}));
    // A folder that is missing at the start is refused, naming it.
    tarn::FileSystemSync missing;
    EXPECT_FALSE(missing.open(h.home, h.lock->descriptor(), {h.dir.file("gone")}, error));
    EXPECT_NE(error.find("Failed to open the output folder " + h.dir.file("gone") + ": "), std::string::npos) << error;
}
