#pragma once
// The file systems that a job's outputs lie on, each held through a
// descriptor opened at the job's start, and synced to stable storage before
// the job sets its final state: one syncfs for each file system, no fsync
// per file.
//
// syncfs reports write-back errors only on Linux 5.8 and later, and only
// those that happened since the descriptor it is given was opened: hence
// descriptors opened at the job's start, not at its end.
//
// Threads: open and sync from one thread at a time.

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tarn {

class FileSystemSync {
public:
    FileSystemSync() = default;
    ~FileSystemSync();
    FileSystemSync(const FileSystemSync&) = delete;
    FileSystemSync& operator=(const FileSystemSync&) = delete;

    // Holds the home's file system through homeFd (the lock's descriptor,
    // not closed here) and each folder's whose file system is not held yet
    // through a descriptor of its own. False, with why in error, when a
    // folder cannot be opened or looked at.
    bool open(const std::filesystem::path& home, int homeFd, const std::vector<std::filesystem::path>& folders,
              std::string& error);

    // A file system whose sync failed: the folder it was held through, and
    // the error's text.
    struct Failure {
        dev_t device = 0;
        std::filesystem::path folder;
        std::string error;
    };
    // Syncs every file system held, each once; the failures, each logged as
    // an ERROR naming its folder and the error.
    std::vector<Failure> sync();
    // Whether folder lies on a file system among failures: judged by the
    // device recorded for it at open, or by the folder's device now; a
    // folder that cannot be looked at counts as on each of them.
    bool onFailed(const std::filesystem::path& folder, const std::vector<Failure>& failures) const;

private:
    struct Held {
        dev_t device = 0;
        int fd = -1;
        bool owned = false;  // closed here
        std::filesystem::path folder;
    };
    std::vector<Held> held_;
    // The device of each folder given to open, as written.
    std::vector<std::pair<std::filesystem::path, dev_t>> devices_;
};

}  // namespace tarn
