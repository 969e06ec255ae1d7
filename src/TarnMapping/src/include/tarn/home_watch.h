#pragma once
// The job's check that its home is still the folder whose lock it holds,
// asked before every file or folder made in the home (the write check that
// the job hands down its node tree), once a frame by the loops that take
// frames, about once a second while a live job waits for a frame, during
// long steps (the go-on check, handed down the same way), and again before
// the final state. It is also told of every write that failed for want of
// space (the write-failure report, handed down the same way): a full disk.
//
// A look that fails with an error that does not say the home is gone
// (EACCES, EIO, ESTALE, EINTR, ...) is not a loss: the home is looked at
// again, at most once each "again" (a second by default), the checks in
// between allow every write without looking, and one WARNING names the
// error. Only an error that every look meets for "bound" (ten seconds by
// default) is a loss.
//
// A race remains: a home removed or replaced between a check and the write
// it allows still takes that one file (or folder), in the old folder or in
// the new one. The check narrows the window to one file; it cannot close it.
//
// Threads: every operation may be called from any thread.

#include "tarn/home_folder.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarn {

// How often a home that cannot be looked at is looked at again, and for how
// long the failure may last before it counts as a loss.
struct HomeWatchTiming {
    std::chrono::milliseconds again{1000};
    std::chrono::milliseconds bound{10000};
};

class HomeWatch {
public:
    // lock holds the lock of home.
    HomeWatch(std::filesystem::path home, std::shared_ptr<const HomeLock> lock, HomeWatchTiming timing = {});

    // Whether a file or folder may be made at path. None is allowed on a
    // file system found full. A path outside the home is otherwise always
    // allowed. One in the home (as written, or once symlinks are resolved)
    // is allowed while the home is not lost (a look first, as check); once
    // it is, no path in it is allowed again, and the first refusal logs one
    // ERROR, naming the home and what was seen.
    bool mayWrite(const std::string& path);
    // Looks at the home now (while looks fail, at most once each "again",
    // unless forced): whether it is not lost (the ERROR as above).
    bool look(bool force = false);
    // Whether the work may go on: look, and no file system found full.
    bool check();
    // Told that a write at path failed with error (an errno). ENOSPC and
    // EDQUOT are taken: the file system holding path is full. The first one
    // logs one ERROR naming path; every later write on that file system is
    // refused. Any other failure of a write in the home is taken while the
    // home cannot be looked at (the WARNING said so): the writer counts it
    // and tries later writes. True when taken: the writer says nothing of
    // its own.
    bool writeFailed(const std::string& path, int error);

    // Whether a check has found the home gone.
    bool lost() const { return lost_.load(); }
    // Whether a write has found a file system full.
    bool full() const { return full_.load(); }
    // Whether the work was given up: lost or full.
    bool givenUp() const { return lost() || full(); }
    // Whether folder lies on a file system found full (one that cannot be
    // looked at counts as full once one is).
    bool onFullFileSystem(const std::filesystem::path& folder) const;
    // Why the work was given up, as a tileset's ERROR ends: "the home
    // folder was removed or moved while the job ran", "the file system
    // holding it is full", ...; empty while it goes on.
    std::string reason() const;
    // The final reason of a job that gave up: "The home folder HOME was ...:
    // its maps are not whole."; empty while it goes on.
    std::string verdict() const;
    // "The file system holding HOME is full" (the home, or the folder of the
    // first file that found it full, when that lies outside the home);
    // empty while no file system is found full.
    std::string fullDisk() const;

    // Whether path is the home or lies below it, as written or resolved.
    bool inHome(const std::filesystem::path& path) const;
    const std::filesystem::path& home() const { return home_; }

private:
    void markLost(const HomeLook& look);
    // What was seen, after "The home folder HOME" or "The lock file of the
    // home folder HOME" (subject) and before ":" (predicate).
    void lossWords(std::string& subject, std::string& predicate) const;

    const std::filesystem::path home_;
    const std::shared_ptr<const HomeLock> lock_;
    const HomeWatchTiming timing_;
    // The home made absolute, and resolved at the job's start.
    const std::filesystem::path written_, resolved_;
    std::atomic<bool> lost_{false};
    std::atomic<bool> full_{false};

    using Clock = std::chrono::steady_clock;
    mutable std::mutex mutex_;  // guards what follows
    HomeLook loss_;             // what the look that lost the home saw
    // Looks failing since failingSince_ (none while failingError_ is 0); the
    // last look made at lastLook_.
    int failingError_ = 0;
    Clock::time_point failingSince_, lastLook_;
    bool looking_ = false;  // a look of the failing home is under way
    std::vector<dev_t> fullDevices_;
    std::string fullHome_;  // the folder named in the verdict of a full disk
};

}  // namespace tarn
