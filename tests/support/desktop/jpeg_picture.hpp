// A screen picture as the agent's see_screen hands it to the model (Base64 JPEG), decoded for a
// test to read its pixels.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace pimu::test {

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;  // row by row from the top, three bytes a pixel

    // How many pixels of the rectangle differ from the colour by more than `slack` in a channel.
    [[nodiscard]] int differing(int x, int y, int w, int h, std::uint32_t rgb_colour, int slack = 8) const;
};

// Decodes Base64 JPEG text; the error says which step failed.
[[nodiscard]] std::expected<Picture, std::string> decode_base64_jpeg(std::string_view text);

}  // namespace pimu::test
