/*
 * Turns the two folder macros into strings, each built once at first use.
 */
#include "support/tree_paths.hpp"

namespace pimu::test {

const std::string& source_dir() {
    static const std::string dir = PIMU_SOURCE_DIR;
    return dir;
}

const std::string& binary_dir() {
    static const std::string dir = PIMU_BINARY_DIR;
    return dir;
}

}  // namespace pimu::test
