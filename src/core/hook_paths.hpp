// Where the hook program and the hook socket live, shared by Pimu and pimu-hook so both ends
// always agree. Header-only so pimu-hook needs only data_dir.cpp of the core.
#pragma once

#include <filesystem>

#include "core/data_dir.hpp"

namespace pimu::hook_paths {

// The private folder holding the hook socket.
inline std::filesystem::path run_dir() {
    return data_dir() / "run";
}
inline std::filesystem::path socket_path() {
    return run_dir() / "pimu.sock";
}
// The installed copy of the hook program that the coding agents run.
inline std::filesystem::path bin_dir() {
    return data_dir() / "bin";
}
inline std::filesystem::path hook_path() {
    return bin_dir() / "pimu-hook";
}

}  // namespace pimu::hook_paths
