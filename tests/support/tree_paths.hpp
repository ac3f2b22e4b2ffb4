#pragma once
// Where this checkout and its build tree are. Only tree_paths.cpp is compiled with the two folders,
// so every other test compiles the same in any clone and the compiler cache serves it.
#include <string>

namespace pimu::test {

[[nodiscard]] const std::string& source_dir();
[[nodiscard]] const std::string& binary_dir();

}  // namespace pimu::test
