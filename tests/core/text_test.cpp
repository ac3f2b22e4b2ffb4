/*
 * Pins down how the text helpers treat white space, letter case and ill-formed UTF-8. Most tests
 * walk a table whose rows hold an input and the result expected from each related function, so
 * that differences between similar helpers stand side by side. The row's name or input is added to
 * the failure message.
 */
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/text.hpp"

namespace text = pimu::text;
using namespace std::string_literals;

namespace {

// The three trims differ in what counts as white space and in what they do with bad bytes; each
// row is a text on which at least two of them part ways.
TEST(Text, TheTrimsDifferAsTheirCallersNeed) {
    struct Case {
        std::string name;
        std::string input;
        std::string unicode;   // trim
        std::string lossy;     // trim_lossy
        std::string c_blanks;  // trim_ascii
    };
    // Literals are split after \xFF because a hex escape takes in every hex digit that follows, so
    // a "b" right behind it would become part of the escape.
    const std::vector<Case> cases = {
        {"ASCII blanks", " \t\n\v\f\rword\r\n", "word", "word", "word"},
        {"no-break space", "\u00A0word\u00A0", "word", "word", "\u00A0word\u00A0"},
        {"ideographic space and line separator", "\u3000word\u2028", "word", "word", "\u3000word\u2028"},
        {"next line (U+0085)", "\u0085word", "word", "word", "\u0085word"},
        {"zero-width space is not white space", "\u200Bword", "\u200Bword", "\u200Bword", "\u200Bword"},
        {"a bad byte inside",
         " a\xFF"s
         "b ",
         "a\xFF"s
         "b",
         "a\uFFFDb",
         "a\xFF"s
         "b"},
        {"a cut sequence at the end", " a\xE2\x82", "a\xE2\x82", "a\uFFFD", "a\xE2\x82"},
        {"only blanks", " \u00A0 ", "", "", "\u00A0"},
        {"empty", "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text::trim(c.input), c.unicode);
        // Only this trim repairs the text: the cut sequence E2 82 comes out as one U+FFFD, while
        // the other two pass its bytes through.
        EXPECT_EQ(text::trim_lossy(c.input), c.lossy);
        EXPECT_EQ(text::trim_ascii(c.input), c.c_blanks);
    }
}

TEST(Text, TrimAsciiTakesTheCallersBlanks) {
    // The given set replaces the default one. Form feed and vertical tab are not in it, so they
    // stay and shield the spaces next to them.
    EXPECT_EQ(text::trim_ascii("\f word \v", " \t\r\n"), "\f word \v");
    EXPECT_EQ(text::trim_ascii("\r\n value\t\r\n", " \t\r\n"), "value");
    EXPECT_EQ(text::trim_ascii("  ", " "), "");
}

TEST(Text, ValidUtf8RejectsEveryIllFormedSequence) {
    struct Case {
        std::string name;
        std::string bytes;
        bool valid;
    };
    // The `s` suffix keeps the NUL and what follows it. The ill-formed rows would decode to
    // forbidden values if only the bits were joined: C0 AF to 2F, a slash that needs one byte; ED
    // A0 80 to the surrogate D800; F4 90 80 80 to 110000, one past the last scalar value.
    const std::vector<Case> cases = {
        {"ASCII with a NUL", "a\0b"s, true},           {"two, three and four bytes", "\u00E9\u20AC\U0001F600", true},
        {"the last scalar value", "\U0010FFFF", true}, {"a lone continuation byte", "\x80", false},
        {"an overlong slash", "\xC0\xAF", false},      {"an overlong three-byte form", "\xE0\x80\xAF", false},
        {"a surrogate", "\xED\xA0\x80", false},        {"past U+10FFFF", "\xF4\x90\x80\x80", false},
        {"a cut sequence", "\xE2\x82", false},         {"a byte that never starts one", "\xFF", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text::valid_utf8(c.bytes), c.valid);
        // Repair must leave valid text untouched and must change anything ill-formed.
        EXPECT_EQ(text::lossy_utf8(c.bytes) == c.bytes, c.valid);
    }
}

// lossy_utf8 and decode replace each maximal ill-formed subpart once; next, length and prefix
// replace each bad byte. Both read valid text alike.
TEST(Text, TheTwoDecodersCountBadBytesDifferently) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string lossy;
        std::size_t scalars;  // scalar_count
        std::size_t length;   // length
    };
    // In the path row, FF and the cut E2 82 count as one each for `scalar_count`: 2 + 1 + 1 + 2 +
    // 1 = 7. `length` takes the cut sequence as two, giving 8. The surrogate row goes the other
    // way: three replacements in the lossy text, but a length of 1.
    const std::vector<Case> cases = {
        {"valid", "a\u00E9\U0001F600", "a\u00E9\U0001F600", 3, 3},
        {"a cut three-byte sequence", "\xE2\x82x", "\uFFFDx", 2, 3},
        {"a surrogate", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD", 3, 1},
        {"two bad bytes", "\xFF\xFE", "\uFFFD\uFFFD", 2, 2},
        {"a path with a bad byte and a cut sequence", "/a\xff\xe2\x82/b\xc3\xa9", "/a\uFFFD\uFFFD/b\u00e9", 7, 8},
        {"a kept replacement character", "\uFFFD", "\uFFFD", 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text::lossy_utf8(c.bytes), c.lossy);
        EXPECT_EQ(text::scalar_count(c.bytes), c.scalars);
        EXPECT_EQ(text::length(c.bytes), c.length);
        // Ties `decode` to the same replacement rule as `lossy_utf8`.
        EXPECT_EQ(text::encode(text::decode(c.bytes)), c.lossy);
    }
    // The limit counts characters, not bytes: the two kept here take three bytes.
    EXPECT_EQ(text::prefix("\u00E9t\u00E9", 2), "\u00E9t");
    // The cut sequence is one scalar here, so the limit of 1 is used up before the "x".
    EXPECT_EQ(text::first_scalars("\xE2\x82x", 1), "\uFFFD");
}

TEST(Text, LowerIsFullUnicodeAndAsciiLowerTouchesAsciiOnly) {
    struct Case {
        std::string input;
        std::string lower;
        std::string ascii;
    };
    // Lowering can lengthen a text: U+0130 becomes "i" plus a combining dot. The ASCII variant
    // leaves non-ASCII letters as they are.
    const std::vector<Case> cases = {
        {"MiXeD 42", "mixed 42", "mixed 42"},
        {"\u00C9T\u00C9", "\u00E9t\u00E9", "\u00C9t\u00C9"},
        {"\u0130", "i\u0307", "\u0130"},  // the root locale, not Turkish
        {"\u03A3\u039F\u03A6", "\u03C3\u03BF\u03C6", "\u03A3\u039F\u03A6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(text::lower(c.input), c.lower);
        EXPECT_EQ(text::ascii_lower(c.input), c.ascii);
    }
    EXPECT_TRUE(text::equals_ascii_ignore_case("Content-Length", "content-length"));
    // Differs only in the case of a non-ASCII letter, which this comparison does not fold.
    EXPECT_FALSE(text::equals_ascii_ignore_case("\u00C9", "\u00E9"));
}

TEST(Text, SplitWhitespaceAndUpperFirst) {
    // Unicode spaces separate words too, and blanks at either end produce no empty items.
    EXPECT_EQ(text::split_whitespace(" one\u00A0two\u3000 three "), (std::vector<std::string>{"one", "two", "three"}));
    // The capital form of U+00DF is two letters, so the result can have more characters than the
    // input; the later one stays as it is.
    EXPECT_EQ(text::upper_first("\u00DFtra\u00DFe"), "SStra\u00DFe");
    EXPECT_EQ(text::upper_first(""), "");
}

}  // namespace
