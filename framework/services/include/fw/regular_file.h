#pragma once
// Reading a whole file that must be a regular file: a folder, a device or a
// FIFO is refused without being waited on or read, and so is a path holding
// a NUL byte, which the system would read only up to the NUL.

#include <cstddef>
#include <cstdint>
#include <string>

// A regular file open for reading; closed when destroyed. One thread at a time.
class RegularFile {
public:
    RegularFile() = default;
    ~RegularFile();
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    // Opens path. False when the path holds a NUL byte (why says so), or is
    // not a regular file or cannot be opened (why empty). Never blocks on a FIFO.
    bool open(const std::string& path, std::string& why);
    // The file's size when it was opened.
    int64_t size() const { return size_; }
    // The whole file in out, never more than maxBytes of it: check size()
    // first. False, with out empty, when it cannot be read (why empty) or
    // holds more than maxBytes, having grown since it was opened (why says
    // so). Throws only std::bad_alloc, when the file does not fit in memory.
    bool readAll(std::string& out, size_t maxBytes, std::string& why);

private:
    int fd_ = -1;
    int64_t size_ = 0;
};

// Why a file of size bytes is refused when it may hold maxBytes at most:
// "the file is <size> bytes, above the bound of <maxBytes> bytes".
std::string fileTooLarge(int64_t size, int64_t maxBytes);

// The file's bytes in out; false when the path is not a regular file, holds a
// NUL byte or cannot be opened or read (out is then empty). Never blocks on a
// FIFO. Throws only std::bad_alloc, when the file does not fit in memory.
bool readRegularFile(const std::string& path, std::string& out);
