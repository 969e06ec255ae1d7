// zel_mapper on the small survey from a host that never reads one of its
// standard streams: standard error, then standard output, is a pipe filled
// to capacity before the program starts. The job runs to its end (or to 13
// on SIGTERM once it runs), log.txt says what the stream could not take and
// ends with the final state, and the process exits by itself.
#include "mapper_runs.h"
#include "testsupport/files.h"
#include "testsupport/program_paths.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

using nlohmann::json;
using testsupport::readFile;
using testsupport::splitLines;
namespace fs = std::filesystem;

namespace {

struct Case {
    int unread;  // 1 or 2
    bool stopped;
};

std::string caseName(const Case& c) {
    return std::string(c.unread == 1 ? "standard output" : "standard error") + (c.stopped ? ", SIGTERM" : "");
}

}  // namespace

TEST(UnreadStreamsMaps, AStreamNeverReadHoldsNoJobBack) {
    testsupport::TempDir dir("unread-streams");
    const fs::path survey = e2e::writeSurvey(dir, false);
    for (const Case& c : {Case{2, false}, Case{2, true}, Case{1, false}, Case{1, true}}) {
        SCOPED_TRACE(caseName(c));
        const fs::path home = dir.file((c.unread == 1 ? "out" : "err") + std::string(c.stopped ? "-stopped" : ""));
        fs::create_directories(home);
        const json task = {{"home", home.string()},
                           {"dataset", {{"form", "zel_frame"}, {"uri", (survey / "frames.json").string()}}},
                           {"locate", e2e::frontEndMethod()},
                           {"dense", {{"method", "legacy_pf"}}},
                           {"dom", json::object()},
                           {"dsm", json::object()}};
        bool signalled = false;
        const testsupport::ProcessResult r = testsupport::runHostedProcess(
            {testsupport::kZelMapperPath, "--task", testsupport::base64Encode(task.dump())},
            [&](testsupport::ProcessHost& host, const std::string&) {
                host.closeInput = true;
                // Once a frame is located, as log.txt shows.
                if (!c.stopped || signalled) return;
                if (readFile(home / "log.txt").find(" located with ") == std::string::npos) return;
                ::kill(host.pid, SIGTERM);
                signalled = true;
            },
            600.0, c.unread);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(signalled, c.stopped);
        const std::vector<std::string> log = splitLines(readFile(home / "log.txt"));
        ASSERT_FALSE(log.empty());
        const std::string ended = c.stopped ? "] Job ended in state 13: done after a stop request."
                                            : "] Job ended in state 12: done.";
        EXPECT_NE(log.back().find(ended), std::string::npos) << log.back();
        // The stream that took nothing is reported: what it dropped, what
        // still waits.
        const std::string report = std::string("] ") + (c.unread == 1 ? "Standard output" : "Standard error") +
                                   " dropped ";
        size_t reports = 0;
        for (const std::string& line : log)
            if (line[0] == 'W' && line.find(report) != std::string::npos &&
                line.find(" lines are waiting, no byte taken for ") != std::string::npos)
                ++reports;
        EXPECT_EQ(reports, 1u);
        // The stream that was read carried the job to its end.
        if (c.unread == 1) {
            const testsupport::MapperLines lines = testsupport::parseMapperLines(r.err);
            ASSERT_FALSE(lines.status.empty());
            EXPECT_EQ(lines.status.back()["state"], c.stopped ? 13 : 12);
        } else {
            EXPECT_NE(r.out.find("Finished chain config: "), std::string::npos);
        }
    }
}
