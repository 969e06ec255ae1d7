/*
 * Manages a job's home folder. Paths are resolved part by part, following symlinks, so containment
 * in the home can be judged. HomeLock takes an exclusive, non-blocking flock on a lock file in the
 * home, records the device and inode of that file and of the folder, and look later compares them
 * to tell which was lost or replaced. jobFolders gathers work and tiling folders from a chain's
 * configs; setAsidePreviousRun moves a previous run's files into a timestamped folder under
 * kPreviousRunsName; the check functions reject tiling locations and output folders that cannot be
 * used.
 */
#include "tarn/home_folder.h"

#include "fw/shown.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarn {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Must be called before any other call can overwrite errno.
std::string errnoText() { return std::strerror(errno); }

// A part that exists is followed (a symlink's target takes its place), a
// missing part is a plain folder, so a ".." after it goes back to its parent
// and the parts after it are resolved again.
fs::path resolved(const fs::path& path) {
    // Caps the symlinks followed, so a link loop yields an empty path instead of never ending.
    constexpr int kMaxLinks = 40;
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) return {};
    // The parts still to resolve, the next one last.
    std::vector<fs::path> rest;
    // Parts are pushed in reverse, so rest.back() is always the next part in path order.
    const auto pushParts = [&rest](const fs::path& parts) {
        const fs::path relative = parts.relative_path();
        std::vector<fs::path> added(relative.begin(), relative.end());
        rest.insert(rest.end(), added.rbegin(), added.rend());
    };
    pushParts(absolute);
    fs::path current = absolute.root_path();
    int links = 0;
    while (!rest.empty()) {
        const fs::path part = rest.back();
        rest.pop_back();
        // Empty parts, such as from a trailing slash, and "." leave current unchanged.
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // current already has its links replaced, so ".." goes to the real parent; at the
            // root, "/" stays "/".
            current = current.parent_path();
            continue;
        }
        const fs::path next = current / part;
        const fs::file_status status = fs::symlink_status(next, ec);
        // A missing part, or one below a non-folder, is taken as a plain part. Any other stat
        // error gives an empty result.
        if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) return {};
        if (!fs::is_symlink(status)) {
            current = next;
            continue;
        }
        if (++links > kMaxLinks) return {};
        const fs::path target = fs::read_symlink(next, ec);
        if (ec) return {};
        // A relative target resolves from current, the link's own folder. For example, /a/l →
        // ../b/c pushes "..", "b", "c" from /a, giving /b/c.
        if (target.is_absolute()) current = target.root_path();
        pushParts(target);
    }
    return current;
}

// The path relative to home: "." for the home itself, empty when it lies
// outside the home or either cannot be resolved.
fs::path relativeToHome(const fs::path& home, const fs::path& path) {
    // Both paths are resolved, so a home reached through a symlink still contains paths given by
    // its real location.
    const fs::path base = resolved(home);
    const fs::path full = resolved(path);
    if (base.empty() || full.empty()) return {};
    const fs::path relative = full.lexically_relative(base);
    // lexically_relative is empty when the roots differ and begins with ".." when outside: home /h
    // with /h/x/y gives x/y, while /g gives ../g, so empty.
    if (relative.empty() || *relative.begin() == "..") return {};
    return relative;
}

// The path below home when it lies strictly inside it, else empty.
fs::path insideHome(const fs::path& home, const fs::path& path) {
    const fs::path relative = relativeToHome(home, path);
    // The home itself maps to empty, just like a path outside it.
    return relative == "." ? fs::path() : relative;
}

void addString(std::vector<fs::path>& to, const json& object, const json::json_pointer& at) {
    // A missing key or a non-string value adds nothing.
    if (object.contains(at) && object[at].is_string()) to.emplace_back(object[at].get<std::string>());
}

std::string utcStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    // The stamp is 16 characters in UTC, well within the buffer.
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

}  // namespace

fs::path resolvedPath(const fs::path& path) { return resolved(path); }

// Returns 0 or the error number; the optional stat_ hook replaces the system call when it is set.
int HomeLock::statOf(const fs::path& path, struct stat& out) const {
    if (stat_) return stat_(path.string(), out);
    return ::stat(path.c_str(), &out) == 0 ? 0 : errno;
}

// Without a held lock, this always reports FolderGone. Otherwise it checks the lock file's
// identity first, then tells the causes apart through the folder's own stat.
HomeLook HomeLock::look(const fs::path& home) const {
    if (fd_ < 0) return {HomeSeen::FolderGone, 0};
    struct stat lockNow {};
    const int error = statOf(home / kHomeLockName, lockNow);
    // Same device and inode as the file held at lock time: the default HomeLook, nothing lost.
    if (error == 0 && lockNow.st_dev == device_ && lockNow.st_ino == inode_) return {};
    // Errors other than a missing path, such as denied access, are reported with their errno.
    if (error != 0 && error != ENOENT && error != ENOTDIR) return {HomeSeen::Failed, error};
    // The lock file is missing or another file: the folder tells which was lost.
    struct stat folderNow {};
    if (statOf(home, folderNow) != 0) return {HomeSeen::FolderGone, 0};
    if (!S_ISDIR(folderNow.st_mode)) return {HomeSeen::NotAFolder, 0};
    if (folderNow.st_dev != folderDevice_ || folderNow.st_ino != folderInode_) return {HomeSeen::FolderReplaced, 0};
    // A lock file is present but is a different inode, so it was replaced; otherwise it is gone.
    return {error == 0 ? HomeSeen::LockReplaced : HomeSeen::LockGone, 0};
}

bool HomeLock::lock(const fs::path& home, std::string& error) {
    // An already held lock is kept, whatever home is passed.
    if (fd_ >= 0) return true;
    const fs::path path = home / kHomeLockName;
    // Creates the lock file when missing and reuses an existing one without changing its contents.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        error = "Failed to open the lock file " + fw::shown(path.string()) + ": " + errnoText();
        return false;
    }
    // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK instead of waiting.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        error = errno == EWOULDBLOCK ? "Home folder in use by another job: " + fw::shown(home.string())
                                     : "Failed to lock the home folder " + fw::shown(home.string()) + ": " + errnoText();
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    // The held file's identity never changes: a look needs one stat.
    struct stat held {};
    if (::fstat(fd_, &held) != 0) {
        error = "Failed to lock the home folder " + fw::shown(home.string()) + ": " + errnoText();
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    device_ = held.st_dev;
    inode_ = held.st_ino;
    // The folder's identity, so that a later look tells a folder replaced
    // from a lock file replaced; held open, so that its inode is not reused
    // by a folder made at its path.
    folderFd_ = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Failure to open or stat the folder is not an error; lock still succeeds.
    struct stat folder {};
    if (folderFd_ >= 0 && ::fstat(folderFd_, &folder) == 0) {
        folderDevice_ = folder.st_dev;
        folderInode_ = folder.st_ino;
    }
    return true;
}

HomeLock::~HomeLock() {
    if (folderFd_ >= 0) ::close(folderFd_);
    // The folder descriptor is closed too, ending the hold on the folder's inode.
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

// A non-array chain gives no folders. Items whose config is missing or not an object are skipped,
// and duplicate paths are kept.
JobFolders jobFolders(const json& chain) {
    JobFolders folders;
    if (!chain.is_array()) return folders;
    for (const json& item : chain) {
        if (!item.is_object() || !item.contains("config") || !item["config"].is_object()) continue;
        const json& config = item["config"];
        addString(folders.work, config, json::json_pointer("/work_dir"));
        addString(folders.work, config, json::json_pointer("/legacy_tf/work_dir"));
        addString(folders.outputs, config, json::json_pointer("/legacy_tf/dom/tiling/location"));
        addString(folders.outputs, config, json::json_pointer("/legacy_tf/dsm/tiling/location"));
        addString(folders.outputs, config, json::json_pointer("/tiling/location"));
    }
    return folders;
}

bool setAsidePreviousRun(const fs::path& home, const std::vector<fs::path>& paths, SetAside& done,
                         std::string& error) {
    // Reset first, so after a failure done lists exactly what was already moved.
    done = SetAside();
    // log.txt is always a candidate, whether or not any path names it.
    std::vector<fs::path> candidates{"log.txt"};
    for (const fs::path& path : paths) {
        const fs::path relative = insideHome(home, path);
        // Skips paths outside the home, the home itself, anything under the previous-runs folder,
        // and the lock file.
        if (relative.empty() || *relative.begin() == kPreviousRunsName || relative == kHomeLockName) continue;
        candidates.push_back(relative);
    }
    for (const fs::path& relative : candidates) {
        const fs::path from = home / relative;
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(from, ec);
        // symlink_status moves a symlink itself, not its target. A candidate already moved inside
        // an earlier one no longer exists here and is skipped.
        if (ec || !fs::exists(status)) continue;
        // An empty folder holds nothing to blend with.
        if (fs::is_directory(status) && fs::is_empty(from, ec)) continue;
        // The folder is named only when something is about to move; an existing stamp gets "-2",
        // then "-3", and so on.
        if (done.folder.empty()) {
            const fs::path base = home / kPreviousRunsName / utcStamp();
            fs::path folder = base;
            for (int n = 2; fs::exists(folder, ec); ++n) folder = base.string() + "-" + std::to_string(n);
            done.folder = folder;
        }
        const fs::path to = done.folder / relative;
        fs::create_directories(to.parent_path(), ec);
        // rename moves within the home; it is not attempted when the parent could not be created.
        if (!ec) fs::rename(from, to, ec);
        if (ec) {
            error = "Failed to set aside " + fw::shown(from.string()) + " in " + fw::shown(done.folder.string()) + ": " + ec.message();
            return false;
        }
        done.moved.push_back(relative.string());
    }
    return true;
}

bool checkTilingLocations(const fs::path& home, const std::vector<fs::path>& locations, std::string& error) {
    for (const fs::path& location : locations) {
        const fs::path relative = relativeToHome(home, location);
        if (relative.empty()) continue;
        // Locations outside the home are allowed. The home itself, and anything under previous
        // runs, would be moved aside on the next run.
        if (relative == "." || *relative.begin() == kPreviousRunsName) {
            error = "Invalid tiling location: " + fw::shown(location.string());
            return false;
        }
    }
    return true;
}

bool checkOutputFolder(const fs::path& folder, std::string& error) {
    std::error_code ec;
    // create_directories succeeds on an existing folder, so the is_directory check below catches a
    // path that names a file.
    fs::create_directories(folder, ec);
    if (ec) {
        error = "Failed to create output folder " + fw::shown(folder.string()) + ": " + ec.message();
        return false;
    }
    if (!fs::is_directory(folder, ec)) {
        error = "Output folder is not a folder: " + fw::shown(folder.string());
        return false;
    }
    std::string probe = (folder / ".zel_mapper_probe_XXXXXX").string();
    // mkstemp creates a uniquely named file, proving that writing works; the probe is removed
    // right away.
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) {
        error = "Output folder cannot be written: " + fw::shown(folder.string()) + ": " + errnoText();
        return false;
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

}  // namespace tarn
