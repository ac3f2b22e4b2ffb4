#include "voice/phrases.hpp"

#include <optional>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace pimu::voice::listen {
namespace {

struct TextCase {
    std::string_view input, expected;
};

TEST(Normalize, DropsBracketsAndCollapsesSpace) {
    const TextCase cases[] = {
        {"[BLANK_AUDIO]", ""},
        {"(music) hello (laughs)", "hello"},
        {"  open\t\n safari  ", "open safari"},
        {"a) b", "a) b"},          // a closing bracket at depth 0 stays
        {"x [a (b] c) y", "x y"},  // both kinds count together
        {"keep ] this", "keep ] this"},
        {"(unclosed rest of text", ""},
        {"non\u00a0breaking", "non breaking"},  // Unicode white space
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(normalize(c.input), c.expected);
    }
}

TEST(Simplify, LowerCasesFullyAndKeepsLettersAndDigits) {
    const TextCase cases[] = {
        {"Don't stop!", "don t stop"},
        {"  Hé, ÇA va?  ", "hé ça va"},
        {"ΣΟΦΟΣ", "σοφος"},  // the root locale's lower-casing; no final-sigma rule applies word by word
        // Full lower-casing: "İ" becomes "i" and a combining dot above, which is no letter.
        {"İstanbul", "i stanbul"},
        {"ẞ straße", "ß straße"},
        {"Version 2.0 — ½ done", "version 2 0 ½ done"},
        {"東京タワー", "東京タワー"},  // the prolonged sound mark is a modifier letter
        {"", ""},
        {"...", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(simplify(c.input), c.expected);
    }
}

TEST(EditDistance, CountsCharactersNotBytes) {
    struct Case {
        std::string_view a, b;
        std::size_t expected;
    };
    const Case cases[] = {
        {"", "", 0},           {"pimu", "", 4},       {"", "pimu", 4},          {"pimu", "pimu", 0},
        {"pimu", "pima", 1},   {"pimu", "piimu", 1},  {"kitten", "sitting", 3}, {"é", "e", 1},
        {"naïve", "naive", 1}, {"日本", "日本語", 1}, {"abc", "cba", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + "/" + std::string(c.b));
        EXPECT_EQ(edit_distance(c.a, c.b), c.expected);
        EXPECT_EQ(edit_distance(c.b, c.a), c.expected);
    }
}

TEST(NameTables, HoldTheirShape) {
    EXPECT_EQ(names::spellings.front(), names::name);
    std::set<std::string_view> spellings(names::spellings.begin(), names::spellings.end());
    EXPECT_EQ(spellings.size(), 14U);
    for (auto s : names::spellings) {
        SCOPED_TRACE(s);
        EXPECT_EQ(simplify(s), s) << "lower-case letters only";
        EXPECT_NE(std::find(names::initial_letters.begin(), names::initial_letters.end(), s.front()),
                  names::initial_letters.end());
        EXPECT_TRUE(is_assistant_name(s));
    }
    for (auto s : names::short_forms)
        EXPECT_TRUE(spellings.contains(s)) << s;
    std::set<std::string_view> alikes(names::sound_alikes.begin(), names::sound_alikes.end());
    EXPECT_EQ(alikes.size(), 19U);
    for (auto s : names::sound_alikes) {
        SCOPED_TRACE(s);
        EXPECT_FALSE(spellings.contains(s)) << "a sound-alike is no spelling";
        EXPECT_EQ(simplify(s), s);
        // Some start with another letter than the name's first sound.
    }
    EXPECT_TRUE(std::any_of(names::sound_alikes.begin(), names::sound_alikes.end(), [](std::string_view s) {
        return std::find(names::initial_letters.begin(), names::initial_letters.end(), s.front()) ==
               names::initial_letters.end();
    }));
    // A sound-alike is never a whole control phrase, or a request like "hey nemo" would stop speech.
    for (auto s : names::sound_alikes)
        EXPECT_FALSE(control_action(s).has_value()) << s;
}

TEST(IsAssistantName, AcceptsSpellingsAndNearMisses) {
    struct Case {
        std::string_view word;
        bool expected;
    };
    const Case cases[] = {
        {"Pimu", true},    {"PIMU", true},   {"pim", true},      // a 3-letter word only from the table
        {"pem", false},    {"pimo", true},   {"fimu", true},     // one edit, an initial letter
        {"timu", false},   {"pimus", true},  {"pimuss", false},  // two edits
        {"pimmmu", false}, {"peemoo", true}, {"pi mu", true},    // the split name, space removed
        {"", false},       {"mu", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(is_assistant_name(c.word), c.expected);
    }
}

TEST(MatchWake, FindsTheWakeWords) {
    struct Case {
        std::string_view text;
        std::optional<std::string_view> expected;
    };
    const Case cases[] = {
        {"hey pimu open safari", "open safari"},
        {"Hey Pimu, open Safari.", "open safari"},
        {"pimu", ""},
        {"okay so pimu", std::nullopt},  // the word before the name is no greeting
        {"heypimu what time", "what time"},
        {"hipuma play music", "play music"},  // a sound-alike glued to a greeting
        {"one two three four five pimu go", std::nullopt},
        {"hey hey hey hey pimu go", "go"},              // fifth word
        {"hey hey hey hey hey pimu go", std::nullopt},  // sixth word
        {"pima what time", "what time"},                // a short form as the first word
        {"a pima", std::nullopt},                       // a short form after a weak greeting
        {"hey pima stop", "stop"},                      // ... after a strong one
        {"hey puma lights on", "lights on"},            // a sound-alike after a strong greeting
        {"he puma lights", std::nullopt},               // ... but not after a weak one
        {"hey hey hey puma", std::nullopt},             // sound-alikes only among the first three words
        {"hey pimo", ""},                               // one edit away after a strong greeting
        {"a pimo", std::nullopt},
        {"pi mu what's up", "what s up"},  // the name split in two
        {"[BLANK_AUDIO] hey pimu (laughs) stop", "stop"},
        {"what's the weather like tomorrow", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = match_wake(c.text);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << got.value_or("<none>");
        if (got) {
            EXPECT_EQ(*got, *c.expected);
        }
    }
}

TEST(ControlAction, MatchesWholePhrases) {
    struct Case {
        std::string_view text;
        std::optional<ControlAction> expected;
    };
    const Case cases[] = {
        {"Stop.", ControlAction::Stop},
        {"okay stop please", ControlAction::Stop},
        {"Pimu, say that again", ControlAction::Repeat},
        {"Don't listen.", ControlAction::Mute},
        {"stop the music", std::nullopt},
        {"That's enough!", ControlAction::Stop},
        {"We're done.", ControlAction::Close},
        {"Hey Pimu, go to sleep now.", ControlAction::Mute},
        {"never mind", ControlAction::Stop},
        {"What did you say?", ControlAction::Repeat},
        {"pimu", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(control_action(c.text), c.expected);
    }
    EXPECT_EQ(control_word(ControlAction::Stop), "stop");
    EXPECT_EQ(control_word(ControlAction::Close), "close");
    EXPECT_EQ(control_word(ControlAction::Mute), "mute");
    EXPECT_EQ(control_word(ControlAction::Repeat), "repeat");
}

TEST(SecondPass, ShortOrWakeLikeTranscripts) {
    struct Case {
        std::string_view text;
        double seconds;
        bool expected;
    };
    const Case cases[] = {
        {"what is the time", 2.0, true},
        {"what is the time", 3.0, false},
        {"hey there", 3.0, true},           // a greeting first
        {"pemo and then some", 3.0, true},  // a piece of 3-7 bytes with an initial letter
        {"heyyou what now", 3.0, true},     // a greeting glued to something
        {"one two three four five six", 2.0, false},
        {"", 1.0, false},
        {"[BLANK_AUDIO]", 1.0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(needs_second_pass(c.text, c.seconds), c.expected);
    }
}

TEST(LooksLikeWake, ChecksOnlyThreePieces) {
    EXPECT_TRUE(looks_like_wake("yo"));
    EXPECT_TRUE(looks_like_wake("it is pimu"));
    // The third piece is the whole rest: too long to be a name.
    EXPECT_FALSE(looks_like_wake("it is the pimu"));
    EXPECT_FALSE(looks_like_wake("open safari"));
    EXPECT_FALSE(looks_like_wake("heyo"));  // 4 bytes: too short for a glued greeting
    EXPECT_TRUE(looks_like_wake("okaypimu"));
}

TEST(CleanCommand, TakesWhatFollowsTheName) {
    const TextCase cases[] = {
        {"Hey Pimu, open Safari.", "open Safari."},
        {"Pimu... what's the time?", "what's the time?"},
        {"(music) open the door", "open the door"},
        {"  play jazz  ", "play jazz"},
        {"Hey pimu", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(clean_command(c.input), c.expected);
    }
}

TEST(FinishText, CleansTheRequest) {
    const TextCase cases[] = {
        {"Open Safari. Open Safari.", "Open Safari."},
        {"Thank you.", ""},
        {"Subtitles by the Amara org community", ""},
        {"Subtitles by the Amara.org community", "org community"},
        {"set a timer set a timer set a timer for ten", "set a timer for ten"},
        {"no no", "no no"},
        {"play play the the song", "play play the the song"},
        {"open the door, open the door.", "open the door,"},  // compared after simplify
        {"Open Spotify! Thanks for watching!", "Open Spotify!"},
        // A repeated request behind the wake words counts as the same sentence.
        {"Open Safari. Hey Pimu, open Safari.", "Open Safari."},
        {"[BLANK_AUDIO]", ""},
        {"What's up। ठीक है।", "What's up। ठीक है।"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(finish_text(c.input), c.expected);
    }
}

TEST(FinishText, CutsLongRequestsAtAWordBoundary) {
    std::string long_text;
    while (long_text.size() < 300)
        long_text += "word" + std::to_string(long_text.size()) + " ";
    auto out = finish_text(long_text);
    EXPECT_LE(out.size(), 280U);
    EXPECT_TRUE(long_text.starts_with(out + " "));
    // One word of 300 characters has no space to cut at: its first 280 characters.
    std::string one(300, 'x');
    EXPECT_EQ(finish_text(one), std::string(280, 'x'));
    // Characters, not bytes.
    std::string accents;
    for (int k = 0; k < 300; ++k)
        accents += "é";
    auto cut = finish_text(accents);
    EXPECT_EQ(cut.size(), 560U);
}

TEST(SoundsUnfinished, Table) {
    struct Case {
        std::string_view text;
        bool expected;
    };
    const Case cases[] = {
        {"open", true},     {"open safari", false},     {"open the", true},  {"call mom,", true},
        {"", false},        {"tell him that…  ", true}, {"call mom…", true}, {"turn it up", true},
        {"[noise]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(sounds_unfinished(c.text), c.expected);
    }
}

// Whatever bytes the recogniser writes, the functions answer valid text without crashing.
TEST(Phrases, SurviveRandomBytes) {
    std::mt19937 rng(7);
    const std::string_view pieces[] = {"hey",  " ",    "pimu", "(", ")",    "[", "]", "é", "İ",
                                       "\xff", "\xc3", ".",    "।", "stop", "…", ",", "x"};
    for (int round = 0; round < 2000; ++round) {
        std::string t;
        int n = static_cast<int>(rng() % 40);
        for (int k = 0; k < n; ++k)
            t += pieces[rng() % std::size(pieces)];
        (void)match_wake(t);
        (void)control_action(t);
        (void)needs_second_pass(t, 1.0);
        (void)clean_command(t);
        EXPECT_LE(finish_text(t).size(), 4 * request_max_chars);
        (void)sounds_unfinished(t);
    }
}

}  // namespace
}  // namespace pimu::voice::listen
