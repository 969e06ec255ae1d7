#pragma once
// The job's home folder: one job at a time (a lock on a file in it), the
// previous run's products set aside before a new run writes, and the output
// folders checked before any frame is read.

#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <sys/types.h>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarn {

// The lock file in every home folder; it stays when the job ends.
inline constexpr const char* kHomeLockName = "zel_mapper.lock";
// The folder in the home that takes the products of earlier runs.
inline constexpr const char* kPreviousRunsName = "previous_runs";

// The stat that a look at the home makes: 0 with out filled, or the errno
// of the failure. ::stat unless a test puts a scripted one in its place.
using StatFunction = std::function<int(const std::string& path, struct stat& out)>;

// What a look at the home found.
enum class HomeSeen {
    Held,            // the path leads to the lock file held
    FolderGone,      // no folder at the path (ENOENT or ENOTDIR): removed or moved
    FolderReplaced,  // another folder stands at the path
    NotAFolder,      // something other than a folder stands at the path
    LockGone,        // the folder stands, its lock file is gone
    LockReplaced,    // the folder stands, its lock file is another file
    Failed,          // the lock file could not be looked at (any other errno)
};

struct HomeLook {
    HomeSeen seen = HomeSeen::Held;
    int error = 0;  // the errno of a Failed look
};

// Holds an exclusive flock on the home's lock file until destroyed.
class HomeLock {
public:
    HomeLock() = default;
    ~HomeLock();
    HomeLock(const HomeLock&) = delete;
    HomeLock& operator=(const HomeLock&) = delete;

    // Takes the lock of home; false, with why in error, when it cannot.
    bool lock(const std::filesystem::path& home, std::string& error);
    bool held() const { return fd_ >= 0; }
    // Looks at home now: one stat of home/zel_mapper.lock, reached through
    // the path, against the device and inode of the held descriptor. The
    // lock file held stays open, so its inode is not reused. A lock file
    // that is missing (ENOENT, ENOTDIR) takes a second stat, of the folder,
    // to tell a folder gone from a lock file gone; a lock file that is
    // another file takes one too, to tell a folder replaced from a lock file
    // replaced. Any other error of the first stat is Failed, with its errno.
    // FolderGone while no lock is held.
    HomeLook look(const std::filesystem::path& home) const;
    // Whether look finds the lock file held.
    bool stillAt(const std::filesystem::path& home) const { return look(home).seen == HomeSeen::Held; }
    // The stat of every look from now on (set before the lock is shared).
    void setStat(StatFunction stat) { stat_ = std::move(stat); }
    // The held descriptor, -1 while no lock is held.
    int descriptor() const { return fd_; }

private:
    int statOf(const std::filesystem::path& path, struct stat& out) const;

    int fd_ = -1;
    dev_t device_ = 0;  // of the held file, taken with the lock
    ino_t inode_ = 0;
    int folderFd_ = -1;       // the home folder, held open with the lock
    dev_t folderDevice_ = 0;  // of the home folder, taken with the lock
    ino_t folderInode_ = 0;
    StatFunction stat_;
};

// The folders a job writes, read from its chain configuration: the tiling
// locations of the DOM, the DSM and the point cloud, and the work folders.
struct JobFolders {
    std::vector<std::filesystem::path> outputs;
    std::vector<std::filesystem::path> work;
};
JobFolders jobFolders(const nlohmann::json& chain);

// What setAsidePreviousRun did: the folder the products went to and their
// paths relative to the home.
struct SetAside {
    std::filesystem::path folder;
    std::vector<std::string> moved;
};

// Refuses a tiling location that would blend one run with others: the home
// itself or a path inside its previous_runs/ (compared with symlinks, "."
// and ".." resolved part by part, a missing folder as a plain one). False, with "Invalid tiling location: " and the
// location as given in error, for the first such location.
bool checkTilingLocations(const std::filesystem::path& home, const std::vector<std::filesystem::path>& locations,
                          std::string& error);

// Moves the products of an earlier run that lie inside home (log.txt and
// each of paths that exists and is not an empty folder) into a new folder
// previous_runs/<UTC time> of the home, keeping their paths below the home.
// Paths outside the home are left alone; nothing is deleted. False, with
// why in error, when one cannot be moved; done then holds those moved before.
bool setAsidePreviousRun(const std::filesystem::path& home, const std::vector<std::filesystem::path>& paths,
                         SetAside& done, std::string& error);

// The path with symlinks, "." and ".." resolved part by part, as making its
// folders would meet them (a missing part counts as a plain folder);
// absolute, without a trailing separator, empty when it cannot be resolved.
std::filesystem::path resolvedPath(const std::filesystem::path& path);

// Creates the folder with its parents and checks that a file can be made in
// it (one is made and removed); false, with why in error, when it cannot.
bool checkOutputFolder(const std::filesystem::path& folder, std::string& error);

}  // namespace tarn
