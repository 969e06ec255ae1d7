// Black-box runs of the built kolm.
#include "kolm_run.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <thread>

using kolmtest::splitFields;
using testsupport::splitLines;

namespace {

// Formats a value the way the program prints latitude and longitude, so that fields can be
// compared as exact text.
std::string fixed16(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.16f", v);
    return text;
}

// With Debug at index 10, outputs built from this header copy the first 11 columns and drop Notes.
const char* kPosHeader = "Id,Camera,Group,Lat,Lon,AbsAlt,RltAlt,Pitch,Roll,Yaw,Debug,Notes\n";
// The computed columns that follow the copied input columns in file mode.
const char* kResultHeader = "FileName,P_Lat,P_Lon,P_AbsAlt,P_RltAlt,P_Roll_CC,P_Roll,P_Pitch,P_Yaw";

// Uses run, write, writeOffsets, log and dir_ from kolmtest::KolmRun.
class Kolm : public kolmtest::KolmRun {};

#if defined(__SANITIZE_ADDRESS__)
// Defined when the build uses AddressSanitizer, detected either by the GCC macro or by Clang's
// __has_feature. The memory-limit tests skip in that case.
#define KOLM_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOLM_TEST_ASAN 1
#endif
#endif

// Runs argv in dir with its address space limited to limitBytes (set in the
// child, before exec); standard output and error are kept in out.txt and
// err.txt there. Killed after 60 s.
testsupport::ProcessResult runLimited(const std::filesystem::path& dir, const std::vector<std::string>& argv,
                                      rlim_t limitBytes) {
    // execv needs a null-terminated array of char pointers. These point into argv's strings, which
    // stay alive in both processes until exec.
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    // The paths are built before fork, so the child only makes system calls before exec.
    const std::string outPath = (dir / "out.txt").string();
    const std::string errPath = (dir / "err.txt").string();
    const std::string dirText = dir.string();
    testsupport::ProcessResult result;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return result;
    }
    // In the child, stdout and stderr are redirected to the files, the working directory is
    // changed and the address-space limit is set. Status 126 reports a failed setup and 127 a
    // failed exec. _exit skips the stdio flushing and exit handlers copied from the parent.
    if (pid == 0) {
        // The soft and hard limits are equal, so the program cannot raise its own limit.
        const rlimit limit = {limitBytes, limitBytes};
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(dirText.c_str()) != 0 ||
            ::setrlimit(RLIMIT_AS, &limit) != 0) {
            ::_exit(126);
        }
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    // Polls every 10 ms without blocking, up to a 60 s deadline. On timeout the child is killed
    // and then reaped with a blocking wait.
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            result.timedOut = true;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // exitCode is set only on a normal exit and signal only on a killing signal; the other keeps
    // its default.
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    // Reads the whole file as bytes.
    const auto read = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    result.out = read(outPath);
    result.err = read(errPath);
    return result;
}

}  // namespace

TEST_F(Kolm, FileModeWritesOneLinePerImage) {
    writeOffsets("P1,5,D1,0,0,0,0.2,0.1,0.05\n");
    // Three rows plus a trailing blank line, which produce no output line.
    const std::string pos = write("pos_F12.csv", std::string(kPosHeader) +
                                                     "1,3,17,30.1,120.2,100.5,50.25,0,0,90,\"a,b\",n1\n"
                                                     "2,1,17,30.1,120.2,100.5,50.25,0,0,90,d2,n2\n"
                                                     "3,5,18,30.1,120.2,100.5,50.25,0,0,90,d3,n3\n\n");
    const auto r = run({"P1", "D1", pos});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    const auto lines = splitLines(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    // The input columns through Debug, then the computed columns.
    EXPECT_EQ(lines[0], std::string("Id,Camera,Group,Lat,Lon,AbsAlt,RltAlt,Pitch,Roll,Yaw,Debug,") + kResultHeader);

    // the down camera without a lever arm sits exactly at the drone's position
    const auto down = splitFields(lines[1]);
    // The quoted "a,b" is written unquoted, so the output has 10 columns, "a" and "b", then 9
    // computed ones: 21 fields. The front row's single debug field gives 20.
    ASSERT_EQ(down.size(), 21u) << lines[1];
    EXPECT_EQ(down[10], "a");
    EXPECT_EQ(down[11], "b");
    EXPECT_EQ(down[12], "X_012_00017.JPG");
    EXPECT_EQ(down[13], fixed16(30.1));
    EXPECT_EQ(down[14], fixed16(120.2));
    EXPECT_EQ(down[15], "100.500000");
    EXPECT_EQ(down[16], "50.250000");
    // P_Roll_CC is the negated P_Roll.
    EXPECT_EQ(std::stod(down[17]), -std::stod(down[18]));

    const auto front = splitFields(lines[2]);
    ASSERT_EQ(front.size(), 20u) << lines[2];
    EXPECT_EQ(front[10], "d2");
    EXPECT_EQ(front[11], "Q_012_00017.JPG");
    EXPECT_NE(front[12], fixed16(30.1));
    EXPECT_NEAR(std::stod(front[14]), 100.45, 1e-5);
    EXPECT_NEAR(std::stod(front[18]), -45, 1e-4);  // pitch of the front camera
    EXPECT_EQ(splitFields(lines[3])[11], "Z_012_00018.JPG");
    // every number in fixed notation: 16 decimals for the position, 6 for the rest
    const std::regex numbers(R"(^-?\d+\.\d{16},-?\d+\.\d{16}(,-?\d+\.\d{6}){6}$)");
    for (size_t i = 1; i < lines.size(); ++i) {
        // The + 5 skips ".JPG," to reach the first computed field.
        const std::string tail = lines[i].substr(lines[i].find(".JPG,") + 5);
        EXPECT_TRUE(std::regex_match(tail, numbers)) << lines[i];
    }
}

// POS rows given through a pipe, as a shell's <(...) gives them, make the
// same output as the file; only the images' names differ, whose middle
// number comes from the POS file's name (a pipe's is /dev/fd/N).
TEST_F(Kolm, PosRowsThroughAPipeAsFromTheFile) {
    writeOffsets("P1,5,D1,0,0,0,0.2,0.1,0.05\n");
    const std::string pos = write("pos.csv", std::string(kPosHeader) + "1,3,17,30.1,120.2,100.5,50.25,0,0,90,d1,n1\n"
                                                                       "2,1,17,30.1,120.2,100.5,50.25,0,0,90,d2,n2\n");
    const auto fromFile = run({"P1", "D1", pos});
    ASSERT_EQ(fromFile.exitCode, 0) << fromFile.err;
    ASSERT_EQ(splitLines(fromFile.out).size(), 3u) << fromFile.out;
    // bash process substitution hands the program a /dev/fd path. Running in dir_ makes ./kolm and
    // pos.csv resolve. The regex below masks the middle number of the image names, which differs
    // between the two runs.
    const auto fromPipe = testsupport::runProcess({"/bin/bash", "-c", "exec ./kolm P1 D1 <(cat pos.csv)"}, "", 60,
                                                  dir_.string());
    EXPECT_EQ(fromPipe.exitCode, 0) << fromPipe.err << log();
    const std::regex number(R"(_\d{3}_)");
    EXPECT_EQ(std::regex_replace(fromPipe.out, number, "_N_"), std::regex_replace(fromFile.out, number, "_N_"));
    EXPECT_EQ(fromPipe.err, "");
}

TEST_F(Kolm, KeyValueModeWritesOneLine) {
    writeOffsets("P1,5,D1,0,0,0,1,1,1\n");
    // "-m kv" here and "--mode=kv" below show that both option forms select kv mode.
    const auto r = run({"P1", "D1", "Camera=3,Group=5,Lat=30.1,Lon=120.2,AbsAlt=100,RltAlt=50,Pitch=0,Roll=0,Yaw=90",
                        "-m", "kv"});
    EXPECT_EQ(r.exitCode, 0);
    const auto lines = splitLines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0], "P_Lat,P_Lon,P_AbsAlt,P_RltAlt,P_Roll_CC,P_Roll,P_Pitch,P_Yaw");
    const auto f = splitFields(lines[1]);
    ASSERT_EQ(f.size(), 8u);
    EXPECT_EQ(f[0], fixed16(30.1));
    EXPECT_EQ(f[1], fixed16(120.2));
    EXPECT_EQ(f[2], "100.000000");
    EXPECT_EQ(f[3], "50.000000");

    // a gimbal given with the X_ keys: pitch -30 looks 120 degrees down from level
    const auto g = run({"P1", "D1", "Camera=3,Group=5,Lat=30.1,Lon=120.2,Pitch=-30,X_Yaw=10,Yaw=0", "--mode=kv"});
    const auto gl = splitLines(g.out);
    ASSERT_EQ(gl.size(), 2u) << g.out;
    const auto gf = splitFields(gl[1]);
    // camera axis rebuilt from (roll, pitch, yaw) is the gimbal's: pitch -120 about y, then yaw 10
    EXPECT_NEAR(std::stod(gf[6]), -60, 1e-4);
    EXPECT_NEAR(std::abs(std::stod(gf[5])), 180, 1e-4);
    EXPECT_NEAR(std::stod(gf[7]), 10 - 180, 1e-4);
}

// Neither product nor drone is in any offset table, and none is written. Rows with ready-made
// poses still run.
TEST_F(Kolm, ReadyMadePosesNeedNoOffsetTable) {
    const std::string pos =
        write("pos_007.csv", "Id,Camera,Group,P_Lat,P_Lon,P_AbsAlt,P_RltAlt,P_Pitch,P_Roll,P_Yaw,Debug,More\n"
                             "1,4,9,30,120,100,50,-90,2.5,10,d,m\n");
    const auto r = run({"P-unknown", "D-unknown", pos});
    EXPECT_EQ(r.exitCode, 0) << log();
    // Camera 4 gives the H prefix and pos_007 gives 007. The More column after Debug is dropped.
    EXPECT_EQ(r.out, "Id,Camera,Group,P_Lat,P_Lon,P_AbsAlt,P_RltAlt,P_Pitch,P_Roll,P_Yaw,Debug,FileName,P_Roll_CC\n"
                     "1,4,9,30,120,100,50,-90,2.5,10,d,H_007_00009.JPG,-2.500000\n");

    // The ready-made kv values are reprinted with fixed decimals. Output order puts AbsAlt (4)
    // before RltAlt (3), and P_Roll_CC is -6.
    const auto kv = run({"P", "D", "Camera=1,P_Lat=1.5,P_Lon=2.5,P_RltAlt=3,P_AbsAlt=4,P_Pitch=5,P_Roll=6,P_Yaw=7",
                         "-m", "kv"});
    EXPECT_EQ(kv.exitCode, 0);
    EXPECT_EQ(kv.out, "P_Lat,P_Lon,P_AbsAlt,P_RltAlt,P_Roll_CC,P_Roll,P_Pitch,P_Yaw\n"
                      "1.5000000000000000,2.5000000000000000,4.000000,3.000000,-6.000000,6.000000,5.000000,7.000000\n");
}

// The type texts 5, 5.0 and 5.1 give the same output, as do 1 and 1.0, and 3 and 3.0. 5.2 gives a
// different one. The fatal cases show that 5.00 and " 5" are refused, so only exact texts are
// accepted.
TEST_F(Kolm, TypeTextsSelectTheRigModel) {
    writeOffsets("A,5,D,0,0,0,0.3,0.1,0.05\n"
                 "B,5.0,D,0,0,0,0.3,0.1,0.05\n"
                 "C,5.1,D,0,0,0,0.3,0.1,0.05\n"
                 "E,5.2,D,0,0,0,0.3,0.1,0.05\n"
                 "F,1,D,0,0,0,0.3,0.1,0.05\n"
                 "G,1.0,D,0,0,0,0.3,0.1,0.05\n"
                 "H,3,D,0,0,0,0.3,0.1,0.05\n"
                 "I,3.0,D,0,0,0,0.3,0.1,0.05\n");
    const std::string kv = "Camera=1,Group=1,Lat=30,Lon=120,AbsAlt=100,RltAlt=50,Yaw=20";
    std::map<std::string, std::string> out;
    for (const char* product : {"A", "B", "C", "E", "F", "G", "H", "I"}) {
        const auto r = run({product, "D", kv, "-m", "kv"});
        EXPECT_EQ(r.exitCode, 0) << product;
        out[product] = r.out;
    }
    EXPECT_EQ(out["A"], out["B"]);
    EXPECT_EQ(out["A"], out["C"]);
    EXPECT_EQ(out["F"], out["G"]);
    EXPECT_EQ(out["H"], out["I"]);
    EXPECT_NE(out["A"], out["E"]);
    EXPECT_NE(out["A"], out["F"]);
    EXPECT_NE(out["A"], out["H"]);
}

// Rows for cameras 1, 3 and 2 on a type-3 rig. Rows without a Servo column and rows with Servo 45
// must match, and Servo 30 changes only the first two rows.
TEST_F(Kolm, ServoColumnTurnsTheTripleRigsSideCameras) {
    writeOffsets("T,3,D,0,0,0,0.3,0.1,0.05\n");
    const std::string rows = "1,1,1,30,120,100,50,0,0,20\n2,3,1,30,120,100,50,0,0,20\n3,2,1,30,120,100,50,0,0,20\n";
    // Each pos file name ends in _1, so the image names match across the three runs and the
    // outputs can be compared.
    const auto without = run({"T", "D", write("a_1.csv", std::string("Id,Camera,Group,Lat,Lon,AbsAlt,RltAlt,Pitch,Roll,Yaw\n") + rows)});
    std::string with45 = "Id,Camera,Group,Lat,Lon,AbsAlt,RltAlt,Pitch,Roll,Yaw,Servo\n";
    std::string with30 = with45;
    for (const auto& line : splitLines(rows)) {
        with45 += line + ",45\n";
        with30 += line + ",30\n";
    }
    const auto r45 = run({"T", "D", write("b_1.csv", with45)});
    const auto r30 = run({"T", "D", write("c_1.csv", with30)});
    ASSERT_EQ(without.exitCode, 0);
    EXPECT_EQ(without.out, r45.out);  // no servo column means 45 degrees
    const auto a = splitLines(r45.out);
    const auto b = splitLines(r30.out);
    ASSERT_EQ(a.size(), 4u);
    ASSERT_EQ(b.size(), 4u);
    EXPECT_NE(a[1], b[1]);
    EXPECT_NE(a[2], b[2]);
    EXPECT_EQ(a[3], b[3]);  // the down camera ignores the servo
}

// Each case must end with a nonzero exit, no signal, nothing on stdout or stderr, and its fatal
// text as the last log line.
TEST_F(Kolm, FatalInputEndsWithoutOutput) {
    struct Case {
        std::string name;
        std::string offsets;
        std::vector<std::string> args;  // after product and drone; "@pos" is the POS file
        std::string pos;
        std::string fatal;
    };
    const std::string good = "1,1,1,30,120,100,50,0,0,0,d,n\n";
    const std::vector<Case> cases = {
        {"unknown product", "P1,5,D1,0,0,0,0,0,0\n", {"P9", "D1", "@pos"}, good, "Cannot find (P9, D1) in offset config!"},
        {"drone is case-sensitive", "P1,5,D1,0,0,0,0,0,0\n", {"P1", "d1", "@pos"}, good,
         "Cannot find (P1, d1) in offset config!"},
        {"no offset table", "", {"P1", "D1", "@pos"}, good, "Cannot find (P1, D1) in offset config!"},
        {"type 5.00", "P1,5.00,D1,0,0,0,0,0,0\n", {"P1", "D1", "@pos"}, good,
         "offset config TYPE error! read_type:5.00"},
        {"type with a blank", "P1,\" 5\",D1,0,0,0,0,0,0\n", {"P1", "D1", "@pos"}, good,
         "offset config TYPE error! read_type: 5"},
        {"triple rig camera 4", "P1,3,D1,0,0,0,0,0,0\n", {"P1", "D1", "@pos"}, "1,4,1,30,120,100,50,0,0,0,d,n\n",
         "unsupport camera index 3 for model 2"},
        {"camera 6", "P1,5,D1,0,0,0,0,0,0\n", {"P1", "D1", "@pos"}, good + "2,6,1,30,120,100,50,0,0,0,d,n\n",
         "Camera 6 of image 2 is outside 1-5!"},
        {"kv without camera", "P1,5,D1,0,0,0,0,0,0\n", {"P1", "D1", "Group=1,Lat=30", "-m", "kv"}, "",
         "Camera -1 of image 1 is outside 1-5!"},
        {"relative pos path", "P1,5,D1,0,0,0,0,0,0\n", {"P1", "D1", "pos_1.csv"}, good,
         "Cannot read pos file (pos_1.csv)!"},
        {"short row", "P1,5,D1,0,0,0,0,0,0\n", {"P1", "D1", "@pos"}, good + "2,1,1,30,120\n",
         "pos file row 2 has 5 columns, 11 needed!"},
        // Fields that must be numbers, named by file line and column.
        {"latitude with a decimal comma", "P1,5,D1,0,0,0,0,0,0\n", {"P1", "D1", "@pos"},
         "1,1,1,\"30,1\",120,100,50,0,0,0,d,n\n", "pos file line 2 column 4 (Lat): \"30,1\" is not a number!"},
        {"longitude abc on the second row", "P1,5,D1,0,0,0,0,0,0\n", {"P1", "D1", "@pos"},
         good + "2,1,1,30,abc,100,50,0,0,0,d,n\n", "pos file line 3 column 5 (Lon): \"abc\" is not a number!"},
        {"yaw nan", "P1,5,D1,0,0,0,0,0,0\n", {"P1", "D1", "@pos"}, "1,1,1,30,120,100,50,0,0,nan,d,n\n",
         "pos file line 2 column 10 (Yaw): \"nan\" is not a number!"},
        {"altitude inf", "P1,5,D1,0,0,0,0,0,0\n", {"P1", "D1", "@pos"}, "1,1,1,30,120,-inf,50,0,0,0,d,n\n",
         "pos file line 2 column 6 (AbsAlt): \"-inf\" is not a number!"},
        {"empty pitch", "P1,5,D1,0,0,0,0,0,0\n", {"P1", "D1", "@pos"}, "1,1,1,30,120,100,50,,0,0,d,n\n",
         "pos file line 2 column 8 (Pitch): \"\" is not a number!"},
        {"height beyond a float", "P1,5,D1,0,0,0,0,0,0\n", {"P1", "D1", "@pos"}, "1,1,1,30,120,100,1e39,0,0,0,d,n\n",
         "pos file line 2 column 7 (RltAlt): \"1e39\" is out of range!"},
        {"camera 1.0", "P1,5,D1,0,0,0,0,0,0\n", {"P1", "D1", "@pos"}, "1,1.0,1,30,120,100,50,0,0,0,d,n\n",
         "pos file line 2 column 2 (Camera): \"1.0\" is not an integer!"},
        {"line after a quoted line break", "P1,5,D1,0,0,0,0,0,0\n", {"P1", "D1", "@pos"},
         "1,1,1,30,120,100,50,0,0,0,\"two\nlines\",n\n2,1,1,x30,120,100,50,0,0,0,d,n\n",
         "pos file line 4 column 4 (Lat): \"x30\" is not a number!"},
        {"kv latitude abc", "P1,5,D1,0,0,0,0,0,0\n", {"P1", "D1", "Camera=3,Lat=abc,Lon=120", "-m", "kv"}, "",
         "kv part 2 (Lat): \"abc\" is not a number!"},
        {"kv yaw nan", "P1,5,D1,0,0,0,0,0,0\n", {"P1", "D1", "Camera=3,Lat=30,Lon=120,Yaw=nan", "-m", "kv"}, "",
         "kv part 4 (Yaw): \"nan\" is not a number!"},
        {"kv gimbal pitch inf", "P1,5,D1,0,0,0,0,0,0\n", {"P1", "D1", "Camera=3,X_Yaw=1,Pitch=inf", "-m", "kv"}, "",
         "kv part 3 (Pitch): \"inf\" is not a number!"},
        {"kv camera two", "P1,5,D1,0,0,0,0,0,0\n", {"P1", "D1", "Camera=two,Lat=30", "-m", "kv"}, "",
         "kv part 1 (Camera): \"two\" is not an integer!"},
        {"kv ready-made latitude", "", {"P1", "D1",
         "Camera=1,P_Lat=1.5.2,P_Lon=2.5,P_RltAlt=3,P_AbsAlt=4,P_Pitch=5,P_Roll=6,P_Yaw=7", "-m", "kv"}, "",
         "kv part 2 (P_Lat): \"1.5.2\" is not a number!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing log.txt leaves only this run's lines in log(). Removing the offset table gives
        // the "no offset table" case none at all.
        std::filesystem::remove(dir_ / "log.txt");
        std::filesystem::remove(dir_ / "config/offset.csv");
        if (!c.offsets.empty()) {
            writeOffsets(c.offsets);
        }
        // Every case writes a pos file, even the kv cases that never read it.
        const std::string pos = write("pos_1.csv", kPosHeader + c.pos);
        std::vector<std::string> args = c.args;
        for (auto& a : args) {
            if (a == "@pos") {
                a = pos;
            }
        }
        const auto r = run(args);
        EXPECT_NE(r.exitCode, 0);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        const auto lines = splitLines(log());
        ASSERT_FALSE(lines.empty());
        const std::string& last = lines.back();
        // The timestamp ends with ")", so the text from "[" on is compared. It still ends with
        // "\r" because log lines end with CRLF.
        EXPECT_EQ(last.substr(last.find(")[") + 1), "[Fatal] " + c.fatal + "\r");
    }

    // a POS file without a column that the calculation needs
    writeOffsets("P1,5,D1,0,0,0,0,0,0\n");
    const auto r = run({"P1", "D1", write("pos_2.csv", "Id,Camera,Group,Lat,Lon,AbsAlt,Pitch,Roll,Yaw\n1,1,1,0,0,0,0,0,0\n")});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    // This log line ends with "\r\n".
    EXPECT_NE(log().find("[Fatal] pos file has no RltAlt column!\r\n"), std::string::npos);
}

// Lat, Lon and AbsAlt are taken up to their bounds and refused beyond them,
// from a POS file's row and from key=value pairs; RltAlt is taken as it is.
TEST_F(Kolm, PositionsBeyondTheirBoundsAreFatal) {
    // The bounds are inclusive: Lat from -90 to 90, Lon from -180 to 180, AbsAlt from -1000 to
    // 20000. RltAlt has no bound, even at 1e30.
    writeOffsets("P1,5,D1,0,0,0,0.2,0.1,0.05\n");
    struct Case {
        std::string field;
        std::string value;
        std::string problem;  // empty: taken
    };
    const std::string lat = "is outside -90 to 90", lon = "is outside -180 to 180", alt = "is outside -1000 to 20000";
    const std::vector<Case> cases = {
        {"Lat", "90", ""},
        {"Lat", "-90", ""},
        {"Lat", "90.000001", lat},
        {"Lat", "-90.000001", lat},
        {"Lat", "91", lat},
        {"Lat", "1e308", lat},
        {"Lat", "-1000", lat},
        {"Lon", "180", ""},
        {"Lon", "-180", ""},
        {"Lon", "180.000001", lon},
        {"Lon", "-180.000001", lon},
        {"Lon", "540", lon},
        {"Lon", "1e300", lon},
        {"AbsAlt", "-1000", ""},
        {"AbsAlt", "20000", ""},
        {"AbsAlt", "-1000.001", alt},
        {"AbsAlt", "20000.001", alt},
        {"AbsAlt", "3.4e38", alt},
        {"RltAlt", "-5000", ""},
        {"RltAlt", "1e30", ""},
    };
    // The heights pass through a float, so the expected text is the value rounded to float and
    // printed with 6 decimals. This differs from printing the double for values such as 1e30.
    const auto sixDecimals = [](const std::string& text) {
        char out[64];
        std::snprintf(out, sizeof out, "%.6f", static_cast<double>(std::stof(text)));
        return std::string(out);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field + " " + c.value);
        // The down camera, without a lever arm, sits at the drone's position.
        std::vector<std::pair<std::string, std::string>> fields = {
            {"Lat", "30"}, {"Lon", "120"}, {"AbsAlt", "100"}, {"RltAlt", "50"}};
        // Finds the field's index among the four. Each case names one of them, so the loop stops.
        size_t at = 0;
        while (fields[at].first != c.field) {
            ++at;
        }
        fields[at].second = c.value;
        // The file row has Id 2, camera 3 and group 1; the kv text has the same camera and group.
        std::string row = "2,3,1", kv = "Camera=3,Group=1";
        for (const auto& f : fields) {
            row += "," + f.second;
            kv += "," + f.first + "=" + f.second;
        }
        const std::string pos = write("pos_1.csv", "Id,Camera,Group,Lat,Lon,AbsAlt,RltAlt,Pitch,Roll,Yaw\n"
                                                   "1,3,1,30,120,100,50,0,0,0\n" +
                                                       row + ",0,0,0\n");
        struct Run {
            std::vector<std::string> args;
            std::string place;  // where the refusal names the field
            size_t firstPose;   // the output field that holds P_Lat
        };
        // Without a Debug column no input columns are copied, so in file mode P_Lat follows
        // FileName at index 1. The kv output starts with it.
        const Run runs[] = {
            {{"P1", "D1", pos}, "pos file line 3 column " + std::to_string(4 + at), 1},
            {{"P1", "D1", kv, "-m", "kv"}, "kv part " + std::to_string(3 + at), 0},
        };
        for (const auto& how : runs) {
            SCOPED_TRACE(how.place);
            std::filesystem::remove(dir_ / "log.txt");
            const auto r = run(how.args);
            EXPECT_EQ(r.signal, 0);
            EXPECT_EQ(r.err, "");
            if (!c.problem.empty()) {
                // A refused value must give exactly status 1.
                EXPECT_EQ(r.exitCode, 1);
                EXPECT_EQ(r.out, "");
                const auto lines = splitLines(log());
                ASSERT_FALSE(lines.empty());
                const std::string& last = lines.back();
                EXPECT_EQ(last.substr(last.find(")[") + 1),
                          "[Fatal] " + how.place + " (" + c.field + "): \"" + c.value + "\" " + c.problem + "!\r");
                continue;
            }
            EXPECT_EQ(r.exitCode, 0) << log();
            EXPECT_EQ(log().find("[Fatal]"), std::string::npos) << log();
            const auto lines = splitLines(r.out);
            ASSERT_FALSE(lines.empty());
            const auto pose = splitFields(lines.back());
            ASSERT_GE(pose.size(), how.firstPose + 4) << lines.back();
            // The last output line is the tested row, and its position fields must equal the given
            // values.
            EXPECT_EQ(pose[how.firstPose], fixed16(std::stod(fields[0].second)));
            EXPECT_EQ(pose[how.firstPose + 1], fixed16(std::stod(fields[1].second)));
            EXPECT_EQ(pose[how.firstPose + 2], sixDecimals(fields[2].second));
            EXPECT_EQ(pose[how.firstPose + 3], sixDecimals(fields[3].second));
        }
    }
}

// A POS file that does not fit in the memory that kolm may take ends the run
// with exit status 1 and a fatal line, as any failure does, never with an
// abort. The same limit leaves room for a small file.
TEST_F(Kolm, PosFileBeyondTheMemoryLimitIsFatal) {
#if defined(KOLM_TEST_ASAN)
    // AddressSanitizer reserves terabytes of address space for its shadow
    // memory: under a limit low enough for this file, kolm cannot start.
    GTEST_SKIP() << "RLIMIT_AS cannot limit a program under AddressSanitizer";
#endif
    writeOffsets("P1,5,D1,0,0,0,0,0,0\n");
    const std::string header = "Id,Camera,Group,Lat,Lon,AbsAlt,RltAlt,Pitch,Roll,Yaw\n";
    const std::string small = write("pos_1.csv", header + "1,3,1,30,120,100,50,0,0,0\n");
    // The lowest of these limits under which a small file runs (kolm starts
    // within about 60 MB here; the locales installed change that).
    rlim_t limit = 0;
    // The first limit, going up, under which the one-row file runs and prints header plus one line
    // becomes the limit for the large file.
    for (const rlim_t mib : {96, 128, 192, 256, 384}) {
        // mib << 20 converts MiB to bytes.
        const auto fits = runLimited(dir_, {(dir_ / "kolm").string(), "P1", "D1", small}, mib << 20);
        if (fits.exitCode == 0 && splitLines(fits.out).size() == 2) {
            limit = mib << 20;
            break;
        }
    }
    ASSERT_NE(limit, 0u) << "kolm does not run a one-row file within 384 MiB of address space";

    // 24 MB of one-letter fields, each of which the reader holds as a string
    // of its own: about 800 MB.
    std::string garbage = header;
    // 64 bytes and 32 one-letter fields per line: 375000 lines make 12 million fields. Each line
    // is longer than the 10-column header, so the expected failure is about memory, not a short
    // row.
    const std::string line = "x,y,z,x,y,z,x,y,z,x,y,z,x,y,z,x,y,z,x,y,z,x,y,z,x,y,z,x,y,z,x,y\n";
    // Reserving once avoids repeated reallocation while the string grows to 24 MB.
    garbage.reserve(header.size() + 24 * 1000 * 1000 + line.size());
    while (garbage.size() < 24 * 1000 * 1000) {
        garbage += line;
    }
    const std::string large = write("pos_2.csv", garbage);
    // Frees the test's own copy before the long run.
    garbage = std::string();
    std::filesystem::remove(dir_ / "log.txt");
    const auto r = runLimited(dir_, {(dir_ / "kolm").string(), "P1", "D1", large}, limit);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    const auto lines = splitLines(log());
    ASSERT_FALSE(lines.empty());
    const std::string& last = lines.back();
    // The fatal line names the pos file's path.
    EXPECT_EQ(last.substr(last.find(")[") + 1), "[Fatal] pos file (" + large + ") does not fit in memory!\r");
}

// Memory that runs out once the POS file is read whole, while the poses are
// computed, ends the run as any failure does: exit status 1 and
// "[Fatal] Out of memory!", never an abort. The limit is the lowest under
// which the file runs, found to 1 MiB; 1 MiB below it the file is still read,
// and what the poses take beyond that (about 40 bytes a row) runs out.
TEST_F(Kolm, MemoryThatRunsOutAfterTheFileIsReadIsFatal) {
#if defined(KOLM_TEST_ASAN)
    GTEST_SKIP() << "RLIMIT_AS cannot limit a program under AddressSanitizer";
#endif
    writeOffsets("P1,5,D1,0,0,0,0,0,0\n");
    std::string rows = "Id,Camera,Group,Lat,Lon,AbsAlt,RltAlt,Pitch,Roll,Yaw\n";
    // 150000 identical rows, enough for the memory the poses take to matter.
    constexpr int kRows = 150000;
    for (int i = 0; i < kRows; ++i) {
        rows += "1,1,1,30,120,100,50,0,0,0\n";
    }
    const std::string pos = write("pos_1.csv", rows);
    const auto runUnder = [&](rlim_t limit) {
        std::filesystem::remove(dir_ / "log.txt");
        return runLimited(dir_, {(dir_ / "kolm").string(), "P1", "D1", pos}, limit);
    };
    const auto runs = [&](const testsupport::ProcessResult& r) {
        return r.exitCode == 0 && splitLines(r.out).size() == kRows + 1;
    };
    // fails is taken to fail without being run, while enough is checked first. The bisection stops
    // when they are within 1 MiB: from a 480 MiB gap that takes 9 runs.
    rlim_t fails = 32 << 20, enough = 512 << 20;
    ASSERT_TRUE(runs(runUnder(enough))) << "kolm does not run " << kRows << " rows within 512 MiB of address space";
    while (enough - fails > (1 << 20)) {
        const rlim_t middle = (fails + enough) / 2;
        (runs(runUnder(middle)) ? enough : fails) = middle;
    }
    // 1 MiB below the lowest passing limit, the file is still read, but computing the poses runs
    // out of memory.
    const auto r = runUnder(enough - (1 << 20));
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.err, "");
    const auto lines = splitLines(log());
    ASSERT_FALSE(lines.empty());
    const std::string& last = lines.back();
    // On failure the message shows the limit that was found, in MiB.
    EXPECT_EQ(last.substr(last.find(")[") + 1), "[Fatal] Out of memory!\r") << (enough >> 20) << " MiB runs it";
}

TEST_F(Kolm, ReadyMadePoseThatIsNoNumberIsFatal) {
    const std::string pos =
        write("pos_007.csv", "Id,Camera,Group,P_Lat,P_Lon,P_AbsAlt,P_RltAlt,P_Pitch,P_Roll,P_Yaw,Debug\n"
                             "1,4,9,30,120,100,50,-90,2.5,10,d\n"
                             "2,4,9,30,120,100,50,-90,2.5x,10,d\n");
    const auto r = run({"P", "D", pos});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_NE(log().find("[Fatal] pos file line 3 column 9 (P_Roll): \"2.5x\" is not a number!\r\n"), std::string::npos)
        << log();
}

// Output that cannot be written ends the program with a failure status and a
// fatal line in log.txt; the console stays silent.
TEST_F(Kolm, UnwritableOutputIsFatal) {
    writeOffsets("P1,5,D1,0,0,0,0,0,0\n");
    const std::string pos = write("pos_1.csv", std::string(kPosHeader) + "1,1,1,30,120,100,50,0,0,0,d,n\n");
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string redirect;
        std::string fatal;
    };
    // /dev/full makes every write fail with ENOSPC, and this text includes that error's message.
    const std::string full = "Cannot write the output to standard output (No space left on device)!";
    const std::vector<Case> cases = {
        {"file mode, full disk", {"P1", "D1", pos}, ">/dev/full", full},
        {"kv mode, full disk", {"P1", "D1", "Camera=3,Lat=30,Lon=120", "-m", "kv"}, ">/dev/full", full},
        {"help, full disk", {"--help"}, ">/dev/full", full},
        {"kv mode, closed output", {"P1", "D1", "Camera=3,Lat=30,Lon=120", "-m", "kv"}, ">&-",
         "Cannot write the output to standard output ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir_ / "log.txt");
        // sh replaces itself with the program through exec, where $0 is the program path and $@
        // its arguments. The redirect applies to the program's stdout.
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + c.redirect, (dir_ / "kolm").string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = testsupport::runProcess(argv, "", 60, dir_.string());
        EXPECT_NE(r.exitCode, 0);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        const auto lines = splitLines(log());
        ASSERT_FALSE(lines.empty());
        const std::string& last = lines.back();
        // Compares only "[Fatal] " (8 characters) plus the expected text, so the closed-output
        // case matches whatever follows "(".
        EXPECT_EQ(last.substr(last.find(")[") + 1, 8 + c.fatal.size()), "[Fatal] " + c.fatal) << last;
    }
}

TEST_F(Kolm, LogLinesGoToLogTxtOnly) {
    writeOffsets("P1,5,D1,0,0,0,0,0,0\n");
    const std::string pos = write("pos_3.csv", std::string(kPosHeader) + "1,3,1,30,120,100,50,0,0,0,d,n\n");
    // One successful and one failing run. Both append to the same log.txt.
    ASSERT_EQ(run({"P1", "D1", pos}).err, "");
    ASSERT_EQ(run({"P1", "D1", "/no/such/file.csv"}).err, "");
    const std::string text = log();
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");

    // Each line is a timestamp in parentheses, a level in brackets and a message ending in "\r".
    const std::regex line(R"(^\(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \)\[(Debug|Info|Warning|Critical|Fatal)\] .*\r$)");
    std::vector<std::string> messages;
    for (const auto& l : splitLines(text)) {
        EXPECT_TRUE(std::regex_match(l, line)) << l;
        messages.push_back(l.substr(l.find(")[") + 1));
    }
    // Counts messages with the "\r" left by splitting CRLF lines.
    const auto count = [&messages](const std::string& m) { return std::count(messages.begin(), messages.end(), m + "\r"); };
    // appended across the two runs
    EXPECT_EQ(count("[Info] ========Start KOLM==========="), 2);
    EXPECT_EQ(count("[Debug] input mode is: file"), 2);
    // These lines come only from the run that read the file. idx_debug is 10 because Debug is the
    // 11th column, and rowCount 2 counts the header and one data row.
    EXPECT_EQ(count("[Debug] idx_Id:0"), 1);
    EXPECT_EQ(count("[Debug] idx_debug:10"), 1);
    EXPECT_EQ(count("[Debug] idx_gimbal_pitch:-1"), 1);
    EXPECT_EQ(count("[Debug] strData.rowCount: 2"), 1);
    EXPECT_EQ(count("[Debug] image_count:1"), 1);
    EXPECT_EQ(count("[Info] Start output"), 1);
    EXPECT_EQ(count("[Debug] CheckFile: Error - wrong file path: /no/such/file.csv"), 1);
    EXPECT_EQ(count("[Fatal] Cannot read pos file (/no/such/file.csv)!"), 1);

    // In kv mode each key is logged as "key->value".
    const auto kv = run({"P1", "D1", "Camera=3,Lat=1", "-m", "kv"});
    EXPECT_EQ(kv.err, "");
    EXPECT_NE(log().find("[Debug] Lat->1\r\n"), std::string::npos);
}

// With fewer than three positional arguments, or with --help, the usage text is printed and the
// exit status is 0.
TEST_F(Kolm, HelpWithFewerThanThreeArguments) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"P1", "D1"}, {"--help"}}) {
        const auto r = run(args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_NE(r.out.find("Usage: "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Norra Image Position Calculator"), std::string::npos);
        EXPECT_NE(r.out.find("pos_file/kv"), std::string::npos);
        EXPECT_NE(r.out.find("mode = file/kv; default is file"), std::string::npos);
    }
    const auto v = run({"--version"});
    EXPECT_EQ(v.exitCode, 0);
    EXPECT_EQ(v.out, "kolm 1.4.1\n");
    // An unknown option fails with nothing written to stdout, even when three arguments follow it.
    const auto bad = run({"--no-such-option", "a", "b", "c"});
    EXPECT_NE(bad.exitCode, 0);
    EXPECT_EQ(bad.out, "");
}
