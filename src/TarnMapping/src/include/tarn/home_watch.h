#pragma once
// The job's check that its home is still the folder whose lock it holds,
// asked before every file or folder made in the home (the write check that
// the job hands down its node tree), once a frame by the loops that take
// frames and during long steps (the go-on check, handed down the same way),
// and again before the final state.
//
// A race remains: a home removed or replaced between a check and the write
// it allows still takes that one file (or folder), in the old folder or in
// the new one. The check narrows the window to one file; it cannot close it.
//
// Threads: every operation may be called from any thread.

#include "tarn/home_folder.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

namespace tarn {

class HomeWatch {
public:
    // lock holds the lock of home.
    HomeWatch(std::filesystem::path home, std::shared_ptr<const HomeLock> lock);

    // Whether a file or folder may be made at path. A path outside the home
    // is always allowed. One in the home (as written, or once symlinks are
    // resolved) is allowed while the home is the job's; once it is not, no
    // path in it is allowed again, and the first refusal logs one ERROR,
    // naming the home.
    bool mayWrite(const std::string& path);
    // Checks the home now, with one stat: whether it is still the job's
    // (the ERROR as above).
    bool check();
    // Whether a check has found the home gone.
    bool lost() const { return lost_.load(); }
    // Whether path is the home or lies below it, as written or resolved.
    bool inHome(const std::filesystem::path& path) const;
    const std::filesystem::path& home() const { return home_; }

private:
    void markLost();

    const std::filesystem::path home_;
    const std::shared_ptr<const HomeLock> lock_;
    // The home made absolute, and resolved at the job's start.
    const std::filesystem::path written_, resolved_;
    std::atomic<bool> lost_{false};
};

}  // namespace tarn
