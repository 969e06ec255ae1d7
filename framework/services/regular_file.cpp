/*
 * Opens a path as a regular file and reads it whole, up to a byte bound. open checks the type of
 * what it opened with fstat, then clears O_NONBLOCK and records the size. readAll reads 64 KiB
 * chunks until end of file and refuses once the total would pass maxBytes. readRegularFile chains
 * the two with no bound.
 */
#include "fw/regular_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

RegularFile::~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool RegularFile::open(const std::string& path, std::string& why) {
    why.clear();
    if (path.find('\0') != std::string::npos) {
        why = "the path holds a NUL byte";
        return false;
    }
    // Non-blocking, so that opening a FIFO does not wait for a writer; the
    // type is then checked on what was opened, not on the name.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Open and type failures leave why empty; only the NUL case names a reason.
    if (fd < 0) return false;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return false;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // Calling open again closes the descriptor held before.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    size_ = static_cast<int64_t>(info.st_size);
    return true;
}

bool RegularFile::readAll(std::string& out, size_t maxBytes, std::string& why) {
    out.clear();
    why.clear();
    if (fd_ < 0) return false;
    // The reserve is capped by maxBytes, so a stated size above the bound reserves no more than
    // the bound.
    if (size_ > 0) out.reserve(std::min(static_cast<size_t>(size_), maxBytes));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            out = std::string();
            return false;
        }
        // Comparing with the remaining room avoids overflow when maxBytes is the size_t maximum.
        // For example, with maxBytes 100, 90 bytes held and n 20, 20 > 10 is refused.
        if (static_cast<size_t>(n) > maxBytes - out.size()) {
            out = std::string();
            why = "the file grew above the bound of " + std::to_string(maxBytes) + " bytes while it was read";
            return false;
        }
        out.append(buffer, static_cast<size_t>(n));
    }
}

std::string fileTooLarge(int64_t size, int64_t maxBytes) {
    return "the file is " + std::to_string(size) + " bytes, above the bound of " + std::to_string(maxBytes) + " bytes";
}

bool readRegularFile(const std::string& path, std::string& out) {
    out.clear();
    RegularFile file;
    std::string why;
    return file.open(path, why) && file.readAll(out, std::numeric_limits<size_t>::max(), why);
}
