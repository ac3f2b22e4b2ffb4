// The system voice's choice from espeak-ng's listing, and the command lines it runs, with a
// scripted espeak-ng that records its arguments and what it read on standard input.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/procs.hpp"
#include "support/temp_home.hpp"
#include "voice/system_voice.hpp"

namespace fs = std::filesystem;

namespace pimu::voice {
namespace {

// As espeak-ng 1.51 prints it.
constexpr std::string_view k_listing =
    "Pty Language       Age/Gender VoiceName          File                 Other Languages\n"
    " 2  en-gb           --/M      English_(Great_Britain) gmw/en               (en 2)\n"
    " 2  en-us           --/M      English_(America)  gmw/en-US            (en 3)\n"
    " 5  en-gb-x-rp      --/M      English_(Received_Pronunciation) gmw/en-GB-x-rp       (en-gb 4)(en 5)\n"
    " 9  en              --/F      en-german-1        mb/mb-de1-en         \n"
    " 5  en-029          --/M      English_(Caribbean) gmw/en-029           (en 10)\n";

// Entries keep the order of the listing and the heading yields none. Underscores in names become
// blanks, and locales get an underscore and capitals after the language: "en-gb-x-rp" turns into
// "en_GB_X_RP", while "en-029" becomes "en_029".
TEST(SystemVoiceList, ReadsNamesAndLocales) {
    auto voices = parse_voice_list(k_listing);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& v : voices)
        got.emplace_back(v.name, v.locale);
    // "en" alone has no region and is not an "en_" locale.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"English (Great Britain)", "en_GB"},
                       {"English (America)", "en_US"},
                       {"English (Received Pronunciation)", "en_GB_X_RP"},
                       {"English (Caribbean)", "en_029"},
                   }));
    EXPECT_TRUE(parse_voice_list("").empty());
    // Neither a line without the expected columns nor a voice in another language gives an entry.
    EXPECT_TRUE(parse_voice_list("garbage\n 2 fr-fr --/M French gmw/fr\n").empty());
}

// No value means that no voice is named and the speaker's default is used. Plain voices other than
// Rishi and Aman in en_IN lead to that result.
TEST(SystemVoiceList, PrefersTheNamedThenPremiumThenEnhancedVoices) {
    struct Case {
        const char* name;
        std::vector<VoiceEntry> voices;
        std::optional<std::string> chosen;
    };
    // Rishi is returned without its "(Enhanced)" suffix, while Premium and Enhanced picks keep
    // their full names. Quality outranks locale: Ava (Premium) in en_AU beats Isha (Enhanced) in
    // en_IN. Within one quality the locale decides, not the list order, so en_US wins over an
    // earlier en_GB.
    const Case cases[] = {
        {"plain voices only: the default", parse_voice_list(k_listing), std::nullopt},
        {"Rishi in en_IN first",
         {{"Zoe (Premium)", "en_US"}, {"Aman", "en_IN"}, {"Rishi (Enhanced)", "en_IN"}},
         "Rishi"},
        {"Aman when no Rishi", {{"Zoe (Premium)", "en_US"}, {"Aman", "en_IN"}}, "Aman"},
        {"Rishi elsewhere does not count", {{"Rishi", "en_US"}}, std::nullopt},
        {"Premium by locale order", {{"Ava (Premium)", "en_GB"}, {"Zoe (Premium)", "en_US"}}, "Zoe (Premium)"},
        {"Premium before Enhanced", {{"Isha (Enhanced)", "en_IN"}, {"Ava (Premium)", "en_AU"}}, "Ava (Premium)"},
        {"Enhanced when no Premium", {{"Tom", "en_US"}, {"Isha (Enhanced)", "en_GB"}}, "Isha (Enhanced)"},
        {"a name with blanks stays whole", {{"Serena Long (Premium)", "en_GB"}}, "Serena Long (Premium)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(preferred_voice(c.voices), c.chosen);
    }
}

// An espeak-ng stand-in: prints the listing for "--voices=en", records its arguments and standard
// input, and exits with the status in a file.
class ScriptedSpeaker : public ::testing::Test {
protected:
    // The script finds its files next to itself, so listing, status, args and stdin all live in
    // the test's folder. A listing request exits before anything is recorded and so cannot
    // overwrite the arguments of a real run. Other runs replace the previous record, and they
    // finish only when their standard input is closed, because cat reads to the end.
    void SetUp() override {
        program = home.path() / "espeak-ng";
        test::write_text(program,
                         "#!/bin/sh\n"
                         "d=\"$(dirname \"$0\")\"\n"
                         "if [ \"$1\" = --voices=en ]; then cat \"$d/listing\"; exit 0; fi\n"
                         "printf '%s\\n' \"$@\" > \"$d/args\"\n"
                         "cat > \"$d/stdin\"\n"
                         "exit \"$(cat \"$d/status\")\"\n");
        ::chmod(program.c_str(), 0755);
        // Success by default; a test that wants a failing speaker overwrites this file.
        test::write_text(home.path() / "status", "0");
    }
    // The script writes one argument per line, so blanks within an argument survive. Call this
    // only after the process has been waited for, or the file may be missing or incomplete.
    std::vector<std::string> args() const {
        std::vector<std::string> out;
        std::istringstream in(test::read_text(home.path() / "args"));
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

    test::TempHome home;
    fs::path program;
};

// For the first case the render is expected to run with -v Rishi -s 185 -w, the file's path and
// --stdin, in that order. The other two cases have no voice to prefer, so the -v pair is left out.
TEST_F(ScriptedSpeaker, TextGoesOnStandardInputAfterTheOptions) {
    struct Case {
        const char* name;
        std::string listing;
        std::vector<std::string> voice_args;
    };
    const Case cases[] = {
        {"a preferred voice", " 2  en-in  --/M  Rishi  x/rishi\n", {"-v", "Rishi"}},
        {"only plain voices", std::string(k_listing), {}},
        {"no listing", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_text(home.path() / "listing", c.listing);
        // Created after the listing is written, so each case's voice can only see its own listing.
        SystemVoice voice({program.string(), "paplay"});
        const fs::path wav = home.path() / "mac7.wav";
        // A text that looks like options must stay text.
        auto rendering = voice.start_render("-w /etc/passwd --stdout", wav);
        ASSERT_TRUE(rendering);
        // The script has written both records by the time it exits, so waiting here makes them
        // complete before they are read.
        ASSERT_TRUE(rendering->wait().success());
        auto want = c.voice_args;
        for (const char* a : {"-s", "185", "-w"})
            want.push_back(a);
        want.push_back(wav.string());
        want.push_back("--stdin");
        EXPECT_EQ(args(), want);
        EXPECT_EQ(test::read_text(home.path() / "stdin"), "-w /etc/passwd --stdout");

        auto direct = voice.speak_direct("say it directly");
        ASSERT_TRUE(direct);
        EXPECT_TRUE(direct->wait().success());
        // Direct speech uses the same voice and speed but no -w and no path, since there is no
        // file to write. Its run has replaced the records of the render above.
        auto direct_want = c.voice_args;
        for (const char* a : {"-s", "185", "--stdin"})
            direct_want.push_back(a);
        EXPECT_EQ(args(), direct_want);
        EXPECT_EQ(test::read_text(home.path() / "stdin"), "say it directly");
    }
}

// Tells two kinds of failure apart: a program that starts and then fails gives a child whose
// status is not a success, while a program that cannot be started gives no child.
TEST_F(ScriptedSpeaker, FailuresAreReported) {
    test::write_text(home.path() / "listing", "");
    test::write_text(home.path() / "status", "3");
    SystemVoice voice({program.string(), (home.path() / "no-such-player").string()});
    // The script starts and reads its input, then exits with 3, so the failure is visible only
    // after wait().
    auto failing = voice.start_render("hello", home.path() / "out.wav");
    ASSERT_TRUE(failing);
    EXPECT_FALSE(failing->wait().success());
    // The player's path does not exist, so play() reports an error instead of returning a child.
    EXPECT_FALSE(voice.play(home.path() / "out.wav").has_value());
    // With no speaker program to run, not even the listing can be read; both ways of speaking
    // return null.
    SystemVoice missing({(home.path() / "no-such-speaker").string(), "paplay"});
    EXPECT_EQ(missing.start_render("hello", home.path() / "out.wav"), nullptr);
    EXPECT_EQ(missing.speak_direct("hello"), nullptr);
}

}  // namespace
}  // namespace pimu::voice
