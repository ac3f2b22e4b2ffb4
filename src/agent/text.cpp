/*
 * Works on UTF-8 text by stepping through it one character at a time, leaving case mapping and
 * character properties to ICU. The decoder `next` is the base: trimming, counting and cutting call
 * it and so agree on where a character begins and ends, even in malformed input. It advances by at
 * least one byte per call, which is what makes their loops end. Functions that return a view point
 * into the caller's text, which must outlive the result.
 */
#include "agent/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

namespace pimu::agent::text {

std::string lower(std::string_view s) {
    // Pure ASCII text is lower-cased byte by byte without a detour through UTF-16; one byte from
    // 0x80 up sends the whole text to ICU.
    bool ascii = true;
    for (unsigned char c : s)
        if (c >= 0x80) {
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
    // The root locale keeps the result the same on each machine: "I" becomes "i" even where the
    // user's language is Turkish.
    u.toLower(icu::Locale::getRoot());
    u.toUTF8String(out);
    return out;
}

bool is_alphanumeric(char32_t c) {
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC))
        return true;
    // Alphabetic doesn't cover decimal digits or signs such as "½", so numbers are recognised by
    // their category.
    auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string upper_first(std::string_view word) {
    if (word.empty())
        return {};
    // After the call `i` is the byte length of the first character, where the unchanged rest
    // begins.
    std::size_t i = 0;
    (void)next(word, i);
    // Full upper-casing of the first character: "ß" becomes "SS", as a title would have it.
    std::string head = std::string(word.substr(0, i));
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(head.data(), static_cast<int32_t>(head.size())));
    u.toUpper(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    out.append(word.substr(i));
    return out;
}

bool valid_utf8(std::string_view s) {
    UErrorCode err = U_ZERO_ERROR;
    int32_t needed = 0;
    // With no destination, ICU only measures. Well-formed text therefore reports a buffer
    // overflow, or a missing terminator when it is empty, and both count as valid here; malformed
    // bytes give a different error.
    u_strFromUTF8(nullptr, 0, &needed, s.data(), static_cast<int32_t>(s.size()), &err);
    return err == U_ZERO_ERROR || err == U_BUFFER_OVERFLOW_ERROR || err == U_STRING_NOT_TERMINATED_WARNING;
}

bool is_white_space(char32_t c) {
    if (c < 0x80)
        return c == ' ' || (c >= '\t' && c <= '\r');
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

// `i` must be below the size of `s` on entry, because the first byte is read without a check.
char32_t next(std::string_view s, std::size_t& i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    // The lead byte's high bits give the length; 0 marks a byte that cannot begin a character,
    // such as a stray continuation byte.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return c < 0x80 ? c : 0xFFFD;
    }
    // The mask removes the length bits, and each following byte adds six more. For "é" (C3 A9),
    // 0x03 shifted by six with 0x29 added gives 0xE9.
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) {
            // Only the lead byte is skipped, so a good character right after a broken one is still
            // decoded.
            ++i;
            return 0xFFFD;
        }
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
        // Continuation bytes are stepped over to reach the lead byte, so a no-break space (C2 A0)
        // is removed as one character.
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        std::size_t j = start;
        // The decoded character must end exactly at `end`; otherwise the tail is malformed and
        // stays.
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
    // Cuts only between characters, and stops early when the text has fewer than `n`.
    for (std::size_t k = 0; k < n && i < s.size(); ++k)
        (void)next(s, i);
    return s.substr(0, i);
}

}  // namespace pimu::agent::text
