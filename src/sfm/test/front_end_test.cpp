// The front end's configuration, and the driver createSfmInstance picks.
#include "front_end_fixture.h"
#include "sfm/batch_front_end.h"
#include "sfm/live_front_end.h"

#include <limits>

using namespace front_end_test;

TEST(FrontEnd, ConfigurationMustBeAnObject) {
    RecordingChain chain;
    EXPECT_FALSE(createSfmInstance("not json", &chain, nullptr, nullptr));
    EXPECT_FALSE(createSfmInstance("[1]", &chain, nullptr, nullptr));
    EXPECT_TRUE(createSfmInstance("{}", &chain, nullptr, nullptr));
}

TEST(FrontEnd, LiveChoosesTheDriver) {
    RecordingChain chain;
    for (const char* config : {"{}", R"({"live":false})", R"({"live":"yes"})"}) {
        SCOPED_TRACE(config);
        auto frontEnd = createSfmInstance(config, &chain, nullptr, nullptr);
        EXPECT_TRUE(std::dynamic_pointer_cast<sfm::BatchFrontEnd>(frontEnd));
    }
    EXPECT_TRUE(std::dynamic_pointer_cast<sfm::LiveFrontEnd>(createSfmInstance(R"({"live":true})", &chain, nullptr, nullptr)));
}

namespace {

// The core's hand-on, for a frame whose pose the test sets.
class HandOnProbe : public sfm::BatchFrontEnd {
public:
    using BatchFrontEnd::BatchFrontEnd;
    std::shared_ptr<fw::MapFrame> handOnWith(const cv::Vec3d& rotation, const cv::Vec3d& centre) {
        if (cameras_.empty()) cameras_.push_back(sfm::BlockCamera::fromParameters({1200, 900, 1000, 1000, 600, 450}, false));
        Frame f;
        f.id = 7;
        f.matched = true;
        f.block.rotation = rotation;
        f.block.centre = centre;
        return handOn(f);
    }
};

}  // namespace

// A frame whose adjusted pose is not a number is not handed on, and says so.
TEST(FrontEnd, NoPoseThatIsNotFiniteIsHandedOn) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Case {
        cv::Vec3d rotation, centre;
        bool handedOn;
    };
    const Case cases[] = {
        {{0, 0, 0}, {1, 2, 100}, true},
        {{0, 0, 0}, {nan, 2, 100}, false},
        {{0, 0, 0}, {1, 2, inf}, false},
        {{nan, 0, 0}, {1, 2, 100}, false},
    };
    RecordingChain chain;
    sfm::FrontEndSettings settings;
    HandOnProbe probe(settings, &chain);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rotation << " " << c.centre);
        testsupport::CapturedLog log;
        const std::shared_ptr<fw::MapFrame> out = probe.handOnWith(c.rotation, c.centre);
        EXPECT_EQ(out != nullptr, c.handedOn);
        EXPECT_EQ(log.count("Frame 7 is not located: its adjusted pose is not finite.", fw::kError), c.handedOn ? 0u : 1u);
    }
}
