// Quick intents: every sentence form mapped to its tool, arguments and reply (or to nothing), the
// sub-matchers, the helpers, and the command run through the program's executor.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/executor.hpp"
#include "agent/memory.hpp"
#include "agent/quick.hpp"
#include "chat/chat_tools.hpp"
#include "core/log.hpp"
#include "pages/commands.hpp"
#include "support/agent_env.hpp"
#include "support/temp_home.hpp"

namespace pimu::agent::quick {
namespace {

using namespace std::chrono_literals;

// One sentence and the outcome it must have. The args text is compared with the dumped arguments
// character for character, so spacing and key order count: the create_note rows, for example, need
// title before body.
struct Case {
    std::string said;
    std::string tool;  // empty: no intent
    std::string args;  // compact JSON
    std::string reply;
};

// Runs each sentence through run_intent from raw text to final reply, with a fixed answer to
// whether Spotify is there. A row with an empty tool expects no intent at all, and its args and
// reply are then not looked at.
void check(const std::vector<Case>& cases, bool spotify) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        // Spotify's presence goes in as a callable, so the tables give the same result whatever is
        // installed on the machine running them.
        auto got = run_intent(c.said, [spotify] { return spotify; });
        if (c.tool.empty()) {
            // gtest evaluates the streamed part only when the check fails, which is exactly when
            // got holds a value, so the dereference is valid.
            EXPECT_FALSE(got.has_value()) << got->tool << " " << got->arguments.dump();
            continue;
        }
        // A fatal failure leaves only this helper: the remaining rows of this table are skipped,
        // but the calling test goes on, for instance to its next check call.
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->tool, c.tool);
        EXPECT_EQ(got->arguments.dump(), c.args);
        EXPECT_EQ(got->reply, c.reply);
    }
}

// Shows what the matchers get to see. Apostrophes and hyphens turn into spaces ("what s", "wi
// fi"), a percent sign goes, runs of spaces shrink to one, and accented letters survive. The dot
// inside "github.com" stays while the trailing ones go. Filler may leave nothing, as "please
// please" does. An article in the middle, as in "pause the music", is kept.
TEST(QuickIntent, Normalize) {
    struct Row {
        std::string in, out;
    };
    for (const auto& [in, out] : std::vector<Row>{
             {"Hey pimu, could you pause the music please", "pause the music"},
             {"What's on today?", "what s on today"},
             {"Turn on Wi-Fi.", "turn on wi fi"},
             {"set volume to 50%", "set volume to 50"},
             {"please please", ""},
             {"Open github.com...", "open github.com"},
             {"  Ouvre   Médiathèque  ", "ouvre médiathèque"},
             {"now. open the app.", "open"},
         }) {
        SCOPED_TRACE(in);
        EXPECT_EQ(normalize(in), out);
    }
}

TEST(QuickIntent, Helpers) {
    // The order matters here: "open" is also the start of "opening" and comes first, which is what
    // makes the two strip functions give different results below.
    static constexpr std::array<std::string_view, 2> prefixes = {"open", "opening"};
    // The plain version accepts "open" as the start of "opening" and leaves "ing the the door".
    // The articles stay because they are no longer at the front.
    EXPECT_EQ(strip_first_prefix("opening the the door", prefixes), "ing the the door");
    // After the prefix, every leading "the " is dropped, not just one.
    EXPECT_EQ(strip_first_prefix("open the the door", prefixes), "door");
    EXPECT_EQ(strip_first_prefix("open the", prefixes), "the");  // "the " needs its space
    // A prefix with only spaces behind it counts as no match, so a caller that gets a value has
    // some text to work with.
    EXPECT_EQ(strip_first_prefix("open  ", prefixes), std::nullopt);
    EXPECT_EQ(strip_first_prefix("close it", prefixes), std::nullopt);
    // The word version turns down "open" because a letter follows it, goes on to "opening", and
    // then drops both articles.
    EXPECT_EQ(strip_first_word_prefix("opening the the door", prefixes), "door");
    EXPECT_EQ(strip_first_word_prefix("opener", prefixes), std::nullopt);
    // The double space comes out as one, so the words are joined again and not changed in place.
    EXPECT_EQ(title_case("visual  studio code"), "Visual Studio Code");
    // The first letter takes two bytes in UTF-8, so upper-casing a single byte would not pass
    // this.
    EXPECT_EQ(title_case("éclair"), "Éclair");
}

// Spotify is absent here, so "play despacito" goes to YouTube and "play music" only toggles
// playback. Volume is capped: 150 becomes 100 in both the arguments and the reply. Length matters
// too: the eight-word milk note is taken and the twelve-word one is not, and "open" takes a
// three-word app name but not "a b c d e". A note's title is its first six words, so the bank
// note's title stops at "lost" while the body keeps "card".
TEST(QuickIntent, SentenceTable) {
    check(
        {
            {"Hey pimu, could you pause the music please", "media_control", R"({"action":"play_pause"})", "Done."},
            {"play music", "media_control", R"({"action":"play_pause"})", "Done."},
            {"play", "media_control", R"({"action":"play_pause"})", "Done."},
            {"skip song", "media_control", R"({"action":"next"})", "Next one."},
            {"go back", "media_control", R"({"action":"previous"})", "Previous one."},
            {"mute", "set_volume", R"({"mute":true})", "Muted."},
            {"unmute volume", "set_volume", R"({"mute":false})", "Sound is back on."},
            {"What's on today?", "daily_brief", "{}", ""},
            {"my daily brief", "daily_brief", "{}", ""},
            // "me" is a filler word, so "brief me" arrives as "brief" and goes to the model.
            {"brief me", "", "", ""},
            {"what's on my calendar today", "daily_brief", "{}", ""},
            {"set the volume to 150%", "set_volume", R"({"percent":100})", "Volume at 100%."},
            {"volume 40 percent", "set_volume", R"({"percent":40})", "Volume at 40%."},
            {"volume up", "", "", ""},
            {"play lofi on youtube", "play_on_youtube", R"({"query":"lofi"})", "Playing lofi."},
            {"play despacito", "play_on_youtube", R"({"query":"despacito"})", "Playing despacito."},
            {"play some music on spotify", "spotify_play", R"({"query":""})", "Playing on Spotify."},
            {"search for cats on youtube", "search_web", R"({"query":"cats","site":"youtube"})",
             "Here's YouTube for cats."},
            {"search youtube for cats", "search_web", R"({"query":"cats","site":"youtube"})",
             "Here's YouTube for cats."},
            {"google the weather", "search_web", R"({"query":"weather"})", "Here's what Google has for weather."},
            {"open downloads folder", "open_folder", R"({"folder":"downloads"})", "Opened Downloads."},
            {"open github website", "open_url", R"({"url":"https://github.com"})", "Opened Github."},
            {"open youtube", "open_url", R"({"url":"https://www.youtube.com"})", "Opened Youtube."},
            {"open visual studio code", "open_app", R"({"name":"Visual Studio Code"})", "Opened Visual Studio Code."},
            {"launch the firefox app", "open_app", R"({"name":"Firefox"})", "Opened Firefox."},
            {"open", "", "", ""},
            {"open the", "", "", ""},
            // The open words are whole words, not the start of another one.
            {"running late", "", "", ""},
            {"opening hours of the museum", "", "", ""},
            {"started the tests", "", "", ""},
            {"show menu", "", "", ""},
            {"launcher settings", "", "", ""},
            {"open upwork", "open_app", R"({"name":"Upwork"})", "Opened Upwork."},
            {"open up spotify app", "open_app", R"({"name":"Spotify"})", "Opened Spotify."},
            {"open a b c d e", "", "", ""},
            {"one two three four five six seven eight nine ten", "", "", ""},
            {"take a note that buy milk and eggs on the way home", "", "", ""},
            {"take a note that buy milk and eggs", "create_note",
             R"({"title":"buy milk and eggs","body":"buy milk and eggs"})", "Noted."},
            {"note down call the bank about the lost card", "create_note",
             R"({"title":"call the bank about the lost","body":"call the bank about the lost card"})", "Noted."},
            {"what is the meaning of life", "", "", ""},
        },
        false);
}

// With Spotify there, a play sentence that names no service goes to it, yet "on youtube" still
// wins. Small words such as "of" and "by" drop out of the query, and so does "the song". "play
// music" now starts Spotify with an empty query, where the table without Spotify expects
// play_pause. An eleven-word play sentence is still matched.
TEST(QuickIntent, SpotifyTable) {
    check(
        {
            {"play shape of you by ed sheeran", "spotify_play", R"({"query":"shape you ed sheeran"})",
             "Playing shape you ed sheeran on Spotify."},
            {"play lofi on youtube", "play_on_youtube", R"({"query":"lofi"})", "Playing lofi."},
            {"pimoo play the song believer", "spotify_play", R"({"query":"believer"})", "Playing believer on Spotify."},
            {"play one two three four five six seven eight nine ten", "spotify_play",
             R"({"query":"one two three four five six seven eight nine ten"})",
             "Playing one two three four five six seven eight nine ten on Spotify."},
            {"play music", "spotify_play", R"({"query":""})", "Playing on Spotify."},
        },
        true);
    // Without Spotify installed the name in the sentence is enough.
    check({{"play jazz on spotify", "spotify_play", R"({"query":"jazz"})", "Playing jazz on Spotify."}}, false);
}

// Several wordings lead to one layout or mode, and "centre" is passed on as "center". The on and
// off forms differ only in the argument and the reply, so a change to one should be mirrored in
// the other.
TEST(QuickIntent, SystemTable) {
    check(
        {
            {"turn off wifi", "set_wifi", R"({"on":false})", "Wi-Fi is off."},
            {"turn on wifi", "set_wifi", R"({"on":true})", "Wi-Fi is on."},
            {"enable wi-fi", "", "", ""},
            {"go dark", "set_appearance", R"({"mode":"dark"})", "Dark mode is on."},
            {"switch to light mode", "set_appearance", R"({"mode":"light"})", "Light mode is on."},
            {"lock my mac", "lock_screen", "{}", "Locked."},
            {"brightness up", "set_brightness", R"({"direction":"up","steps":3})", "Brighter."},
            {"dim the screen", "set_brightness", R"({"direction":"down","steps":3})", "Dimmer."},
            {"turn off the display", "sleep_display", "{}", "Display is off."},
            {"what's my battery", "system_status", "{}", ""},
            {"snap left", "window_layout", R"({"layout":"left"})", "Done."},
            {"move this to the right", "window_layout", R"({"layout":"right"})", "Done."},
            {"make it bigger", "window_layout", R"({"layout":"maximize"})", "Done."},
            {"centre window", "window_layout", R"({"layout":"center"})", "Done."},
            {"quit google chrome", "quit_app", R"({"name":"Google Chrome"})", "Quit Google Chrome."},
            {"quit", "", "", ""},
        },
        false);
    // Asked of the system matcher directly, so the refusal is its own and not the effect of
    // another matcher in run_intent. Four words are too many for an app name here, while the two
    // of "google chrome" pass.
    EXPECT_EQ(system_intent("quit a b c d"), std::nullopt);
    EXPECT_EQ(system_intent("quit"), std::nullopt);
}

TEST(QuickIntent, MemoryPhrases) {
    struct Row {
        // Already in normalized form, since memory_fact is called directly: "don't" is written
        // "don t".
        std::string n;
        // The flag true with empty text points at what was just said, which run_intent turns into
        // remember_last. False carries the fact itself, and nullopt means the phrase is no fact.
        std::optional<MemoryFact> want;
    };
    std::vector<Row> rows = {
        {"remember this", MemoryFact{true, ""}},
        {"remember what we just talked about", MemoryFact{true, ""}},
        {"remember that my sister s birthday is in may", MemoryFact{false, "my sister s birthday is in may"}},
        {"remember to buy milk", MemoryFact{false, "to buy milk"}},
        {"call me captain", MemoryFact{false, "Call the user Captain"}},
        {"i like jazz", MemoryFact{false, "The user likes jazz"}},
        {"i like to cook", std::nullopt},
        {"i really like to cook", std::nullopt},
        {"i really like green tea", MemoryFact{false, "The user likes green tea"}},
        {"i love it", MemoryFact{false, "The user loves it"}},
        {"i don t like olives", MemoryFact{false, "The user dislikes olives"}},
        {"my favourite color is blue", MemoryFact{false, "The user's favourite color is blue"}},
        {"my favorite", std::nullopt},
        // Whole words only: these are not facts.
        {"call melissa", std::nullopt},
        {"i liked the movie", std::nullopt},
        {"i loved it", std::nullopt},
        {"remembered the keys", std::nullopt},
        {"remember thatcher", MemoryFact{false, "thatcher"}},
        {"remember", std::nullopt},
        {"call me", std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.n);
        EXPECT_EQ(memory_fact(r.n), r.want);
    }
    // The same phrases from raw text. Normalizing comes first, so the stored fact reads "my sister
    // s birthday is in may", without the apostrophe or the capital.
    check({{"remember this", "remember_last", "{}", "Got it, I'll remember that."},
           {"Remember that my sister's birthday is in May", "remember", R"({"fact":"my sister s birthday is in may"})",
            "Got it, I'll remember that."},
           {"call melissa", "", "", ""}},
          false);
}

// A folder counts only when the sentence sends the picture "to" or "into" it: "screenshot my
// downloads folder" captures the screen with an empty folder. In these rows the reply is empty
// exactly when a folder was found.
TEST(QuickIntent, Screenshots) {
    check(
        {
            {"screenshot this window and save it to desktop", "take_screenshot",
             R"({"area":"window","folder":"desktop"})", ""},
            {"take a screenshot in this window", "take_screenshot", R"({"area":"window","folder":""})",
             "Screenshot saved."},
            {"screenshot my downloads folder", "take_screenshot", R"({"area":"screen","folder":""})",
             "Screenshot saved."},
            {"screenshot an area into my pictures folder", "take_screenshot",
             R"({"area":"selection","folder":"pictures"})", ""},
            {"capture the screen", "take_screenshot", R"({"area":"screen","folder":""})", "Screenshot saved."},
        },
        false);
}

// The command through the table and the program's executor: a memory phrase is remembered, a
// tool that does not exist on this desktop gives way to the model, and Mac control off answers null.
class QuickCommand : public ::testing::Test {
protected:
    QuickCommand() {
        // The program's runner, which answers the memory tools itself.
        env.app.states().manage(std::make_shared<ExecutorSetup>(ExecutorSetup{chat::tool_runner({}), {}}));
        env.shell.set_invoke_handler(commands::invoke_handler(env.app));
    }
    platform::Reply call(const std::string& said) {
        // Building the arguments with the JSON library escapes any quotes in the sentence.
        auto f = env.shell.invoke("island", "agent_quick", nlohmann::json{{"text", said}}.dump());
        // A command that never answers becomes an error reply after 30 seconds, so the test fails
        // on the body where get() would block forever.
        if (f.wait_for(30s) != std::future_status::ready)
            return platform::Reply::error("<no answer>");
        return f.get();
    }
    test::AgentEnv env;
};

TEST_F(QuickCommand, AnswersOrGivesWay) {
    EXPECT_EQ(call("what is the meaning of life").body, "null");
    auto remembered = call("remember that the spare key is under the mat");
    // The body is JSON, so the quotation marks are part of it.
    EXPECT_EQ(remembered.body, "\"Got it, I'll remember that.\"");
    auto stored = memory::load_memory();
    // Fatal, because the next line reads the first element. A count of one also shows that the
    // unmatched sentence before it stored nothing.
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].text, "the spare key is under the mat");
    EXPECT_NE(test::read_text(env.home.data() / "pimu.log").find("agent: quick command in "), std::string::npos);

    // Written between two calls in the same environment: the next command must follow the new
    // setting without a restart.
    test::write_text(env.home.data() / "settings.json", R"({"agentEnabled": false})");
    EXPECT_EQ(call("remember that tea is green").body, "null");
    // The null reply alone would not prove it; the unchanged count shows that the tea fact was not
    // stored.
    EXPECT_EQ(memory::load_memory().size(), 1u);
}

}  // namespace
}  // namespace pimu::agent::quick
