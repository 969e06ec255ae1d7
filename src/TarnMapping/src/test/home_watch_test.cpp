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
    fs::path home = fs::path(dir.path()) / "home";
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
          (h.outside / "dom-link" / "19").string(), (h.outside / ".." / "home" / "dense").string()})
        EXPECT_TRUE(h.watch->inHome(in)) << in;
    for (const std::string& out : {h.outside.string(), (h.outside / "dom" / "19").string(), H + "-other/dom", H + "/..",
                                   (h.home / ".." / "outside" / "x").string()})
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
    };
    const std::vector<Case> cases = {
        {"rm -rf HOME", [](const fs::path& home) { fs::remove_all(home); }},
        {"mv HOME HOME.old", [](const fs::path& home) { fs::rename(home, home.string() + ".old"); }},
        {"rm -rf HOME; mkdir HOME; a second job locks it",
         [](const fs::path& home) {
             fs::remove_all(home);
             fs::create_directories(home / "dom");
             tarn::HomeLock second;
             std::string error;
             EXPECT_TRUE(second.lock(home, error)) << error;
         }},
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
        EXPECT_EQ(errors[0], "The home folder " + h.home.string() +
                                 " was removed or replaced while the job ran: nothing more is written in it.");
    }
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
