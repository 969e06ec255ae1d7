#pragma once
// Mounts made for one test in a mount namespace of the test process (the
// programs it starts see them; the host does not), each undone when the test
// ends. Where the process may not make them, they say why instead.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sched.h>
#include <string>
#include <sys/mount.h>

namespace testsupport {

// This process in a mount namespace of its own, mounts kept from the host's;
// "" when done, else why not.
inline const std::string& privateMounts() {
    static const std::string why = []() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("making the mounts private: ") + std::strerror(errno);
        return std::string();
    }();
    return why;
}

// A mount made for one test, undone when it goes.
class Mount {
public:
    // A tmpfs of that many KiB on folder.
    static std::string tmpfs(const std::filesystem::path& folder, int kib, Mount& out) {
        if (!privateMounts().empty()) return privateMounts();
        const std::string options = "size=" + std::to_string(kib) + "k";
        if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0)
            return std::string("mounting a tmpfs: ") + std::strerror(errno);
        out.at_ = folder;
        return std::string();
    }
    // from bound onto folder.
    static std::string bind(const std::filesystem::path& from, const std::filesystem::path& folder, Mount& out) {
        if (!privateMounts().empty()) return privateMounts();
        if (::mount(from.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return std::string("binding a folder: ") + std::strerror(errno);
        out.at_ = folder;
        return std::string();
    }
    // folder bound read-only onto itself.
    static std::string readOnly(const std::filesystem::path& folder, Mount& out) {
        const std::string why = bind(folder, folder, out);
        if (!why.empty()) return why;
        if (::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            return std::string("remounting read-only: ") + std::strerror(errno);
        return std::string();
    }
    Mount() = default;
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
    ~Mount() {
        if (!at_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
    }

private:
    std::filesystem::path at_;
};

}  // namespace testsupport
