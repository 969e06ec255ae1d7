// scripts/run_example.sh and scripts/map_images.sh around a stand-in
// zel_mapper, each started as a shell starts a job (a process group of its
// own): every status line shown as it comes, whichever awk is on PATH; a
// Ctrl-C to the group or a SIGTERM to the script reaches zel_mapper once,
// its last lines are kept and shown, the maps named and the exit status is
// 1; a second Ctrl-C ends everything at once.
#include "testsupport/files.h"
#include "testsupport/program_paths.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

using testsupport::readFile;
using testsupport::splitLines;
namespace fs = std::filesystem;

namespace {

// zel_mapper's stand-in. Each status line after the first waits for the
// test's handshake, the file GATES/N made once the script has shown line
// N-1. With STOP=1 it waits for SIGINT or SIGTERM after line 1 instead, and
// ends in 13 one second after it. Perl installs its handlers even for a
// signal ignored at its start (a background job's SIGINT), as zel_mapper
// does; a second signal ends it at once, as it ends zel_mapper.
constexpr char kStandIn[] = R"(#!/usr/bin/env perl
use strict;
use warnings;
use IO::Handle;
STDERR->autoflush(1);
my $stop = '';
for my $name ('INT', 'TERM') {
    $SIG{$name} = sub { $stop = "SIG$name"; $SIG{INT} = $SIG{TERM} = 'DEFAULT'; };
}
open(my $pid, '>', "$ENV{GATES}/pid") or die; print $pid "$$\n"; close($pid);
sub line { print STDERR "$_[0]\n"; }
sub await {
    my ($done) = @_;
    for (1 .. 3000) { return 1 if $done->(); select(undef, undef, undef, 0.01); }
    exit 3;
}
line('{"output":[],"progress":{"total":-1.0},"state":100}');
line('Frame 0 located');
await(sub { $stop || -e "$ENV{GATES}/1" });
line('{"output":[{"id":"dom_01","state":10}],"progress":{"total":0.5},"state":4}');
await(sub { $stop || (!$ENV{STOP} && -e "$ENV{GATES}/2") });
if ($stop) {
    line("Stop requested by $stop: no further frame is taken");
    select(undef, undef, undef, 1.0);
    line('{"output":[{"id":"dom_01","state":12}],"progress":{"total":0.9},"state":13}');
    exit 0;
}
line('{"output":[{"id":"dom_01","state":12}],"progress":{"total":1.0},"state":12}');
)";

const char* const kShown[] = {
    "zel_mapper: state  100  progress      -  outputs: -",
    "zel_mapper: state    4  progress   50 %  outputs: dom_01",
    "zel_mapper: state   12  progress  100 %  outputs: dom_01",
};
const char kShownStop[] = "zel_mapper: state   13  progress   90 %  outputs: dom_01";
const char kStopLine[] = R"({"output":[{"id":"dom_01","state":12}],"progress":{"total":0.9},"state":13})";

enum class Script { RunExample, MapImages };

const char* name(Script s) { return s == Script::RunExample ? "run_example.sh" : "map_images.sh"; }

class MapperScripts : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(testsupport::findOnPath("perl").empty()) << "perl runs the stand-in (exiftool needs it too)";
        mapper = dir.write("zel_mapper", kStandIn);
        fs::permissions(mapper, fs::perms::owner_all);
        fs::create_directories(dir.file("images"));
        cv::Mat pixels(48, 64, CV_8UC3, cv::Scalar(40, 90, 160));
        ASSERT_TRUE(cv::imwrite(dir.file("images/a_0001.jpg"), pixels));
    }

    // The home each script runs zel_mapper in.
    fs::path home(Script s) const {
        return s == Script::RunExample ? fs::path(dir.file("build")) / "example-home" : fs::path(dir.file("home"));
    }

    // Runs the script with awk on PATH, react seeing its output (and told
    // how to open gate N); a fresh folder of gates for each run.
    testsupport::ProcessResult run(Script s, const std::string& awk, bool stop,
                                   const std::function<void(testsupport::ProcessHost&, const std::string& out)>& react) {
        if (s == Script::MapImages) {
            EXPECT_STRNE(testsupport::kExiftoolPath, "") << "map_images.sh reads sizes with it";
        }
        const std::string bin = dir.file("bin");
        fs::remove_all(bin);
        fs::create_directories(bin);
        fs::create_symlink(awk, fs::path(bin) / "awk");
        fs::remove_all(gates());
        fs::create_directories(gates());
        fs::remove_all(home(s));
        const char* path = std::getenv("PATH");
        std::vector<std::string> argv{"/usr/bin/env",
                                      "PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin"),
                                      "ZEL_MAPPER=" + mapper,
                                      "GATES=" + gates(),
                                      std::string("STOP=") + (stop ? "1" : "0")};
        if (s == Script::RunExample) {
            for (const char* program : {"SAMPLE_FLIGHT=", "MAP_PREVIEW="}) argv.push_back(program + std::string("/bin/true"));
            argv.insert(argv.end(), {"BUILD=" + dir.file("build"), "bash", testsupport::kRunExampleScriptPath});
        } else {
            argv.insert(argv.end(), {std::string("IMAGE_META=") + testsupport::kImageMetaPath, "bash",
                                     testsupport::kMapImagesScriptPath, dir.file("images"), home(s).string(), "--fx",
                                     "2310", "--cx", "32", "--cy", "24"});
        }
        return testsupport::runProcessGroup(
            argv, [&](testsupport::ProcessHost& host, const std::string& out, const std::string&) { react(host, out); },
            120.0);
    }

    std::string gates() const { return dir.file("gates"); }
    void open(int gate) const { std::ofstream(gates() + "/" + std::to_string(gate)); }
    bool opened(int gate) const { return fs::exists(gates() + "/" + std::to_string(gate)); }

    // The awks to run the scripts with: mawk, Debian's default, and gawk
    // where it is installed.
    static std::vector<std::string> awks() {
        std::vector<std::string> found;
        for (const char* awk : {"mawk", "gawk"})
            if (!testsupport::findOnPath(awk).empty()) found.push_back(testsupport::findOnPath(awk));
        return found;
    }

    testsupport::TempDir dir{"mapper-scripts"};
    std::string mapper;
};

bool shows(const std::string& out, const std::string& line) { return out.find(line + "\n") != std::string::npos; }

// Each line is shown before the stand-in writes the next one: it waits for
// the gate that the test opens only once the line is on the script's output.
TEST_F(MapperScripts, StatusLinesAreShownAsTheyCome) {
    const std::vector<std::string> found = awks();
    ASSERT_FALSE(found.empty()) << "no mawk or gawk on PATH";
    if (found.size() < 2) std::cout << "gawk is not installed: the scripts run with mawk only\n";
    for (Script s : {Script::RunExample, Script::MapImages}) {
        for (const std::string& awk : found) {
            SCOPED_TRACE(std::string(name(s)) + " with " + awk);
            const auto r = run(s, awk, false, [&](testsupport::ProcessHost&, const std::string& out) {
                for (int gate : {1, 2})
                    if (!opened(gate) && shows(out, kShown[gate - 1])) open(gate);
            });
            EXPECT_FALSE(r.timedOut);
            EXPECT_EQ(r.exitCode, 0) << r.err << r.out;
            std::vector<std::string> shown;
            for (const std::string& line : splitLines(r.out))
                if (line.rfind("zel_mapper: ", 0) == 0) shown.push_back(line);
            EXPECT_EQ(shown, std::vector<std::string>(std::begin(kShown), std::end(kShown))) << r.out;
            EXPECT_NE(r.out.find(home(s).string() + "/dense/tileset.json"), std::string::npos) << r.out;
            const std::vector<std::string> err = splitLines(readFile(home(s) / "stderr.txt"));
            ASSERT_EQ(err.size(), 4u);
            EXPECT_EQ(err[1], "Frame 0 located");
        }
    }
}

// SIGINT to the script's process group, as a terminal's Ctrl-C sends it, or
// SIGTERM to the script alone, once the running state is shown.
TEST_F(MapperScripts, AStopReachesZelMapperOnceAndItsOutcomeIsShown) {
    const std::string awk = awks().at(0);
    struct Case {
        int signal;
        bool group;
    };
    for (Script s : {Script::RunExample, Script::MapImages}) {
        for (const Case& c : {Case{SIGINT, true}, Case{SIGTERM, false}}) {
            const std::string signal = c.signal == SIGINT ? "SIGINT" : "SIGTERM";
            SCOPED_TRACE(std::string(name(s)) + ", " + signal + (c.group ? " to the group" : " to the script"));
            bool sent = false;
            const auto r = run(s, awk, true, [&](testsupport::ProcessHost& host, const std::string& out) {
                if (!opened(1) && shows(out, kShown[0])) open(1);
                if (!sent && shows(out, kShown[1])) {
                    kill(c.group ? -host.pid : host.pid, c.signal);
                    sent = true;
                }
            });
            EXPECT_TRUE(sent);
            EXPECT_FALSE(r.timedOut);
            EXPECT_EQ(r.signal, 0);
            EXPECT_EQ(r.exitCode, 1) << r.err << r.out;
            // Every line that the stand-in wrote is kept, its last one too.
            const std::vector<std::string> err = splitLines(readFile(home(s) / "stderr.txt"));
            ASSERT_EQ(err.size(), 5u) << readFile(home(s) / "stderr.txt");
            EXPECT_EQ(err[3].rfind("Stop requested by " + signal + ": ", 0), 0u) << err[3];
            EXPECT_EQ(err[4], kStopLine);
            // The last short line shows the stop, the maps are named.
            std::vector<std::string> shown;
            for (const std::string& line : splitLines(r.out))
                if (line.rfind("zel_mapper: ", 0) == 0) shown.push_back(line);
            ASSERT_FALSE(shown.empty()) << r.out;
            EXPECT_EQ(shown.back(), kShownStop) << r.out;
            EXPECT_NE(r.err.find("was stopped by " + signal + " and ended in state 13"), std::string::npos) << r.err;
            for (const char* product : {"/dom", "/dsm", "/dense/tileset.json", "/log.txt"})
                EXPECT_NE(r.out.find(home(s).string() + product + "\n"), std::string::npos) << product << r.out;
        }
    }
}

// A second Ctrl-C ends zel_mapper and the script at once, by the signal.
TEST_F(MapperScripts, ASecondCtrlCEndsEverythingAtOnce) {
    const std::string awk = awks().at(0);
    for (Script s : {Script::RunExample, Script::MapImages}) {
        SCOPED_TRACE(name(s));
        int sent = 0;
        const auto r = run(s, awk, true, [&](testsupport::ProcessHost& host, const std::string& out) {
            if (!opened(1) && shows(out, kShown[0])) open(1);
            if (sent == 0 && shows(out, kShown[1])) {
                kill(-host.pid, SIGINT);
                sent = 1;
            }
            // The second once the stand-in has taken the first.
            if (sent == 1 && readFile(home(s) / "stderr.txt").find("Stop requested by SIGINT") != std::string::npos) {
                kill(-host.pid, SIGINT);
                sent = 2;
            }
        });
        EXPECT_EQ(sent, 2);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.signal, SIGINT) << r.exitCode << r.err << r.out;
        EXPECT_EQ(readFile(home(s) / "stderr.txt").find(kStopLine), std::string::npos) << "the stand-in ended in 13";
        const pid_t standIn = std::stoi(readFile(gates() + "/pid"));
        EXPECT_TRUE(testsupport::waitUntil([&] { return kill(standIn, 0) != 0; })) << "the stand-in still runs";
    }
}

}  // namespace
