#pragma once
// Runs a program for black-box tests: feeds standard input, collects standard
// output and standard error apart, and kills it after a time limit.

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

struct ProcessResult {
    int exitCode = -1;   // exit status, or -1 when it did not exit normally
    int signal = 0;      // terminating signal, 0 when it exited
    bool timedOut = false;
    long peakKiB = 0;    // the largest resident set it reached, KiB
    std::string out;
    std::string err;
};

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input = "",
                         double timeoutSeconds = 60.0, const std::string& workingDirectory = "");

// The host's side of a run it reacts to.
struct ProcessHost {
    pid_t pid = 0;            // the program, for kill(2)
    std::string input;        // not yet written to its standard input
    bool closeInput = false;  // close the input once that is written
};

// Runs argv with its standard input held open until the host closes it.
// react is called with the standard error read so far each time more comes
// (and at least every 100 ms) until the program's output ends; it may add
// input, close it, or signal the program. With unreadStream 1 or 2, that
// standard stream is a pipe filled to capacity before the program starts,
// which the host never reads (its text stays empty): the output ends with
// the other stream.
ProcessResult runHostedProcess(const std::vector<std::string>& argv,
                               const std::function<void(ProcessHost& host, const std::string& err)>& react,
                               double timeoutSeconds = 60.0, int unreadStream = 0);

// Runs argv as the leader of a process group of its own, as a shell starts a
// job, with its standard input closed: kill(-host.pid, ...) signals the group
// as a terminal's Ctrl-C does. react is called as above, with the standard
// output and the standard error read so far, until both end; at the time
// limit the whole group is killed.
ProcessResult runProcessGroup(
    const std::vector<std::string>& argv,
    const std::function<void(ProcessHost& host, const std::string& out, const std::string& err)>& react,
    double timeoutSeconds = 60.0);

// Standard base64 with padding.
std::string base64Encode(const std::string& bytes);

// Splits text into lines without their line ends.
std::vector<std::string> splitLines(const std::string& text);

}  // namespace testsupport
