// The home folder's checks of tiling locations: the home itself and paths
// among the runs set aside are refused in every spelling, paths beside them
// are not.
#include "tarn/home_folder.h"

#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Fixture home with dom/19, one set-aside run under previous_runs, a self link, links from a
// second folder to the home and to previous_runs, and dom/up pointing at "..".
struct Home {
    testsupport::TempDir dir{"zel-home"};
    testsupport::TempDir elsewhere{"zel-home-elsewhere"};
    // Members initialise in declaration order, so home must stay declared after dir, whose path it
    // reads.
    std::string home = dir.path();

    Home() {
        fs::create_directories(dir.file("dom/19"));
        fs::create_directories(dir.file("previous_runs/20240101T000000Z/dom"));
        fs::create_directory_symlink(home, dir.file("self"));
        fs::create_directory_symlink(home, elsewhere.file("home-link"));
        fs::create_directory_symlink(dir.file("previous_runs"), elsewhere.file("runs-link"));
        // The link target ".." is taken relative to dom, so H/dom/up resolves to the home itself
        // and H/dom/up/dom to the allowed H/dom.
        fs::create_directory_symlink("..", dir.file("dom/up"));
    }
};

TEST(TilingLocations, TheHomeAndItsSetAsideRunsAreRefusedInEverySpelling) {
    const Home h;
    const std::string& H = h.home;
    const std::string link = h.elsewhere.file("home-link");
    const std::string E = h.elsewhere.path();
    struct Case {
        std::string location;
        bool refused;
    };
    // The expectations show links are followed before a following ".." applies: E/runs-link/..
    // goes to previous_runs, then up to the home, and is refused. E/new/../runs-link/../dom drops
    // the missing new, enters previous_runs, climbs to the home and ends at the allowed H/dom.
    const std::vector<Case> cases = {
        {H, true},
        {H + "/", true},
        {H + "//", true},
        {H + "/.", true},
        {H + "/dom/..", true},
        {H + "/not-there/..", true},
        {H + "/self", true},
        {link, true},
        {link + "/", true},
        {H + "/previous_runs", true},
        {H + "/previous_runs/", true},
        {H + "/previous_runs/20240101T000000Z/dom", true},
        {H + "/previous_runs/later/dsm", true},
        {H + "/dom/../previous_runs/x", true},
        {link + "/previous_runs/x", true},
        {H + "/self/previous_runs", true},
        // A missing folder is a plain folder: what follows its ".." is resolved again.
        {E + "/new/../home-link", true},
        {E + "/new/../home-link/", true},
        {E + "/new/deeper/../../home-link", true},
        {E + "/new/../runs-link/x", true},
        {E + "/new/../runs-link", true},
        {E + "/runs-link/..", true},
        {H + "/not-there/../previous_runs/x", true},
        {H + "/dom/up", true},
        {E + "/new/../home-link/dom/up/previous_runs", true},
        // Inside the home, beside the runs set aside, or outside it.
        {H + "/dom", false},
        {H + "/dom/19", false},
        {H + "/previous_runs_old", false},
        {H + "/maps/previous_runs", false},
        {link + "/dense", false},
        {H + "2", false},
        {h.elsewhere.path(), false},
        {E + "/new/../dense", false},
        {E + "/new/../runs-link/../dom", false},
        {E + "/home-link/dom/up/dom", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        std::string error;
        // Each location is checked alone against the home; true means accepted.
        EXPECT_EQ(tarn::checkTilingLocations(H, {c.location}, error), !c.refused);
        // The message quotes the location exactly as written, not its resolved form; an accepted
        // location leaves error empty.
        EXPECT_EQ(error, c.refused ? "Invalid tiling location: " + c.location : "");
    }
}

TEST(TilingLocations, TheFirstRefusedLocationIsNamedAsGiven) {
    const Home h;
    std::string error;
    // Only H/./ is named, although H/previous_runs after it is refused too.
    EXPECT_FALSE(tarn::checkTilingLocations(h.home, {h.home + "/dom", h.home + "/./", h.home + "/previous_runs"}, error));
    EXPECT_EQ(error, "Invalid tiling location: " + h.home + "/./");
    // A home given with a trailing separator or through a link is the same home.
    for (const std::string& home : {h.home + "/", h.elsewhere.file("home-link")}) {
        SCOPED_TRACE(home);
        // error is cleared so each home spelling's message is compared alone.
        error.clear();
        EXPECT_FALSE(tarn::checkTilingLocations(home, {h.home}, error));
        EXPECT_EQ(error, "Invalid tiling location: " + h.home);
        EXPECT_TRUE(tarn::checkTilingLocations(home, {h.home + "/dom"}, error));
    }
    error.clear();
    // An empty list is accepted and leaves error untouched.
    EXPECT_TRUE(tarn::checkTilingLocations(h.home, {}, error));
    EXPECT_EQ(error, "");
}

}  // namespace
