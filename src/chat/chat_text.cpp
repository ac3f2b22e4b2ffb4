/*
 * Converts between UTF-8 bytes and Unicode scalar values, and builds counting, cutting, trimming
 * and splitting on that. Everything that decodes goes through next_scalar, which moves forward by
 * at least one byte per call, so the loops end on any input. Broken bytes turn into U+FFFD instead
 * of an error. The two ASCII case helpers work on bytes and leave other letters alone. Nothing
 * here keeps state between calls.
 */
#include "chat/chat_text.hpp"

#include <unicode/uchar.h>

namespace pimu::chat::text {

namespace {

constexpr char32_t replacement = 0xFFFD;

// Decodes one scalar at `i`; on an ill-formed sequence yields U+FFFD and advances past its
// maximal subpart (the longest prefix that could still have begun a valid sequence).
char32_t next_scalar(std::string_view s, std::size_t& i) {
    // The first byte is read without a bounds check, so `i` must be below the size of `s`; each
    // loop in this file tests that first.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F
        // would encode a surrogate.
        if (b0 == 0xE0)
            lo = 0xA0;
        if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        // F0 needs at least 90 to avoid an overlong form, and F4 at most 8F to stay within
        // U+10FFFF.
        if (b0 == 0xF0)
            lo = 0x90;
        if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        ++i;
        return replacement;
    }
    std::size_t k = i + 1;
    for (int n = 1; n < len; ++n, ++k) {
        if (k >= s.size()) {
            i = k;
            return replacement;
        }
        unsigned char b = byte(k);
        unsigned char min = n == 1 ? lo : 0x80, max = n == 1 ? hi : 0xBF;
        if (b < min || b > max) {
            // The offending byte is not consumed, as it may start a character: E2 82 41 gives one
            // U+FFFD and then "A".
            i = k;
            return replacement;
        }
        // For E2 82 AC the value grows from 0x2 to 0x82 to 0x20AC, the euro sign.
        cp = (cp << 6) | (b & 0x3F);
    }
    i = k;
    return cp;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t start = i;
        char32_t c = next_scalar(bytes, i);
        // A U+FFFD already in the text is valid and is copied. The length alone would not tell,
        // since a truncated four-byte sequence can also use up three bytes.
        if (c == replacement && !(i - start == 3 && bytes.substr(start, 3) == "\xEF\xBF\xBD"))
            append_utf8(out, replacement);
        else
            out.append(bytes.substr(start, i - start));
    }
    return out;
}

std::u32string decode(std::string_view utf8) {
    std::u32string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();)
        out += next_scalar(utf8, i);
    return out;
}

std::string encode(std::u32string_view scalars) {
    std::string out;
    out.reserve(scalars.size());
    for (char32_t c : scalars)
        append_utf8(out, c);
    return out;
}

// Counts a broken piece as one, so the result equals the length of decode().
std::size_t scalar_count(std::string_view utf8) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < utf8.size(); ++n)
        next_scalar(utf8, i);
    return n;
}

// The cut falls between scalars, never inside one: one scalar of "€5" is the three bytes of "€".
std::string first_scalars(std::string_view utf8, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; count < n && i < utf8.size(); ++count)
        next_scalar(utf8, i);
    return lossy_utf8(utf8.substr(0, i));
}

bool is_white_space(char32_t c) {
    return u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::string trim(std::string_view utf8) {
    std::u32string s = decode(utf8);
    std::size_t b = 0, e = s.size();
    while (b < e && is_white_space(s[b]))
        ++b;
    while (e > b && is_white_space(s[e - 1]))
        --e;
    return encode(std::u32string_view(s).substr(b, e - b));
}

std::vector<std::string> split_whitespace(std::string_view utf8) {
    std::vector<std::string> out;
    std::u32string word;
    for (char32_t c : decode(utf8)) {
        if (is_white_space(c)) {
            if (!word.empty())
                out.push_back(encode(word));
            word.clear();
        } else {
            word += c;
        }
    }
    // No white space follows the last word, so the loop has not stored it yet.
    if (!word.empty())
        out.push_back(encode(word));
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    // Bytes of multi-byte characters are 0x80 or above and never match A to Z, so UTF-8 stays
    // intact.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool equals_ascii_ignore_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

}  // namespace pimu::chat::text
