// Byte-exact comparison with a file under tests/fixtures. Run a test with PIMU_UPDATE_GOLDEN=1
// to write the files anew (then review the diff before committing them).
#pragma once

#include <filesystem>
#include <string>

namespace pimu::test {

// tests/fixtures/<relative>
[[nodiscard]] std::filesystem::path fixture_path(const std::filesystem::path& relative);
// Reads a fixture whole; fails the test when it is missing.
[[nodiscard]] std::string read_fixture(const std::filesystem::path& relative);
// Compares `actual` with the fixture byte for byte (or rewrites it when asked to).
void expect_golden(const std::filesystem::path& relative, const std::string& actual);

}  // namespace pimu::test
