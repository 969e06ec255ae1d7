#include "fw/queued_output.h"
#include "zel_text/exit_with_error.h"
#include "tarn/main_loop.h"
#include "tarn/startup.h"
#include "tarn/tarn_mapper.h"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A host may start the program with a standard stream closed; the first
// file opened would then take its number and receive the stream's lines.
void openClosedStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) continue;
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
}

// The number of the first SIGTERM, SIGINT or SIGHUP; the main loop turns it
// into a stop request.
std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");

// Whether SIGHUP is handled: not where it was inherited ignored (nohup).
std::atomic<bool> hangUpHandled{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler reads it");

// Only notes the signal. The signals handled then take their default action
// again, so a second one ends the program at once.
extern "C" void onStopSignal(int signal) {
    const int savedErrno = errno;
    stopSignal.store(signal);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(SIGTERM, &fallback, nullptr);
    ::sigaction(SIGINT, &fallback, nullptr);
    if (hangUpHandled.load()) ::sigaction(SIGHUP, &fallback, nullptr);
    errno = savedErrno;
}

// SIGTERM and SIGINT, even where inherited ignored (a shell starts background
// commands with SIGINT ignored); SIGHUP unless inherited ignored.
// SA_RESTART: an interrupted read or write goes on after the handler. The
// signals are held while the handler runs for one of them.
void installStopHandler() {
    struct sigaction inherited {};
    ::sigaction(SIGHUP, nullptr, &inherited);
    hangUpHandled.store(inherited.sa_handler != SIG_IGN);
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGHUP);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    if (hangUpHandled.load()) ::sigaction(SIGHUP, &action, nullptr);
}

// How long the program waits for a standard stream that takes no byte before
// it ends without its last lines.
constexpr std::chrono::seconds kLastLinesIdle(5);

// The task of the command line run to its end: the job destroyed, log.txt
// closed. A refused task leaves its error line on standard error.
void runTask(const std::vector<std::string>& arguments) {
    nlohmann::json job;
    tarn::StartupError refusal;
    if (!tarn::buildJobConfig(arguments, std::cout, job, refusal)) {
        std::cerr << zel::text::compactJson(refusal.errorLine()) << '\n' << std::flush;
        return;
    }
    tarn::CommandQueue commands;
    tarn::CommandReader reader(commands);
    std::shared_ptr<TarnMapper> mapper = createTarnMapper(zel::text::compactJson(job));
    // A stop requested before the job starts: the main loop stops it, and a
    // job never started ends at once with nothing made.
    if (stopSignal.load() == 0) mapper->start();
    tarn::runMainLoop(*mapper, commands, std::cerr, std::chrono::milliseconds(500), &stopSignal);
    mapper.reset();  // waits for the run thread; log.txt ends with the final state
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything else, so that no stop signal finds its default action
    // once main runs.
    installStopHandler();
    openClosedStandardStreams();
    // A host that closes a standard stream must not end the job: writes to
    // the closed pipe fail and are dropped, the job and log.txt go on.
    std::signal(SIGPIPE, SIG_IGN);
    {
        // No write to standard output or standard error holds the job back:
        // a stream whose reader takes nothing queues its lines, then drops them.
        fw::QueuedStandardStreams streams;
        runTask(std::vector<std::string>(argv, argv + argc));
        // The last status line is written, unless a stream has taken no byte
        // for kLastLinesIdle.
        if (!streams.drain(kLastLinesIdle)) {
            // A writer thread is still blocked in write, and stays so: the
            // process ends without the static destructors, which it would
            // race, and without exit()'s flush of the standard streams.
            // Every thread but the writers has been joined, log.txt is closed.
            ::_exit(0);
        }
    }
    return 0;
}
