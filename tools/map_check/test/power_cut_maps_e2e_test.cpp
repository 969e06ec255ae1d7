// What zel_mapper's final line reports whole is on stable storage.
//
// A power cut at the final line: the small survey mapped into a home on an
// ext4 file system in an image file, mounted through a loop device with
// commit=600 (so that nothing reaches the image on its own while the job
// runs), and the DSM's tiling location on a second such file system outside
// the home. Both images are copied the moment the final status line is
// read, as a power cut at that moment leaves the disks; each copy is
// checked by e2fsck and read back by debugfs, and every map file and log.txt
// must be there as the mounted file systems hold them.
//
// A sync that fails (the test hook ZEL_TEST_SYNC_FAILS): no tileset at 12,
// the job ends in -14 naming the error.
//
// The power cut's row needs root and loop devices; elsewhere it skips, saying which is missing.
#include "mapper_runs.h"
#include "testsupport/files.h"
#include "testsupport/mapper_lines.h"
#include "testsupport/program_paths.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

using nlohmann::json;
using testsupport::findOnPath;
using testsupport::readFile;
using testsupport::runProcess;
namespace fs = std::filesystem;

namespace {

// Why loop mounts cannot be made here; "" when they can.
std::string whyNoLoopMounts() {
    if (::geteuid() != 0) return "not run as root: loop mounts need root";
    if (!fs::exists("/dev/loop-control") && !fs::exists("/dev/loop0"))
        return "no loop devices (/dev/loop-control, /dev/loop0): the loop module is not loaded";
    return "";
}

// A program of e2fsprogs or util-linux; a failure when it is missing.
std::string tool(const std::string& name) {
    std::string path = findOnPath(name);
    for (const char* folder : {"/usr/sbin/", "/sbin/"})
        if (path.empty() && fs::exists(folder + name)) path = folder + name;
    EXPECT_FALSE(path.empty()) << name << " is missing (scripts/setup.sh installs e2fsprogs)";
    return path;
}

// An ext4 file system in a sparse image file, mounted with commit=600 on a
// folder through a loop device; unmounted, and its loop device detached,
// when destroyed.
class LoopMountedExt4 {
public:
    LoopMountedExt4(fs::path image, fs::path at, int mebibytes) : image_(std::move(image)), at_(std::move(at)) {
        fs::create_directories(at_);
        { std::ofstream(image_, std::ios::binary); }
        fs::resize_file(image_, static_cast<uintmax_t>(mebibytes) << 20);
        const auto made = runProcess({tool("mkfs.ext4"), "-q", "-F", image_.string()}, "", 120.0);
        EXPECT_EQ(made.exitCode, 0) << made.out << made.err;
        const auto mounted = runProcess({tool("mount"), "-o", "loop,commit=600", image_.string(), at_.string()}, "",
                                        120.0);
        mounted_ = mounted.exitCode == 0;
        EXPECT_TRUE(mounted_) << "mount -o loop,commit=600 " << image_ << ": " << mounted.out << mounted.err;
    }
    ~LoopMountedExt4() {
        if (mounted_ && runProcess({tool("umount"), at_.string()}, "", 120.0).exitCode != 0)
            runProcess({tool("umount"), "-l", at_.string()}, "", 120.0);
        // A loop device left attached to the image (mount sets it to detach
        // on the last unmount) is detached here.
        const auto attached = runProcess({tool("losetup"), "-j", image_.string()});
        for (const std::string& line : testsupport::splitLines(attached.out)) {
            const std::string device = line.substr(0, line.find(':'));
            if (!device.empty()) runProcess({tool("losetup"), "-d", device});
        }
    }
    LoopMountedExt4(const LoopMountedExt4&) = delete;
    LoopMountedExt4& operator=(const LoopMountedExt4&) = delete;

    bool mounted() const { return mounted_; }
    const fs::path& image() const { return image_; }

private:
    fs::path image_, at_;
    bool mounted_ = false;
};

// The image copied as it stands, holes kept.
void copyImage(const fs::path& from, const fs::path& to) {
    const auto r = runProcess({tool("cp"), "--sparse=always", from.string(), to.string()}, "", 120.0);
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

// The copy checked as after a power cut: e2fsck replays the journal and
// mends (exit status 0 or 1), then finds the file system clean. The folder
// at path in it is read back into out by debugfs.
void checkAndReadBack(const fs::path& copy, const std::string& path, const fs::path& out) {
    const auto mended = runProcess({tool("e2fsck"), "-fy", copy.string()}, "", 120.0);
    EXPECT_LE(mended.exitCode, 1) << "e2fsck -fy " << copy << ":\n" << mended.out << mended.err;
    const auto clean = runProcess({tool("e2fsck"), "-fn", copy.string()}, "", 120.0);
    EXPECT_EQ(clean.exitCode, 0) << "e2fsck -fn " << copy << ":\n" << clean.out << clean.err;
    fs::create_directories(out);
    const auto read = runProcess({tool("debugfs"), "-R", "rdump " + path + " " + out.string(), copy.string()}, "",
                                 120.0);
    EXPECT_EQ(read.exitCode, 0) << read.err;
}

// Every file below folder (the lock file aside) has its twin with the same
// bytes below copy; how many there are.
size_t expectSameFiles(const fs::path& folder, const fs::path& copy) {
    size_t files = 0, lost = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file() || entry.path().filename() == "zel_mapper.lock" ||
            entry.path().filename() == "log.txt")
            continue;
        const fs::path relative = entry.path().lexically_relative(folder);
        ++files;
        const fs::path twin = copy / relative;
        if (!fs::is_regular_file(twin) || readFile(twin) != readFile(entry.path())) {
            ++lost;
            ADD_FAILURE() << relative << (fs::exists(twin) ? " cut or changed" : " lost") << " in the copy";
        }
    }
    std::printf("%s: %zu files, %zu lost or cut in the copy\n", folder.c_str(), files, lost);
    return files;
}

}  // namespace

TEST(StableStorage, PowerCutAtTheFinalLineLosesNoMapFile) {
    const std::string why = whyNoLoopMounts();
    if (!why.empty()) GTEST_SKIP() << why;
    testsupport::TempDir dir("power-cut");
    const fs::path records = e2e::writeSurvey(dir, false) / "frames.json";
    const fs::path homeDisk = dir.file("home-disk"), dsmDisk = dir.file("dsm-disk");
    const LoopMountedExt4 homeMount(dir.file("home.img"), homeDisk, 128);
    const LoopMountedExt4 dsmMount(dir.file("dsm.img"), dsmDisk, 64);
    ASSERT_TRUE(homeMount.mounted() && dsmMount.mounted());
    const fs::path home = homeDisk / "home", dsm = dsmDisk / "dsm";
    fs::create_directories(home);

    const json task = {
        {"home", home.string()},           {"dataset", {{"form", "zel_frame"}, {"uri", records.string()}}},
        {"locate", e2e::frontEndMethod()}, {"dense", {{"method", "legacy_pf"}}},
        {"dom", json::object()},           {"dsm", {{"tiling", {{"location", dsm.string()}}}}}};
    bool copied = false;
    const testsupport::ProcessResult process = testsupport::runHostedProcess(
        {testsupport::kZelMapperPath, "--task", testsupport::base64Encode(task.dump())},
        [&](testsupport::ProcessHost&, const std::string& err) {
            if (copied) return;
            const testsupport::MapperLines lines = testsupport::parseMapperLines(err);
            if (lines.status.empty()) return;
            const int state = lines.status.back()["state"];
            if (state != 12 && state != 13 && state != -14) return;
            // The power cut.
            copyImage(homeMount.image(), dir.file("home-copy.img"));
            copyImage(dsmMount.image(), dir.file("dsm-copy.img"));
            copied = true;
        },
        600.0);
    const testsupport::MapperLines lines = testsupport::parseMapperLines(process.err);
    ASSERT_TRUE(copied) << process.err.substr(0, 3000);
    EXPECT_EQ(process.exitCode, 0);
    ASSERT_FALSE(lines.status.empty());
    EXPECT_EQ(lines.status.back()["state"], 12) << process.err.substr(0, 3000);
    for (const char* id : {"dom_01", "dsm_01", "pointcloud_01"}) {
        const json* item = e2e::outputItem(lines.status.back(), id);
        ASSERT_NE(item, nullptr) << id;
        EXPECT_EQ((*item)["state"], 12) << item->dump();
    }

    const fs::path out = dir.file("read-back");
    checkAndReadBack(dir.file("home-copy.img"), "/home", out);
    checkAndReadBack(dir.file("dsm-copy.img"), "/dsm", out);
    for (const char* folder : {"dom", "dense"}) EXPECT_GT(expectSameFiles(home / folder, out / "home" / folder), 0u);
    EXPECT_GT(expectSameFiles(dsm, out / "dsm"), 0u);
    // log.txt as it stood then: a start of the final one, up to the components' release at least.
    const std::string log = readFile(home / "log.txt"), logThen = readFile(out / "home" / "log.txt");
    EXPECT_EQ(log.compare(0, logThen.size(), logThen), 0) << "log.txt in the copy is not a start of the final one";
    EXPECT_NE(logThen.find("] both frontend and backend is reset."), std::string::npos) << logThen;
}

TEST(StableStorage, FailedSyncLeavesNoTilesetWholeAndEndsInMinus14) {
#ifndef ZEL_TEST_HOOKS
    GTEST_SKIP()
        << "zel_mapper is built without the test hooks (ZEL_TEST_HOOKS off): ZEL_TEST_SYNC_FAILS is not obeyed";
#endif
    testsupport::TempDir dir("sync-fails");
    const fs::path survey = e2e::writeSurvey(dir, false);
    const e2e::MapperRun run = e2e::runFileDataset(dir.file("home"), survey, {"ZEL_TEST_SYNC_FAILS=1"});
    EXPECT_EQ(run.process.exitCode, 0);
    ASSERT_FALSE(run.lines.status.empty()) << run.head();
    EXPECT_EQ(run.lastState(), -14) << run.head();
    for (const json& item : run.last()["output"]) EXPECT_NE(item["state"], 12) << item.dump();
    EXPECT_TRUE(run.loggedStart("The file system of " + run.home.string() +
                                " could not be synced to stable storage: Input/output error"))
        << run.head();
    for (const char* id : {"dom_01", "dsm_01", "pointcloud_01"})
        EXPECT_TRUE(run.loggedStart(std::string(id) +
                                    " was not written whole: its file system could not be synced to stable storage."))
            << id;
    EXPECT_TRUE(run.loggedStart("No map could be made: no tileset was written whole.")) << run.head();
}
