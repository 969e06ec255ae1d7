#include "tarn/home_watch.h"

#include "fw/log.h"
#include "fw/shown.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace tarn {

namespace fs = std::filesystem;

namespace {

// Absolute, "." and ".." removed, no trailing separator; empty when the
// working folder cannot be read.
fs::path written(const fs::path& path) {
    std::error_code ec;
    fs::path p = fs::absolute(path, ec).lexically_normal();
    if (ec) return {};
    if (!p.empty() && p.filename().empty() && p != p.root_path()) p = p.parent_path();
    return p;
}

// Whether path is base or lies below it, part by part.
bool under(const fs::path& path, const fs::path& base) {
    if (path.empty() || base.empty()) return false;
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p)
        if (p == path.end() || *p != *b) return false;
    return true;
}

// The device of the file system that holds path: that of path, or of its
// nearest folder that exists; false when none can be looked at.
bool deviceOf(const fs::path& path, dev_t& device) {
    fs::path p = written(path);
    while (!p.empty()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
            device = st.st_dev;
            return true;
        }
        if (p == p.root_path() || !p.has_parent_path()) return false;
        p = p.parent_path();
    }
    return false;
}

// Seconds as the messages give them: "10 s", "0.3 s".
std::string secondsText(std::chrono::milliseconds span) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(span.count()) / 1000.0);
    return text;
}

// The first letter in lower case (the messages' subjects start in capitals).
std::string lowerFirst(std::string text) {
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

}  // namespace

HomeWatch::HomeWatch(fs::path home, std::shared_ptr<const HomeLock> lock, HomeWatchTiming timing)
    : home_(std::move(home)),
      lock_(std::move(lock)),
      timing_(timing),
      written_(written(home_)),
      resolved_(resolvedPath(home_)) {}

bool HomeWatch::inHome(const fs::path& path) const {
    const fs::path w = written(path);
    if (under(w, written_) || under(w, resolved_)) return true;
    // Through a symlink from elsewhere.
    return under(resolvedPath(path), resolved_);
}

bool HomeWatch::mayWrite(const std::string& path) {
    // Refused without a word: the full disk was said once.
    if (full_.load() && onFullFileSystem(path)) return false;
    if (!inHome(path)) return true;
    return look();
}

bool HomeWatch::check() { return look() && !full_.load(); }

bool HomeWatch::look(bool force) {
    if (lost_.load()) return false;
    if (!lock_) {
        markLost({HomeSeen::FolderGone, 0});
        return false;
    }
    {
        // While looks fail, one look at a time and at most one each "again":
        // the writers in between go on without waiting for it.
        std::lock_guard<std::mutex> lock(mutex_);
        if (failingError_ != 0) {
            if (!force && (looking_ || Clock::now() - lastLook_ < timing_.again)) return true;
            looking_ = true;
        }
    }
    const HomeLook seen = lock_->look(home_);
    std::string warning, info;
    bool lose = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool wasFailing = failingError_ != 0;
        const Clock::time_point now = Clock::now();
        looking_ = false;
        lastLook_ = now;
        if (seen.seen == HomeSeen::Held) {
            if (wasFailing) {
                failingError_ = 0;
                info = "The home folder " + fw::shown(home_.string()) + " can be looked at again.";
            }
        } else if (seen.seen == HomeSeen::Failed) {
            failingError_ = seen.error != 0 ? seen.error : EIO;
            if (!wasFailing) {
                failingSince_ = now;
                warning = "The home folder " + fw::shown(home_.string()) + " could not be looked at (" +
                          std::strerror(failingError_) + "): the job goes on and looks again each " +
                          secondsText(timing_.again) + "; it ends as for a lost home if this lasts " +
                          secondsText(timing_.bound) + ".";
            } else {
                lose = now - failingSince_ >= timing_.bound;
            }
        } else {
            lose = true;
        }
    }
    if (!warning.empty()) FW_LOG(Warning) << warning;
    if (!info.empty()) FW_LOG(Info) << info;
    if (!lose) return true;
    markLost(seen);
    return false;
}

void HomeWatch::lossWords(std::string& subject, std::string& predicate) const {
    const std::string folder = "The home folder " + fw::shown(home_.string());
    subject = folder;
    switch (loss_.seen) {
        case HomeSeen::Held:
        case HomeSeen::FolderGone: predicate = "was removed or moved while the job ran"; break;
        case HomeSeen::FolderReplaced: predicate = "was replaced by another folder while the job ran"; break;
        case HomeSeen::NotAFolder: predicate = "was replaced by a file while the job ran"; break;
        case HomeSeen::LockGone:
            subject = "The lock file of the home folder " + fw::shown(home_.string());
            predicate = "was removed while the job ran";
            break;
        case HomeSeen::LockReplaced:
            subject = "The lock file of the home folder " + fw::shown(home_.string());
            predicate = "was replaced by another file while the job ran";
            break;
        case HomeSeen::Failed:
            predicate = "could not be looked at for " + secondsText(timing_.bound) + " (" +
                        std::strerror(loss_.error != 0 ? loss_.error : EIO) + ")";
            break;
    }
}

void HomeWatch::markLost(const HomeLook& look) {
    if (lost_.exchange(true)) return;
    std::string subject, predicate;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        loss_ = look;
        lossWords(subject, predicate);
    }
    // On standard error too: log.txt went with the home, or stays behind in it.
    FW_LOG(Error) << subject << " " << predicate << ": nothing more is written in it.";
}

bool HomeWatch::writeFailed(const std::string& path, int error) {
    if (error != ENOSPC && error != EDQUOT) {
        // A write in the home while it cannot be looked at: counted by the
        // writer, named by no line of its own (the WARNING said why).
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (failingError_ == 0) return false;
        }
        return inHome(path);
    }
    dev_t device = 0;
    const bool known = deviceOf(fs::path(path).parent_path(), device);
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (known && std::find(fullDevices_.begin(), fullDevices_.end(), device) == fullDevices_.end())
            fullDevices_.push_back(device);
        first = !full_.load();
        if (first) fullHome_ = inHome(path) ? home_.string() : fs::path(path).parent_path().string();
        full_.store(true);
    }
    // Once, on standard error too: log.txt may have no room for it.
    if (first)
        FW_LOG(Error) << "The file system holding " << fw::shown(path) << " is full (" << std::strerror(error)
                      << "): no further frame is taken, and nothing more is written on it.";
    return true;
}

bool HomeWatch::onFullFileSystem(const fs::path& folder) const {
    if (!full_.load()) return false;
    dev_t device = 0;
    if (!deviceOf(folder, device)) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(fullDevices_.begin(), fullDevices_.end(), device) != fullDevices_.end();
}

std::string HomeWatch::reason() const {
    if (lost_.load()) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string subject, predicate;
        lossWords(subject, predicate);
        // Without the home's name: "the home folder was removed ...".
        const std::string name = " " + fw::shown(home_.string());
        subject.erase(subject.size() - name.size());
        return lowerFirst(subject) + " " + predicate;
    }
    if (full_.load()) return "the file system holding it is full";
    return {};
}

std::string HomeWatch::verdict() const {
    if (lost_.load()) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string subject, predicate;
        lossWords(subject, predicate);
        return subject + " " + predicate + ": its maps are not whole.";
    }
    if (full_.load()) return fullDisk() + ": its maps are not whole.";
    return {};
}

std::string HomeWatch::fullDisk() const {
    if (!full_.load()) return {};
    std::lock_guard<std::mutex> lock(mutex_);
    return "The file system holding " + fw::shown(fullHome_) + " is full";
}

}  // namespace tarn
