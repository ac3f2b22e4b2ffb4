// Small stand-ins for the speech model files the download tests serve, and their checksum as
// coreutils computes it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "core/procs.hpp"

namespace pimu::test {

// `size` bytes of a pattern that `seed` varies.
inline std::string model_bytes(std::size_t size, char seed) {
    std::string out(size, '\0');
    for (std::size_t k = 0; k < size; ++k)
        out[k] = static_cast<char>(seed + (k * 31) % 97);
    return out;
}

inline std::string sha256sum(const std::filesystem::path& file) {
    auto r = procs::run_with_timeout({"sha256sum", {file.string()}, {}, {}}, std::chrono::seconds(30), 4096);
    return std::get<procs::Finished>(r).out.substr(0, 64);
}

}  // namespace pimu::test
