// Byte-exact comparison with a file under tests/fixtures. Run a test with PIMU_UPDATE_GOLDEN=1
// to write the files anew (then review the diff before committing them).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace pimu::test {

class TempHome;

// The golden files show the hook program in this data folder: a space and a quote in its path.
inline constexpr std::string_view golden_folder = "/opt/golden home";

// Points the data folder into the temporary HOME at "<home>/golden home/it's"; the files written
// there are compared with the golden files once that prefix reads as golden_folder.
void use_golden_data_home(const TempHome& home);
[[nodiscard]] std::string as_golden(const TempHome& home, std::string text);

// tests/fixtures/<relative>
[[nodiscard]] std::filesystem::path fixture_path(const std::filesystem::path& relative);
// Reads a fixture whole; fails the test when it is missing.
[[nodiscard]] std::string read_fixture(const std::filesystem::path& relative);
// Compares `actual` with the fixture byte for byte (or rewrites it when asked to).
void expect_golden(const std::filesystem::path& relative, const std::string& actual);

}  // namespace pimu::test
