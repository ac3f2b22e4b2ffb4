/*
 * Finds fixtures in the source tree, compares text with them or rewrites them on request, and
 * replaces a temporary data folder's path with a fixed one so that the text is the same on each
 * run.
 */
#include "support/golden.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"
#include "support/tree_paths.hpp"

namespace fs = std::filesystem;

namespace pimu::test {

fs::path fixture_path(const fs::path& relative) {
    return fs::path(pimu::test::source_dir()) / "tests" / "fixtures" / relative;
}

std::string read_fixture(const fs::path& relative) {
    const fs::path path = fixture_path(relative);
    EXPECT_TRUE(fs::exists(path)) << "missing fixture " << path;
    return read_text(path);
}

void expect_golden(const fs::path& relative, const std::string& actual) {
    const fs::path path = fixture_path(relative);
    // A value starting with '1' rewrites the file and skips the comparison, so the test cannot
    // fail on a difference.
    if (const char* update = std::getenv("PIMU_UPDATE_GOLDEN"); update && *update == '1') {
        write_text(path, actual);
        return;
    }
    ASSERT_TRUE(fs::exists(path)) << "missing golden file " << path << " (PIMU_UPDATE_GOLDEN=1 writes it)";
    EXPECT_EQ(read_text(path), actual) << "differs from " << path;
}

void use_golden_data_home(const TempHome& home) {
    ::setenv("XDG_DATA_HOME", (home.path() / "golden home/it's").c_str(), 1);
}

std::string as_golden(const TempHome& home, std::string text) {
    const std::string prefix = (home.path() / "golden home").string();
    // "<home>/golden home/it's" becomes "/opt/golden home/it's". The loop ends because the
    // replacement does not contain the prefix.
    for (std::size_t at; (at = text.find(prefix)) != std::string::npos;)
        text.replace(at, prefix.size(), golden_folder);
    return text;
}

}  // namespace pimu::test
