// The file search over a real tree in a temporary HOME: case ignored, 15 per folder with Desktop's
// first, hidden entries and links to folders left alone, and the cap on entries looked at.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/tools_files.hpp"
#include "support/temp_home.hpp"

namespace pimu::agent::mac {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return out;
}

TEST(AgentFindFiles, WalksTheThreeFoldersWithinTheirLimits) {
    test::TempHome home;
    const fs::path& h = home.path();
    for (int i = 0; i < 20; ++i)
        test::write_text(h / "Documents" / "deep" / ("Budget-" + std::to_string(i) + ".xlsx"), "x");
    test::write_text(h / "Desktop" / "BUDGET plan.txt", "x");
    test::write_text(h / "Desktop" / ".budget-hidden", "x");
    test::write_text(h / "Desktop" / ".cache" / "budget.tmp", "x");
    test::write_text(h / "Downloads" / "Budget ünïcode.pdf", "x");
    test::write_text(h / "Pictures" / "budget.png", "x");  // not one of the three folders
    fs::create_directory_symlink(h / "Pictures", h / "Downloads" / "pictures-link");

    ToolResult r = find_files("  budget ");
    ASSERT_FALSE(r.error);
    auto found = lines(r.text);
    ASSERT_EQ(found.size(), 1u + 15u + 1u) << r.text;
    EXPECT_EQ(found.front(), (h / "Desktop" / "BUDGET plan.txt").string());
    EXPECT_EQ(found.back(), (h / "Downloads" / "Budget ünïcode.pdf").string());
    for (std::size_t i = 1; i <= 15; ++i)
        EXPECT_TRUE(found[i].starts_with((h / "Documents" / "deep" / "Budget-").string())) << found[i];

    EXPECT_EQ(find_files("ÜNÏCODE"), ToolResult::ok((h / "Downloads" / "Budget ünïcode.pdf").string()));
    EXPECT_EQ(find_files("nothing like it"),
              ToolResult::ok("No file named like “nothing like it” in Desktop, Documents or Downloads."));
    EXPECT_EQ(find_files(" \t"), ToolResult::fail("Find what?"));

    // A walk that may look at only a few entries answers what it found so far.
    EXPECT_LE(find_in_folder(h / "Documents", "budget", {.per_folder = 15, .visits_per_folder = 5}).size(), 5u);
}

}  // namespace
}  // namespace pimu::agent::mac
