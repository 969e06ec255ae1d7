#include "tarn/home_watch.h"

#include "fw/log.h"
#include "fw/shown.h"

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

}  // namespace

HomeWatch::HomeWatch(fs::path home, std::shared_ptr<const HomeLock> lock)
    : home_(std::move(home)), lock_(std::move(lock)), written_(written(home_)), resolved_(resolvedPath(home_)) {}

bool HomeWatch::inHome(const fs::path& path) const {
    const fs::path w = written(path);
    if (under(w, written_) || under(w, resolved_)) return true;
    // Through a symlink from elsewhere.
    return under(resolvedPath(path), resolved_);
}

bool HomeWatch::mayWrite(const std::string& path) {
    if (!inHome(path)) return true;
    return check();
}

bool HomeWatch::check() {
    if (lost_.load()) return false;
    if (lock_ && lock_->stillAt(home_)) return true;
    markLost();
    return false;
}

void HomeWatch::markLost() {
    if (lost_.exchange(true)) return;
    // On standard error too: log.txt went with the home, or stays behind in it.
    FW_LOG(Error) << "The home folder " << fw::shown(home_.string())
                  << " was removed or replaced while the job ran: nothing more is written in it.";
}

}  // namespace tarn
