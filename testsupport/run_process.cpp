/*
 * Starts a program with fork and execv over three pipes, then runs one poll loop. The loop writes
 * the host's pending input, reads standard output and standard error into the result, and calls
 * the reaction between rounds. It ends when the read streams end or the deadline kills the
 * program. The three public runners only set up a ProcessHost and choose the reaction, the
 * grouping and the unread stream. Base64 and line splitting are standalone helpers.
 */
#include "testsupport/run_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

namespace {

using Reaction = std::function<void(ProcessHost&, const std::string& out, const std::string& err)>;

// Fills a pipe to its capacity through its write end, which stays blocking.
void fillPipe(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const std::string block(4096, '#');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    // A non-blocking write of a whole block fails once less than a block of room is left, so
    // single bytes fill the rest.
    while (write(fd, block.data(), 1) > 0) {
    }
    // The flags are restored so that the program's own writes to this full stream block rather
    // than fail.
    fcntl(fd, F_SETFL, flags);
}

ProcessResult run(const std::vector<std::string>& argv, ProcessHost& host, const Reaction& react,
                  double timeoutSeconds, const std::string& workingDirectory, bool ownGroup = false,
                  int unreadStream = 0) {
    ProcessResult result;
    int in[2], out[2], err[2];
    // When a pipe cannot be made, the default result comes back: exitCode -1 and no program
    // started.
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return result;
    if (unreadStream == 1) fillPipe(out[1]);
    if (unreadStream == 2) fillPipe(err[1]);
    const pid_t pid = fork();
    if (pid == 0) {
        if (ownGroup) setpgid(0, 0);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        // A folder that cannot be entered and a program that cannot start both show up as exit
        // code 127.
        if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0) _exit(127);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // execv does no PATH search, so argv[0] must name the program's file.
        execv(args[0], args.data());
        _exit(127);
    }
    // Set on both sides, so that the group exists before the host signals it.
    if (ownGroup) setpgid(pid, pid);
    // The host closes the child's ends so that its reads see end of file once the program's copies
    // are closed.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // This is process-wide: writing to an input the program closed fails with EPIPE instead of
    // killing the host.
    signal(SIGPIPE, SIG_IGN);

    host.pid = pid;
    int inFd = in[1];
    // The input is non-blocking so that a full input pipe never stalls the loop.
    fcntl(inFd, F_SETFL, O_NONBLOCK);
    auto closeWhenWritten = [&] {
        if (inFd >= 0 && host.closeInput && host.input.empty()) {
            close(inFd);
            inFd = -1;
        }
    };
    // With closeInput set and no input queued, the program sees end of input at once.
    closeWhenWritten();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    // The stream never read stays open, unread, until the program has ended.
    bool outOpen = unreadStream != 1, errOpen = unreadStream != 2;
    char buf[65536];
    while (outOpen || errOpen) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            // In runProcessGroup the negative pid kills the whole group.
            kill(ownGroup ? -pid : pid, SIGKILL);
            break;
        }
        pollfd fds[3];
        int n = 0;
        if (outOpen) fds[n++] = {out[0], POLLIN, 0};
        if (errOpen) fds[n++] = {err[0], POLLIN, 0};
        if (inFd >= 0 && !host.input.empty()) fds[n++] = {inFd, POLLOUT, 0};
        // The wait is capped at 100 ms when there is a reaction, so that react runs at least that
        // often, and at 1000 ms otherwise; it never runs past the deadline.
        const int ready = poll(fds, n, static_cast<int>(std::min<long long>(left.count(), react ? 100 : 1000)));
        // A poll failure other than EINTR ends the loop without marking a timeout.
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == inFd) {
                const ssize_t w = write(inFd, host.input.data(), host.input.size());
                if (w > 0) host.input.erase(0, static_cast<size_t>(w));
                // An error other than a full pipe, such as EPIPE, drops the rest of the input so
                // that it is not polled again.
                if (w < 0 && errno != EAGAIN) host.input.clear();
                closeWhenWritten();
                continue;
            }
            const ssize_t r = read(fds[i].fd, buf, sizeof buf);
            if (r > 0) {
                (fds[i].fd == out[0] ? result.out : result.err).append(buf, static_cast<size_t>(r));
            } else if (r == 0 || errno != EINTR) {
                if (fds[i].fd == out[0]) outOpen = false;
                else errOpen = false;
            }
        }
        // react runs after each round while standard error is open, and also while standard output
        // is open for group runs or when standard error is the unread stream.
        if (react && (errOpen || ((ownGroup || unreadStream == 2) && outOpen))) {
            react(host, result.out, result.err);
            // Input that the reaction finished with closeInput set is closed before the next poll.
            closeWhenWritten();
        }
    }
    if (inFd >= 0) close(inFd);
    close(out[0]);
    close(err[0]);
    int status = 0;
    struct rusage usage {};
    // This wait blocks until the program has ended; wait4 gives this child's usage, whose
    // ru_maxrss is in KiB on Linux.
    wait4(pid, &status, 0, &usage);
    result.peakKiB = usage.ru_maxrss;
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    // A signalled program keeps exitCode -1.
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input, double timeoutSeconds,
                         const std::string& workingDirectory) {
    ProcessHost host;
    host.input = input;
    host.closeInput = true;
    // The whole input is queued with closeInput set, so the program reads it and then end of file.
    return run(argv, host, Reaction(), timeoutSeconds, workingDirectory);
}

ProcessResult runHostedProcess(const std::vector<std::string>& argv,
                               const std::function<void(ProcessHost&, const std::string&)>& react,
                               double timeoutSeconds, int unreadStream) {
    ProcessHost host;
    // The adapter drops the standard output text, and closeInput starts false, so the input stays
    // open until react sets it.
    return run(
        argv, host, [&react](ProcessHost& h, const std::string&, const std::string& err) { react(h, err); },
        timeoutSeconds, "", false, unreadStream);
}

ProcessResult runProcessGroup(const std::vector<std::string>& argv, const Reaction& react, double timeoutSeconds) {
    ProcessHost host;
    host.closeInput = true;
    // host.input starts empty, so standard input closes at once.
    return run(argv, host, react, timeoutSeconds, "", true);
}

std::string base64Encode(const std::string& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Each full group of three bytes gives four characters. For example, 5 bytes give one group;
    // the two bytes left then give three characters and one '='.
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
    }
    if (i + 1 == bytes.size()) {
        const unsigned v = (unsigned char)bytes[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // A final newline adds no empty line, so "a\n\nb" gives {"a", "", "b"}; empty text gives no
    // lines, and '\r' is kept.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace testsupport
