/*
 * Turns Base64 text into JPEG bytes and those into a tightly packed RGB picture, then lets a test
 * count the pixels of a rectangle that stray from an expected colour.
 */
#include "support/desktop/jpeg_picture.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace pimu::test {

// Pixels past the right or bottom edge are skipped, not counted as different. With colour 0x102030
// the channels are 16, 32 and 48; at slack 8 a red of 24 still matches and 25 counts, once per
// pixel however many channels stray.
int Picture::differing(int x, int y, int w, int h, std::uint32_t colour, int slack) const {
    int r = (colour >> 16) & 0xff, g = (colour >> 8) & 0xff, b = colour & 0xff, off = 0;
    for (int row = y; row < y + h && row < height; ++row)
        for (int col = x; col < x + w && col < width; ++col) {
            const auto* p = &rgb[(static_cast<std::size_t>(row) * width + col) * 3];
            if (std::abs(p[0] - r) > slack || std::abs(p[1] - g) > slack || std::abs(p[2] - b) > slack)
                ++off;
        }
    return off;
}

std::expected<Picture, std::string> decode_base64_jpeg(std::string_view text) {
    std::string jpeg(text.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(jpeg.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n <= 0)
        return std::unexpected("not Base64");
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    // libjpeg reads from this buffer without copying it, so `jpeg` must live until decompression
    // ends.
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(jpeg.data()), static_cast<unsigned long>(n));
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&cinfo);
        return std::unexpected("not a JPEG");
    }
    // Chosen after the header, which sets a default, and before the start, which fixes three bytes
    // a pixel.
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    Picture out;
    out.width = static_cast<int>(cinfo.output_width);
    out.height = static_cast<int>(cinfo.output_height);
    out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = &out.rgb[static_cast<std::size_t>(cinfo.output_scanline) * out.width * 3];
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return out;
}

}  // namespace pimu::test
