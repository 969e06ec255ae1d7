/*
 * Flushes the file systems under a job's home and output folders to stable storage, once per
 * device. open must come first: it records the home's device through a descriptor the caller keeps
 * owning, then opens each output folder and keeps its descriptor only when its device has not been
 * seen yet, recording every folder's device either way. sync calls syncfs once per held descriptor
 * and returns a Failure for each device that failed. onFailed tells whether a folder's device is
 * among those failures, using the device recorded at open or, for other folders, a fresh stat.
 */
#include "tarn/file_system_sync.h"

#include "fw/log.h"
#include "fw/shown.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarn {

namespace fs = std::filesystem;

namespace {

// false when stat fails, leaving device untouched.
bool deviceOf(const fs::path& folder, dev_t& device) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return false;
    device = st.st_dev;
    return true;
}

#ifdef ZEL_TEST_HOOKS
// Builds with the test hooks only: with ZEL_TEST_SYNC_FAILS set (not
// empty) in the environment, every sync reports EIO, as when write-back
// failed.
bool syncFailsForTest() {
    const char* text = std::getenv("ZEL_TEST_SYNC_FAILS");
    return text && *text;
}
#endif

}  // namespace

FileSystemSync::~FileSystemSync() {
    // Only descriptors opened by open are closed; the home descriptor belongs to the caller.
    for (const Held& h : held_)
        if (h.owned) ::close(h.fd);
}

bool FileSystemSync::open(const fs::path& home, int homeFd, const std::vector<fs::path>& folders, std::string& error) {
    struct stat st {};
    if (::fstat(homeFd, &st) != 0) {
        error = "Failed to look at the home folder " + fw::shown(home.string()) + ": " + std::strerror(errno);
        return false;
    }
    // The home is held first and marked unowned, so an output folder on the home's device adds no
    // descriptor.
    held_.push_back({st.st_dev, homeFd, false, home});
    for (const fs::path& folder : folders) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            error = "Failed to open the output folder " + fw::shown(folder.string()) + ": " + std::strerror(errno);
            if (fd >= 0) ::close(fd);
            return false;
        }
        // Recorded before the duplicate check, so onFailed knows each folder's device even when
        // its descriptor was closed.
        devices_.emplace_back(folder, st.st_dev);
        const bool known = std::any_of(held_.begin(), held_.end(),
                                       [&](const Held& h) { return h.device == st.st_dev; });
        if (known) {
            ::close(fd);
        } else {
            held_.push_back({st.st_dev, fd, true, folder});
        }
    }
    return true;
}

std::vector<FileSystemSync::Failure> FileSystemSync::sync() {
    std::vector<Failure> failures;
    for (const Held& h : held_) {
        // errno is read right after syncfs, before logging can change it.
        int failed = ::syncfs(h.fd) == 0 ? 0 : errno;
#ifdef ZEL_TEST_HOOKS
        if (syncFailsForTest()) failed = EIO;
#endif
        if (failed == 0) continue;
        failures.push_back({h.device, h.folder, std::strerror(failed)});
        FW_LOG(Error) << "The file system of " << fw::shown(h.folder.string())
                      << " could not be synced to stable storage: " << failures.back().error;
    }
    return failures;
}

bool FileSystemSync::onFailed(const fs::path& folder, const std::vector<Failure>& failures) const {
    // No failures means no folder failed, whatever its device.
    if (failures.empty()) return false;
    dev_t device = 0;
    const auto recorded = std::find_if(devices_.begin(), devices_.end(),
                                       [&](const auto& entry) { return entry.first == folder; });
    if (recorded != devices_.end()) {
        device = recorded->second;
    } else if (!deviceOf(folder, device)) {
        // A folder whose device cannot be found counts as failed once any sync failed.
        return true;
    }
    return std::any_of(failures.begin(), failures.end(), [&](const Failure& f) { return f.device == device; });
}

}  // namespace tarn
