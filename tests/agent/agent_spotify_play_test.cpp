// spotify_play over accessibility trees built in memory: the words and their score, the row search
// with its fallback to the results column, the Play button, the search address of hostile
// queries, and the tool's answers (a hit, a double click, no rows, no access, no Spotify, resume).
#include <gtest/gtest.h>

#include "agent/spotify_play.hpp"
#include "support/ax_tree.hpp"

namespace pimu::agent::ax {
namespace {

using platform::Rect;
using test::Hands;
using test::Node;
using test::node;

// An empty title leaves the attribute out altogether, so the row counts as untitled. The default
// frame starts at x 300, to the right of the side bar positions used in the fallback test.
std::shared_ptr<Node> row(std::string title, std::vector<std::shared_ptr<platform::AxElement>> kids = {},
                          Rect frame = {300, 100, 600, 40}) {
    auto r = title.empty() ? node("AXRow") : node("AXRow", {{"AXTitle", title}});
    r->kids = std::move(kids);
    r->frame_ = frame;
    return r;
}

std::shared_ptr<Node> label(std::string text) {
    return node("AXStaticText", {{"AXTitle", std::move(text)}});
}

// The label is put in the description and not the title; the button test also covers one that has
// only a title.
std::shared_ptr<Node> play_button(std::string description) {
    return node("AXButton", {{"AXDescription", std::move(description)}});
}

// Stands in for the desktop's accessibility service. It hands out the Spotify tree only when the
// asked process ids include 4242, so a test can play a Spotify that isn't running, or isn't
// readable, just by changing the ids.
struct Spotify : platform::Accessibility {
    bool trusted_ = true;
    std::shared_ptr<Node> app = node("AXApplication", {{"AXTitle", "Spotify"}});
    // The id lists passed to application(), in call order, including those that found nothing.
    std::vector<std::vector<std::int64_t>> asked;
    bool trusted() override { return trusted_; }
    std::optional<platform::FrontApplication> front_application() override { return std::nullopt; }
    std::shared_ptr<platform::AxElement> focused_element() override { return nullptr; }
    std::optional<std::string> selected_text() override { return std::nullopt; }
    std::shared_ptr<platform::AxElement> application(const std::vector<std::int64_t>& pids) override {
        asked.push_back(pids);
        return std::find(pids.begin(), pids.end(), 4242) != pids.end() ? app : nullptr;
    }
};

TEST(SpotifyPlay, WordsAreRunsOfLettersAndDigits) {
    struct Case {
        std::string text;
        std::vector<std::string> words;
    };
    // Case is kept, and anything that is not a letter or digit splits words, so "Zoë's" gives
    // "Zoë" and "s". Letters outside ASCII count as letters, and a text of punctuation alone gives
    // no words.
    for (const auto& c : std::vector<Case>{{"Rainy Jazz", {"Rainy", "Jazz"}},
                                           {"  lo-fi  beats!!", {"lo", "fi", "beats"}},
                                           {"Zoë's 2nd café", {"Zoë", "s", "2nd", "café"}},
                                           {"東京 ラブ", {"東京", "ラブ"}},
                                           {"— … ·", {}},
                                           {"", {}}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(words(c.text), c.words);
    }
}

TEST(SpotifyPlay, WordScoreAllowsTyposOnlyInLongerWords) {
    struct Case {
        std::string a, b;
        double score;
    };
    // The score is the number of matching words over the larger of the two word counts. "Symphony
    // No. 5" against "symfony" has one match among three words: turning "ph" into "f" takes one
    // replacement and one deletion, a distance of 2, which words this long may have. A side
    // without words scores 0.
    for (const auto& c : std::vector<Case>{{"Symphony No. 5", "symfony", 1.0 / 3},  // 7 and 8 characters, distance 2
                                           {"cut", "cat", 0},      // fewer than 4 characters: exact only
                                           {"jazz", "jaz", 0},     // 3 characters decide
                                           {"jazz", "jazy", 1},    // 4 characters, distance 1
                                           {"music", "mosik", 0},  // 5 characters, distance 2
                                           {"RAINY JAZZ", "rainy jazz", 1},
                                           {"rainy jazz cafe", "jazz", 1.0 / 3},  // over the larger word count
                                           {"jazz", "rainy jazz", 0.5},
                                           {"ÉTÉ", "été", 1},  // full Unicode lower-casing
                                           {"", "jazz", 0},
                                           {"jazz", "!!", 0}}) {
        SCOPED_TRACE(c.a + " / " + c.b);
        // A third has no exact binary form, so the scores are compared within a small tolerance.
        EXPECT_NEAR(word_match_score(c.a, c.b), c.score, 1e-9);
    }
}

TEST(SpotifyPlay, RowsScoreByTheQueryWordsTheirTextHolds) {
    auto app = node("AXApplication");
    auto both = row("Rainy Jazz Cafe", {label("Rainy Day Jazz"), play_button("Play Rainy Day Jazz")});
    auto one = row("Rainy Mood", {label("Rainy")});
    auto none = row("Techno", {label("Techno"), row("", {label("inner jazz")})});
    auto group = node("AXGroup");
    group->kids = {one, none};
    app->kids = {group, both};
    std::vector<Candidate> found;
    int visits = 0;
    find_matching_rows(*app, 0, visits, "rainy jazz", found);
    ASSERT_EQ(found.size(), 3u);
    // Walk order: the rainy row, the techno row (its text holds the jazz of the row inside it),
    // then the best one.
    EXPECT_EQ(found[0].title, "Rainy Mood");
    // The score is the share of query words found in the row's text, plus a tenth of the title's
    // own word score. "Rainy Mood" holds one of the two query words (0.5), and its title matches
    // one of two words (0.1 * 0.5), which gives 0.55.
    EXPECT_FLOAT_EQ(found[0].score, 0.5F + 0.1F * 0.5F);
    EXPECT_EQ(found[1].title, "Techno");
    // The jazz comes from the inner row's label and the title matches nothing, so only the 0.5
    // remains.
    EXPECT_FLOAT_EQ(found[1].score, 0.5F);
    EXPECT_EQ(found[2].title, "Rainy Jazz Cafe");
    // Both query words are in the text (1.0) and two of the three title words match, which gives
    // about 1.067. The title part is at most 0.1, so here it only ranks rows that hold the same
    // share of the query.
    EXPECT_FLOAT_EQ(found[2].score, 1.0F + 0.1F * (2.0F / 3.0F));
    // A scoring row is not searched further.
    auto inside = row("Jazz inside", {label("jazz")});
    // This inner row would score by itself, but it sits inside a row that already does, so the
    // count must stay at 3.
    both->kids.push_back(row("", {inside}));
    found.clear();
    visits = 0;
    find_matching_rows(*app, 0, visits, "rainy jazz", found);
    EXPECT_EQ(found.size(), 3u);
    // A row whose text (8 levels of it) holds none of the words is searched further.
    auto outer = row("Outer");
    auto at = outer;
    // Nine groups put the inner row below the levels whose text is gathered for "Outer". That row
    // therefore scores nothing, and the walk has to go on down to "Deep".
    for (int i = 0; i < 9; ++i) {
        auto next = node("AXGroup");
        at->kids = {next};
        at = next;
    }
    at->kids = {row("Deep", {label("jazz")})};
    found.clear();
    visits = 0;
    find_matching_rows(*outer, 0, visits, "jazz", found);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].title, "Deep");
}

TEST(SpotifyPlay, WalksStopAtTheirDepthAndVisitLimits) {
    // A row 82 levels down is out of reach; 80 is within it.
    auto chain = [](int levels) {
        auto top = node("AXGroup");
        auto at = top;
        for (int i = 0; i < levels; ++i) {
            auto next = node("AXGroup");
            at->kids = {next};
            at = next;
        }
        at->kids = {row("Deep jazz", {label("jazz")})};
        return top;
    };
    // With 80 groups below the top, the row is 81 levels down and still found; one more group puts
    // it at 82, and it is missed.
    for (auto [levels, reached] : std::vector<std::pair<int, bool>>{{80, true}, {81, false}}) {
        std::vector<Candidate> found;
        int visits = 0;
        find_matching_rows(*chain(levels), 0, visits, "jazz", found);
        EXPECT_EQ(found.size(), reached ? 1u : 0u) << levels;
    }
    std::vector<Candidate> found;
    // The caller owns the visit count and it is passed by reference, so one limit covers the whole
    // walk. Starting past that limit finds nothing, although the row is only two levels down.
    int visits = kRowWalkVisits + 1;
    find_matching_rows(*chain(1), 0, visits, "jazz", found);
    EXPECT_TRUE(found.empty());
}

TEST(SpotifyPlay, PlayButtonsAreButtonsLabelledPlay) {
    struct Case {
        std::shared_ptr<Node> child;
        bool found;
    };
    auto named = node("AXButton", {{"AXTitle", "Play Rainy Jazz"}});  // a web page's aria-label
    // The label is matched with its case, from its start, and may go on after "Play". The role
    // matters too: static text that says "Play" is not a button.
    for (const auto& c : std::vector<Case>{{play_button("Play"), true},
                                           {play_button("Play Rainy Jazz by Tavi"), true},
                                           {named, true},
                                           {play_button("play"), false},
                                           {play_button("Pla"), false},
                                           {play_button("Pause"), false},
                                           {node("AXStaticText", {{"AXDescription", "Play"}}), false}}) {
        auto r = row("x", {c.child});
        auto button = find_play_button(*r, 0);
        EXPECT_EQ(button != nullptr, c.found) << c.child->role_;
        if (c.found) {
            // The pointers are compared because the caller presses this very element.
            EXPECT_EQ(button.get(), c.child.get());
        }
    }
    // Depth 12 below the row is the deepest searched.
    for (auto [levels, found] : std::vector<std::pair<int, bool>>{{12, true}, {13, false}}) {
        auto r = row("x");
        auto at = r;
        // The button hangs below the last group, so 12 groups between it and the row are still
        // searched and 13 are not.
        for (int i = 0; i < levels; ++i) {
            auto next = node("AXGroup");
            at->kids = {next};
            at = next;
        }
        at->kids = {play_button("Play")};
        EXPECT_EQ(find_play_button(*r, 0) != nullptr, found) << levels;
    }
}

TEST(SpotifyPlay, TheSearchAddressKeepsEveryQueryInsideIt) {
    struct Case {
        std::string query, address;
    };
    // Everything but plain characters such as letters, digits and "-" is percent-encoded byte by
    // byte in UTF-8, so é becomes %C3%A9. Encoding ":" keeps "spotify:track:1" a search instead of
    // the address of a track, and the fixed prefix keeps "--help" from standing first, where it
    // could be read as an option.
    for (const auto& c : std::vector<Case>{{"rainy jazz", "spotify:search:rainy%20jazz"},
                                           {"--help", "spotify:search:--help"},
                                           {"x y&z", "spotify:search:x%20y%26z"},
                                           {"\"a\" 'b'", "spotify:search:%22a%22%20%27b%27"},
                                           {"a+b/c?d#e", "spotify:search:a%2Bb%2Fc%3Fd%23e"},
                                           {"spotify:track:1", "spotify:search:spotify%3Atrack%3A1"},
                                           {"café", "spotify:search:caf%C3%A9"},
                                           {"a\nb", "spotify:search:a%0Ab"}}) {
        EXPECT_EQ(search_address(c.query), c.address) << c.query;
    }
}

TEST(SpotifyPlay, ProcessIdsAreDecimalLines) {
    EXPECT_EQ(process_ids("4242\n4250\n"), (std::vector<std::int64_t>{4242, 4250}));
    // Spaces around a number are allowed, and a last line without a newline counts. Lines that are
    // not wholly a number are dropped, as are zero and negative ones. 99999999999 would fit in 64
    // bits, so the upper bound is tighter than the type.
    EXPECT_EQ(process_ids(" 17 \nx\n-3\n0\n99999999999\n12a\n\n5"), (std::vector<std::int64_t>{17, 5}));
    EXPECT_TRUE(process_ids("").empty());
}

// Holds the fake service, the recorded input and the opened addresses for one test. desktop()
// builds a SpotifyDesktop whose functions and pointers lead back into this fixture, so it must not
// outlive it.
struct SpotifyTool : ::testing::Test {
    Spotify spotify;
    Hands hands;
    std::vector<std::string> opened;
    int lookups = 0;
    // Read afresh at each lookup, so a test may change it after desktop() was called. Only 4242
    // leads to the fake tree; 4200 is a process without one.
    std::vector<std::int64_t> running = {4200, 4242};
    SpotifyDesktop desktop() {
        SpotifyDesktop d;
        d.installed = [] { return true; };
        d.open = [this](const std::string& a) { opened.push_back(a); };
        d.processes = [this] {
            ++lookups;
            return running;
        };
        d.access = &spotify;
        d.input = &hands;
        return d;
    }
    ToolResult play(std::string_view query) { return spotify_play(desktop(), query, quick); }
    // Without waits, the 20 attempts of a failing search run at once instead of slowing the tests.
    SpotifyTiming quick{.first_wait = {}, .attempt_wait = {}, .attempts = 20};
};

TEST_F(SpotifyTool, PressesTheBestRowsPlayButton) {
    auto weak = play_button("Play Rainy Mood");
    auto best = play_button("Play Rainy Day Jazz");
    spotify.app->kids = {row("Rainy Mood", {label("Rainy"), weak}),
                         row("Rainy Day Jazz", {label("Rainy Day Jazz"), best}),
                         row("Rainy Day Jazz again", {label("Rainy Day Jazz"), play_button("Play it")})};
    // The first row scores 0.55. The other two hold both query words, and their titles decide: two
    // of three words match in "Rainy Day Jazz" (about 1.067) and two of four in "Rainy Day Jazz
    // again" (1.05).
    EXPECT_EQ(play("rainy jazz"), ToolResult::ok("Playing “Rainy Day Jazz” on Spotify."));
    EXPECT_EQ(opened, std::vector<std::string>{"spotify:search:rainy%20jazz"});
    EXPECT_EQ(best->presses, 1);
    EXPECT_EQ(weak->presses, 0);
    // A button that accepts the press needs no mouse input.
    EXPECT_TRUE(hands.log.empty());
    // All running process ids go into one request, because the caller can't tell which of them has
    // the window.
    EXPECT_EQ(spotify.asked.front(), running);
}

TEST_F(SpotifyTool, DoubleClicksARowWhoseButtonCannotBePressed) {
    auto refusing = play_button("Play");
    // The button is found but turns the press down, which leads to the mouse instead.
    refusing->pressed = platform::Pressed::refused;
    spotify.app->kids = {row("Blue Train", {label("Blue Train"), refusing}, Rect{400, 200, 500, 40})};
    EXPECT_EQ(play("blue train"), ToolResult::ok("Playing “Blue Train” on Spotify."));
    // 0.3 of the width in, half the height down.
    EXPECT_EQ(hands.log, (std::vector<std::string>{"click 550,220", "click 550,220"}));
}

TEST_F(SpotifyTool, FallsBackToTheFirstTitledRowInTheResultsColumn) {
    // No row holds "zzqx", so position and title decide. The titled rows at x 10 and 100 are too
    // far left, and the one at x 500 has no title, which leaves the row at x 140.
    auto side = row("Home", {}, Rect{10, 100, 200, 30});
    auto near = row("Your Library", {}, Rect{100, 140, 200, 30});
    auto result = row("Some Song", {play_button("Play Some Song")}, Rect{140, 300, 600, 40});
    spotify.app->kids = {side, row("", {}, Rect{500, 10, 10, 10}), near, result};
    EXPECT_EQ(play("zzqx"), ToolResult::ok("Playing “Some Song” on Spotify."));
}

TEST_F(SpotifyTool, AnswersGuidanceWhenNothingCanBePlayed) {
    struct Case {
        std::string name;
        std::function<void(SpotifyTool&)> set_up;
        std::string answer;
        int lookups;
    };
    // The answer shows the query as typed, while the opened address holds its encoded form.
    const std::string nothing = "Opened Spotify on “x y&z”, but couldn't find a song to play.";
    // 20 lookups mean that every attempt was used before giving up.
    for (const auto& c : std::vector<Case>{
             {"no rows", [](SpotifyTool&) {}, nothing, 20},
             {"only side bar rows",
              [](SpotifyTool& t) {
                  // The row has a title but starts at x 10, so the fallback must not take it for a
                  // result.
                  t.spotify.app->kids = {row("Home", {}, Rect{10, 0, 9, 9})};
              },
              nothing, 20},
             {"never starts", [](SpotifyTool& t) { t.running.clear(); }, nothing, 20},
             // Spotify runs, but its processes are not on the accessibility bus: what to do instead.
             {"running but not readable", [](SpotifyTool& t) { t.running = {17}; },
              "Opened Spotify on “x y&z”, but Spotify doesn't show its window to Pimu yet: it was started before "
              "the desktop's accessibility support was on. Quit Spotify, open it again and ask once more; until "
              "then, press Play in Spotify yourself.",
              20},
             {"no access",
              [](SpotifyTool& t) {
                  // The tree holds a row that would match, which shows that missing access alone
                  // stops the search. Trying again would not help, so a single lookup is expected.
                  t.spotify.trusted_ = false;
                  t.spotify.app->kids = {row("x", {label("x y z"), play_button("Play")})};
              },
              "Opened Spotify on “x y&z”. To press Play for you, Pimu needs the desktop's accessibility service "
              "(AT-SPI), which isn't running.",
              1}}) {
        SCOPED_TRACE(c.name);
        // One fixture serves all the cases, so what an earlier case changed is put back first.
        // set_up runs after this and changes only what its case needs.
        spotify.app->kids.clear();
        spotify.trusted_ = true;
        running = {4200, 4242};
        lookups = 0;
        opened.clear();
        hands.log.clear();
        c.set_up(*this);
        EXPECT_EQ(play("x y&z"), ToolResult::ok(c.answer));
        EXPECT_EQ(lookups, c.lookups);
        EXPECT_EQ(opened, std::vector<std::string>{"spotify:search:x%20y%26z"});
        // Without a row to play there must be no click anywhere.
        EXPECT_TRUE(hands.log.empty());
    }
}

TEST_F(SpotifyTool, WithoutSpotifyNothingIsOpenedOrAwaited) {
    auto d = desktop();
    // This is asked before anything else, so a missing Spotify costs neither an opened address nor
    // a lookup.
    d.installed = [] { return false; };
    EXPECT_EQ(spotify_play(d, "jazz"), ToolResult::ok("Opened Spotify on “jazz”, but couldn't find a song to play."));
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(lookups, 0);
}

TEST_F(SpotifyTool, AnEmptyQueryResumes) {
    auto d = desktop();
    int resumed = 0;
    // An empty query goes to this function instead of a search, and its error text becomes the
    // tool's failure as it stands.
    d.resume = [&]() -> std::expected<void, std::string> {
        ++resumed;
        return {};
    };
    EXPECT_EQ(spotify_play(d, ""), ToolResult::ok("Spotify is playing."));
    d.resume = []() -> std::expected<void, std::string> { return std::unexpected(std::string("no player")); };
    EXPECT_EQ(spotify_play(d, ""), ToolResult::fail("no player"));
    // Without a resume function there is nothing to call, so the tool answers with a failure of
    // its own.
    d.resume = nullptr;
    EXPECT_EQ(spotify_play(d, ""), ToolResult::fail("Spotify isn't running."));
    // Only the first of the three functions counts its calls, so 1 means that a resume is asked
    // for once and not repeated.
    EXPECT_EQ(resumed, 1);
    EXPECT_TRUE(opened.empty());
}

}  // namespace
}  // namespace pimu::agent::ax
