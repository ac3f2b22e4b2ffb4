/*
 * Shrinks RGB images by area averaging and codes them as JPEG in memory. fit_within first works
 * out, per axis, which source pixels each target pixel covers and with what weight; then, one
 * target row at a time, it adds up the weighted source rows and divides by the weight total.
 * encode_jpeg takes libjpeg through its calls in the order they need. Both expect rows of width *
 * 3 bytes without padding.
 */
#include "agent/screen_jpeg.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace pimu::agent {

namespace {

// Each target column's span of source columns, in fixed point: the start and end of the
// span, times 256.
struct Span {
    // Both ends are inclusive. Shrinking 5 columns to 2 gives pixels 0 to 2 weighted 256, 256,
    // 128, then pixels 2 to 4 weighted 128, 256, 256: the middle one is shared in halves.
    int first, last;      // source pixels touched
    int first_w, last_w;  // weights of the partly covered first and last pixels (of 256)
};

std::vector<Span> spans(int from, int to) {
    std::vector<Span> out(static_cast<std::size_t>(to));
    for (int i = 0; i < to; ++i) {
        // Widened first, since the product can pass 32 bits on large images. One span's b is the
        // next one's a, so no source pixel is lost or counted twice.
        long long a = static_cast<long long>(i) * from * 256 / to;
        long long b = static_cast<long long>(i + 1) * from * 256 / to;
        Span s;
        s.first = static_cast<int>(a / 256);
        // b is exclusive: for 5 to 2 the last span ends at 1280, and 1280 / 256 would name pixel
        // 5, past the row.
        s.last = static_cast<int>((b - 1) / 256);
        s.first_w = 256 - static_cast<int>(a % 256);
        s.last_w = static_cast<int>(b - static_cast<long long>(s.last) * 256);
        if (s.first == s.last)
            s.first_w = s.last_w = static_cast<int>(b - a);
        out[static_cast<std::size_t>(i)] = s;
    }
    return out;
}

int weight(const Span& s, int at) {
    if (at == s.first)
        return s.first_w;
    if (at == s.last)
        return s.last_w;
    return 256;
}

}  // namespace

platform::Image fit_within(const platform::Image& image, int max_side) {
    int longer = std::max(image.width, image.height);
    if (longer <= max_side || image.width <= 0 || image.height <= 0)
        return image;
    platform::Image out;
    out.width = std::max(1, static_cast<int>(static_cast<long long>(image.width) * max_side / longer));
    out.height = std::max(1, static_cast<int>(static_cast<long long>(image.height) * max_side / longer));
    auto xs = spans(image.width, out.width);
    auto ys = spans(image.height, out.height);

    // Columns first into a row of sums, then rows: each source pixel is read once per target row.
    out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
    // A full pixel adds up to 255 * 256 * 256, so 258 of them would already overflow 32 bits.
    std::vector<std::uint64_t> acc(static_cast<std::size_t>(out.width) * 3);
    for (int ty = 0; ty < out.height; ++ty) {
        const Span& sy = ys[static_cast<std::size_t>(ty)];
        std::fill(acc.begin(), acc.end(), 0);
        std::uint64_t total_y = 0;
        for (int y = sy.first; y <= sy.last; ++y) {
            int wy = weight(sy, y);
            total_y += static_cast<std::uint64_t>(wy);
            const std::uint8_t* row = image.rgb.data() + static_cast<std::size_t>(y) * image.width * 3;
            for (int tx = 0; tx < out.width; ++tx) {
                const Span& sx = xs[static_cast<std::size_t>(tx)];
                std::uint64_t r = 0, g = 0, b = 0;
                for (int x = sx.first; x <= sx.last; ++x) {
                    auto wx = static_cast<std::uint64_t>(weight(sx, x));
                    const std::uint8_t* p = row + static_cast<std::size_t>(x) * 3;
                    r += p[0] * wx;
                    g += p[1] * wx;
                    b += p[2] * wx;
                }
                std::uint64_t* a = acc.data() + static_cast<std::size_t>(tx) * 3;
                a[0] += r * wy;
                a[1] += g * wy;
                a[2] += b * wy;
            }
        }
        for (int tx = 0; tx < out.width; ++tx) {
            const Span& sx = xs[static_cast<std::size_t>(tx)];
            std::uint64_t total_x = 0;
            for (int x = sx.first; x <= sx.last; ++x)
                total_x += static_cast<std::uint64_t>(weight(sx, x));
            std::uint64_t total = total_x * total_y;
            const std::uint64_t* a = acc.data() + static_cast<std::size_t>(tx) * 3;
            std::uint8_t* p = out.rgb.data() + (static_cast<std::size_t>(ty) * out.width + tx) * 3;
            // Adding total / 2 rounds to nearest: values 10 and 20 weighted 256 and 128 average
            // 13.33 and are stored as 13. A flat colour comes out unchanged.
            for (int c = 0; c < 3; ++c)
                p[c] = static_cast<std::uint8_t>((a[c] + total / 2) / total);
        }
    }
    return out;
}

std::string encode_jpeg(const platform::Image& image, int quality) {
    if (image.width <= 0 || image.height <= 0)
        return {};
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    // The only failures here are out-of-memory ones, which libjpeg reports by ending the process.
    jpeg_create_compress(&cinfo);
    // Given a null buffer, libjpeg allocates the output and grows it as needed; buffer and size
    // are final only after jpeg_finish_compress.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = static_cast<JDIMENSION>(image.width);
    cinfo.image_height = static_cast<JDIMENSION>(image.height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so it is set before; they also reset the quantisation
    // tables, so the quality comes after.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, std::clamp(quality, 1, 100), TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        auto* row =
            const_cast<JSAMPLE*>(image.rgb.data() + static_cast<std::size_t>(cinfo.next_scanline) * image.width * 3);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    std::string out(reinterpret_cast<char*>(buffer), size);
    jpeg_destroy_compress(&cinfo);
    // jpeg_destroy_compress leaves this buffer to the caller; it is freed only once copied.
    std::free(buffer);
    return out;
}

}  // namespace pimu::agent
