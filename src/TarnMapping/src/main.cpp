#include "zel_text/exit_with_error.h"
#include "tarn/main_loop.h"
#include "tarn/startup.h"
#include "tarn/tarn_mapper.h"

#include <atomic>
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

// The number of the first SIGTERM or SIGINT; the main loop turns it into a
// stop request.
std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");

// Only notes the signal. Both signals then take their default action again,
// so a second one ends the program at once.
extern "C" void onStopSignal(int signal) {
    const int savedErrno = errno;
    stopSignal.store(signal);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(SIGTERM, &fallback, nullptr);
    ::sigaction(SIGINT, &fallback, nullptr);
    errno = savedErrno;
}

// SA_RESTART: a blocked write to standard error goes on after the handler.
// Each signal is held while the handler runs for the other.
void installStopHandler() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaddset(&action.sa_mask, SIGINT);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    openClosedStandardStreams();
    // A host that stops reading standard error must not end the job: writes
    // to the closed pipe fail and are dropped, the job and log.txt go on.
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> arguments(argv, argv + argc);
    nlohmann::json job;
    tarn::StartupError refusal;
    if (!tarn::buildJobConfig(arguments, std::cout, job, refusal)) zel::text::exitWithError(0, refusal.errorLine());

    installStopHandler();
    tarn::CommandQueue commands;
    tarn::CommandReader reader(commands);
    std::shared_ptr<TarnMapper> mapper = createTarnMapper(zel::text::compactJson(job));
    mapper->start();
    tarn::runMainLoop(*mapper, commands, std::cerr, std::chrono::milliseconds(500), &stopSignal);
    mapper.reset();  // waits for the run thread
    return 0;
}
