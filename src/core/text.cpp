/*
 * Walks UTF-8 text with two hand-written decoders and leaves case mapping, character properties
 * and validation to ICU. Both decoders take an index by reference and move it forward by at least
 * one byte, which is what ends the loops built on them. They need the index to be inside the text,
 * so callers test it against the size first. The trimming and cutting built on the lenient decoder
 * returns views into the caller's bytes, while the repairing functions build new strings. No state
 * is kept between calls.
 */
#include "core/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

namespace pimu::text {

std::string lower(std::string_view s) {
    bool ascii = true;
    for (unsigned char c : s)
        if (c >= 0x80) {
            // One byte outside ASCII sends the whole text through ICU, because case mapping there
            // can change the length of the text.
            ascii = false;
            break;
        }
    std::string out;
    if (ascii) {
        out.reserve(s.size());
        for (unsigned char c : s)
            out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
        return out;
    }
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    // The root locale keeps the result the same on every machine; under a Turkish locale "I" would
    // become a dotless i.
    u.toLower(icu::Locale::getRoot());
    u.toUTF8String(out);
    return out;
}

bool is_alphanumeric(char32_t c) {
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC))
        return true;
    // Alphabetic does not cover digits, so numbers are recognised by category: "7" is a decimal
    // digit and "½" an other number.
    auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string upper_first(std::string_view word) {
    if (word.empty())
        return {};
    std::size_t i = 0;
    (void)next(word, i);
    // Full upper-casing of the first character: "ß" becomes "SS", as a title would have it.
    std::string head = std::string(word.substr(0, i));
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(head.data(), static_cast<int32_t>(head.size())));
    u.toUpper(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    // Only the head went through ICU, so bad bytes later in the word survive. For "ßa" the index
    // stops at 2, the head becomes "SS" and the result is "SSa".
    out.append(word.substr(i));
    return out;
}

bool valid_utf8(std::string_view s) {
    UErrorCode err = U_ZERO_ERROR;
    int32_t needed = 0;
    // With no destination and capacity 0 ICU only measures. Valid non-empty text therefore ends in
    // the overflow error and empty text in the not-terminated warning, both of which count as
    // success below; ill-formed input gives a different error.
    u_strFromUTF8(nullptr, 0, &needed, s.data(), static_cast<int32_t>(s.size()), &err);
    return err == U_ZERO_ERROR || err == U_BUFFER_OVERFLOW_ERROR || err == U_STRING_NOT_TERMINATED_WARNING;
}

bool is_white_space(char32_t c) {
    if (c < 0x80)
        return c == ' ' || (c >= '\t' && c <= '\r');
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

char32_t next(std::string_view s, std::size_t& i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    // The high bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes. A stray
    // continuation byte such as 0x80 matches nothing and gets 0.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return c < 0x80 ? c : 0xFFFD;
    }
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        // Each continuation byte adds six bits: C3 A9 starts as 3, then (3 << 6) | 0x29 gives
        // 0xE9, "é".
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    i += len;
    return cp;
}

std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t j = begin;
        if (!is_white_space(next(s, j)))
            break;
        begin = j;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the last character.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        std::size_t j = start;
        // The character must also finish exactly at the end. In a space followed by a stray 0x80,
        // the step back lands on the space but decoding stops one byte short, so both bytes are
        // kept.
        if (!is_white_space(next(s, j)) || j != end)
            break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::size_t length(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n)
        (void)next(s, i);
    return n;
}

std::string_view prefix(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < s.size(); ++k)
        (void)next(s, i);
    return s.substr(0, i);
}

namespace {

constexpr char32_t replacement = 0xFFFD;

// Decodes one scalar at `i`; on an ill-formed sequence yields U+FFFD and advances past its
// maximal subpart (the longest prefix that could still have begun a valid sequence).
char32_t next_scalar(std::string_view s, std::size_t& i) {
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
        // The second byte's range is narrowed for four lead bytes: after E0 and F0 lower values
        // would be overlong forms, after ED higher ones would be surrogates, and after F4 they
        // would pass U+10FFFF.
        if (b0 == 0xE0)
            lo = 0xA0;
        if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0)
            lo = 0x90;
        if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        // Lands here for stray continuation bytes, for C0 and C1, which could only start overlong
        // forms, and for F5 and above.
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
            // The offending byte is left unread, since it may start a character of its own: E2 82
            // 41 yields one U+FFFD and then "A".
            i = k;
            return replacement;
        }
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
        // A genuine U+FFFD in the input decodes to the same value as an error. Length alone cannot
        // tell them apart, as a cut-off F0 9F 98 also spans three bytes, so the bytes are compared
        // too.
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

std::size_t scalar_count(std::string_view utf8) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < utf8.size(); ++n)
        next_scalar(utf8, i);
    return n;
}

std::string first_scalars(std::string_view utf8, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; count < n && i < utf8.size(); ++count)
        next_scalar(utf8, i);
    // The cut falls where the decoder stopped, so repairing the piece gives at most n scalars.
    return lossy_utf8(utf8.substr(0, i));
}

std::vector<std::string> split_whitespace(std::string_view utf8) {
    std::vector<std::string> out;
    std::u32string word;
    for (char32_t c : decode(utf8)) {
        if (is_white_space(c)) {
            if (!word.empty())
                out.push_back(encode(word));
            // Leading and repeated blanks find the word empty and add nothing.
            word.clear();
        } else {
            word += c;
        }
    }
    // The last word has no blank after it to push it out.
    if (!word.empty())
        out.push_back(encode(word));
    return out;
}

std::string trim_lossy(std::string_view utf8) {
    // The trimmed view points into the temporary repaired string, so it is copied before that
    // string is destroyed at the end of the statement.
    return std::string(trim(lossy_utf8(utf8)));
}

}  // namespace pimu::text
