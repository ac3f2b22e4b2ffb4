// What the web build generates into the core (build folder: generated/assets_table.cpp): the
// compressed files and their index, the script hashes, the application configuration text and the
// default window icon. Read through assets.hpp and app_config.hpp, not directly.
#pragma once

#include <cstddef>

namespace pimu::assets::data {

struct Entry {
    const char* path;          // "/index.html", "/assets/bridge-<tag>.js", "/sounds/pop.wav"
    const char* content_type;  // from the file's extension
    std::size_t offset;        // of its Brotli stream within the blob
    std::size_t stored;        // bytes of that stream
    std::size_t size;          // bytes once decoded
};

extern const Entry entries[];
extern const std::size_t entry_count;

const unsigned char* blob();
std::size_t blob_size();

// "'sha256-<base64>'" for each of the nine script modules, sorted by text.
extern const char* const script_hashes[];
extern const std::size_t script_hash_count;

// config/app.json as it was at build time.
extern const char app_config_json[];

// The 32 by 32 icon, RGBA, row by row (4,096 bytes).
extern const unsigned char window_icon_rgba[];
extern const std::size_t window_icon_size;

}  // namespace pimu::assets::data
