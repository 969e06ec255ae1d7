// One bad GPS fix on the small survey (RTK accuracies in the records):
// frame 5's position raised, moved north or east, or off the earth. The
// front end locates every frame as it does without the fault.
#include "block_flight.h"
#include "pose_errors.h"

#include "fw/map.h"
#include "sfm/front_end.h"
#include "survey/survey_plan.h"
#include "survey/survey_writer.h"
#include "testsupport/captured_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using sfm_test::angleOf;
using sfm_test::rotationOf;
using sfm_test::vec;

// Suite state lives in static pointers made once in SetUpTestSuite and deleted in
// TearDownTestSuite. Every fault is compared against the same clean file-dataset run rather than a
// fresh one.
class GpsFaults : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The directory has to exist before the records are written and before run, which writes
        // its own record files into it.
        dir = new testsupport::TempDir("sfm-gps-faults");
        survey::SurveyPlan plan;
        ASSERT_TRUE(survey::SurveyPlan::byName("small", plan));
        std::string file, error;
        ASSERT_TRUE(survey::writeSurvey(plan, dir->path(), survey::SurveyOptions(), file, error)) << error;
        std::ifstream in(file);
        records = new json(json::parse(in));
        // The clean run comes last because run needs both dir and the parsed records. It holds the
        // frames located from the unaltered records.
        clean = new std::vector<std::shared_ptr<fw::MapFrame>>(run(*records, false));
    }
    static void TearDownTestSuite() {
        delete clean;
        delete records;
        delete dir;
    }

    // Each call writes its list to a fresh file: the static counter gives records0.json,
    // records1.json and so on, so no run overwrites another's input. For live false the
    // configuration reads
    // {"live":false,"specific":{"globalsfm.intrinsic_refinement":"ADJUST_ALL"}}.
    static std::vector<std::shared_ptr<fw::MapFrame>> run(const json& list, bool live) {
        static int n = 0;
        const std::string file = dir->file("records" + std::to_string(n++) + ".json");
        std::ofstream(file) << list.dump();
        const std::string config = std::string(R"({"live":)") + (live ? "true" : "false") +
                                   R"(,"specific":{"globalsfm.intrinsic_refinement":"ADJUST_ALL"}})";
        return sfm_test::locatedFrames(file, config);
    }

    static testsupport::TempDir* dir;
    static json* records;
    static std::vector<std::shared_ptr<fw::MapFrame>>* clean;
};
testsupport::TempDir* GpsFaults::dir = nullptr;
json* GpsFaults::records = nullptr;
std::vector<std::shared_ptr<fw::MapFrame>>* GpsFaults::clean = nullptr;

// A fault edits frame 5's "gps" object in place. Only faults with outOfRange set expect one
// WARNING that names the frame's uri; the others expect nothing in the log.
struct Fault {
    const char* name;
    std::function<void(json&)> apply;
    bool outOfRange;
};

TEST_F(GpsFaults, FrameFiveLocatedAsWithoutTheFault) {
    // Frames are paired with the clean run by position i, so both runs must hand on one frame per
    // record in the same order.
    ASSERT_EQ(clean->size(), records->size());
    const std::vector<Fault> faults = {
        {"altitude +30 m", [](json& g) { g["altitude"] = g["altitude"].get<double>() + 30.0; }, false},
        {"latitude +0.01 degree", [](json& g) { g["latitude"] = g["latitude"].get<double>() + 0.01; }, false},
        {"longitude +0.01 degree", [](json& g) { g["longitude"] = g["longitude"].get<double>() + 0.01; }, false},
        {"latitude 91", [](json& g) { g["latitude"] = 91.0; }, true},
        {"altitude 1e9", [](json& g) { g["altitude"] = 1e9; }, true},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        // The list is copied from the clean records, so each fault is applied alone and no fault
        // carries over to the next.
        json list = *records;
        fault.apply(list[5]["gps"]);
        testsupport::CapturedLog log;
        const auto frames = run(list, false);
        ASSERT_EQ(frames.size(), clean->size());
        if (fault.outOfRange) {
            EXPECT_EQ(log.count(list[5]["uri"].get<std::string>(), fw::kWarning), 1u);
        }
        // shift is the largest position difference over all frames, in metres. turn is the largest
        // angle of the relative rotation between the two runs' attitudes, in degrees.
        double shift = 0.0, turn = 0.0;
        for (size_t i = 0; i < frames.size(); ++i) {
            const fw::SE3 a = frames[i]->getPose(), b = (*clean)[i]->getPose();
            shift = std::max(shift, cv::norm(vec(a.translation) - vec(b.translation)));
            turn = std::max(turn, angleOf(rotationOf(a).t() * rotationOf(b)));
        }
        // Element 2 of the parameter vector is taken as the focal length. The test allows 0.2 %,
        // so a clean 1000 px permits 998 to 1002 px.
        const double f = frames[0]->getCamera(0)->parameterVector()[2];
        const double f0 = (*clean)[0]->getCamera(0)->parameterVector()[2];
        std::cout << fault.name << ": poses within " << shift << " m and " << turn << " degrees of the run without it, focal "
                  << f << " px (" << f0 << " px without)" << std::endl;
        EXPECT_LT(shift, 0.1);
        EXPECT_LT(turn, 0.1);
        EXPECT_NEAR(f, f0, 0.002 * f0);
    }
}

// Live: the scale fit and the window's adjustment take the bad fix the same way.
TEST_F(GpsFaults, LiveFrameFiveRaisedLocatedAsWithoutTheFault) {
    // The suite's clean run is a file run, so a live reference is made here and compared only with
    // the live faulted run.
    const auto reference = run(*records, true);
    json list = *records;
    list[5]["gps"]["altitude"] = list[5]["gps"]["altitude"].get<double>() + 30.0;
    const auto frames = run(list, true);
    ASSERT_EQ(frames.size(), reference.size());
    double shift = 0.0;
    for (size_t i = 0; i < frames.size(); ++i)
        shift = std::max(shift, cv::norm(vec(frames[i]->getPose().translation) - vec(reference[i]->getPose().translation)));
    std::cout << "live, altitude +30 m: poses within " << shift << " m of the run without it" << std::endl;
    EXPECT_LT(shift, 0.1);
}

}  // namespace
