/*
 * Checks how a Markdown answer is turned into plain text to be read aloud, and how text is cut by
 * characters. A table feeds speakable_text() short inputs, one kind of mark at a time, and longer
 * texts then test its limit of 600 characters, after which an ellipsis is added. first_chars() is
 * tested by itself on characters of different byte lengths.
 */
#include <gtest/gtest.h>

#include <string>

#include "voice/speakable.hpp"

namespace pimu::voice {
namespace {

TEST(SpeakableText, KeepsTheWordsAndDropsTheMarks) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    const std::string e_acute = "\xC3\xA9";
    // Each é takes two bytes, so this is 700 characters in 1,400 bytes. A cut that counted bytes
    // would keep only 300 of them.
    std::string many_e;
    for (int i = 0; i < 700; ++i)
        many_e += e_acute;
    std::string six_hundred_e;
    for (int i = 0; i < 600; ++i)
        six_hundred_e += e_acute;
    const Case cases[] = {
        {"only a fenced code block", "```bash\nrm -rf build\n```", ""},
        {"code between words", "Run this:\n```\nmake\n```\nthen wait.", "Run this: then wait."},
        {"an unclosed fence drops the rest", "Look\n```\ncode\nmore", "Look"},
        {"headings, bullets and quotes", "## Plan\n- first step\n* second\n> quoted line",
         "Plan first step second quoted line"},
        {"link and bold", "See **the docs** at [Pimu guide](https://example.test/a?b=1) now.",
         "See the docs at Pimu guide now."},
        {"two links on a line", "[one](a) and [two](b)", "one and two"},
        {"a bracket without a link stays", "Pick [a or b", "Pick [a or b"},
        {"a link without its closing bracket stays", "see [x](unfinished", "see [x](unfinished"},
        {"underscores and backticks go", "call `run_all` with __care__", "call runall with care"},
        {"blank lines and indents", "  one  \n\n\t two", "one two"},
        {"a rule line is dropped", "above\n---\nbelow", "above below"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(speakable_text(c.input), c.expected);
    }
    // The long texts stay out of the table: GCC 12 misreads copies of them out of an aggregate.
    const std::string ellipsis = "\xE2\x80\xA6";
    EXPECT_EQ(speakable_text(std::string(700, 'a')), std::string(600, 'a') + ellipsis) << "700 cut to 600";
    EXPECT_EQ(speakable_text(std::string(600, 'b')), std::string(600, 'b')) << "600 stay whole";
    EXPECT_EQ(speakable_text(many_e), six_hundred_e + ellipsis) << "characters, not bytes";
}

TEST(SpeakableText, FirstCharsNeverSplitsACharacter) {
    // The characters take 1, 2, 3 and 4 bytes, then 1 again, so asking for four must return 1 + 2
    // + 3 + 4 = 10 bytes.
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
    const char* expected[] = {"", "a", "a\xC3\xA9", "a\xC3\xA9\xE2\x82\xAC", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"};
    for (std::size_t n = 0; n < std::size(expected); ++n)
        EXPECT_EQ(first_chars(text, n), expected[n]) << n;
    // Asking for more than the five characters there are returns the whole text.
    EXPECT_EQ(first_chars(text, 9), text);
}

}  // namespace
}  // namespace pimu::voice
