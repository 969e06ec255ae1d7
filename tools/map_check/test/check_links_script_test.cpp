// scripts/check_links.sh on small pages: besides links that point nowhere,
// it fails on a heading with no text under it before the next heading of
// the same or a higher level, and on a contents list that leaves out a
// heading of its level; with mawk and with gawk where it is installed.
#include "testsupport/files.h"
#include "testsupport/program_paths.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Case {
    std::string what;
    std::string page;
    std::vector<std::string> faults;  // each in the output as "page.md:<fault>"; none when the page passes
};

const std::vector<Case> kCases = {
    {"sections with text, a contents list of every section",
     "# Title\n\nIntro.\n\n- [One](#one)\n- [Two: more](#two-more)\n\n## One\n\nText.\n\n## Two: more\n\n"
     "### Under two\n\n```sh\n# not a heading\n```\n",
     {}},
    {"a heading whose only text is under its own subheading", "# Title\n\n## Parent\n### Child\nText.\n## Next\nText.\n", {}},
    {"an empty section before one of the same level", "# Title\n\n## Empty\n\n## Full\n\nText.\n",
     {":3: heading \"Empty\" has no text under it"}},
    {"an empty section before a higher one", "# Title\n\n## Full\n\nText.\n\n### Empty\n\n## Next\n\nText.\n",
     {":7: heading \"Empty\" has no text under it"}},
    {"an empty section at the end", "# Title\n\nText.\n\n## Last\n\n", {":5: heading \"Last\" has no text under it"}},
    {"a section that holds only a comment", "# Title\n\nText.\n\n## Quiet\n<!-- later -->\n## Next\nText.\n",
     {":5: heading \"Quiet\" has no text under it"}},
    {"a contents list that leaves out a section",
     "# Title\n\n- [One](#one)\n- [Two](#two)\n\n## One\n\nText.\n\n## Two\n\nText.\n\n## Three\n\nText.\n",
     {":3: the contents list leaves out \"Three\" (line 14)"}},
    {"a link to no heading", "# Title\n\nSee [there](#nowhere).\n", {":3: broken link: #nowhere"}},
};

TEST(CheckLinksScript, EmptySectionsAndIncompleteContentsListsFail) {
    std::vector<std::string> awks;
    for (const char* awk : {"mawk", "gawk"})
        if (!testsupport::findOnPath(awk).empty()) awks.push_back(testsupport::findOnPath(awk));
    ASSERT_FALSE(awks.empty()) << "no mawk or gawk on PATH";
    testsupport::TempDir dir("check-links");
    const char* path = std::getenv("PATH");
    for (const std::string& awk : awks) {
        const std::string bin = dir.file("bin-" + fs::path(awk).filename().string());
        fs::create_directories(bin);
        fs::create_symlink(awk, fs::path(bin) / "awk");
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.what + " (" + awk + ")");
            const std::string page = dir.write("page.md", c.page);
            const auto r = testsupport::runProcess({"/usr/bin/env", "PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin"),
                                                    "bash", testsupport::kCheckLinksScriptPath, page});
            EXPECT_EQ(r.exitCode, c.faults.empty() ? 0 : 1) << r.err << r.out;
            for (const std::string& fault : c.faults)
                EXPECT_NE(r.err.find(page + fault), std::string::npos) << fault << " in " << r.err;
            // Only the faults named.
            size_t lines = 0;
            for (const std::string& line : testsupport::splitLines(r.err)) lines += line.rfind(page + ":", 0) == 0;
            EXPECT_EQ(lines, c.faults.size()) << r.err;
        }
    }
}

}  // namespace
