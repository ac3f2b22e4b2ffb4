/*
 * Checks how the settings are read, repaired, written, kept aside and announced, working on real
 * files in a temporary home folder. The usual path is to put bytes at settings_path(), call
 * load_settings, and compare the returned record, the log lines and the names in the data folder.
 * Tests that name a kept copy in advance pass a frozen clock, so the time stamp in that name is
 * known. Loading and saving share a list of files that were never loaded, so the order of those
 * calls matters. Cases that need a full disk or a replaced folder run in a forked child or in
 * private mounts, and report back by exit status or text.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "core/shared.hpp"
#include "island/island.hpp"
#include "pages/settings_events.hpp"
#include "platform/headless/shell.hpp"
#include "support/private_mounts.hpp"
#include "support/temp_home.hpp"
#include "support/tree_paths.hpp"

namespace fs = std::filesystem;
using pimu::settings::Json;
using pimu::settings::Settings;
using pimu::test::read_text;
using pimu::test::TempHome;
using pimu::test::write_text;

namespace {

// The log's lines without their time stamps.
std::vector<std::string> log_lines(const TempHome& home) {
    std::vector<std::string> out;
    std::istringstream in(read_text(home.data() / "pimu.log"));
    // The first 20 characters are taken to be the stamp; a line of 20 or fewer is kept whole. A
    // message holding a line break would give two entries here.
    for (std::string line; std::getline(in, line);)
        out.push_back(line.size() > 20 ? line.substr(20) : line);
    return out;
}

// Gives bare names, not paths, and does not descend into folders. The sort is needed because
// directory iteration has no fixed order and the callers compare whole lists. A missing folder
// makes the iterator throw, so callers that may meet one test for it first.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The tag is matched together with the dash after it, so numbered copies such as
// "settings.json.corrupt-20261211-031502-1" are found too. The order comes from entries(), which
// puts a plain name before its numbered ones.
std::vector<std::string> copies(const fs::path& dir, std::string_view tag) {
    std::vector<std::string> out;
    for (auto& name : entries(dir))
        if (name.starts_with("settings.json." + std::string(tag) + "-"))
            out.push_back(name);
    return out;
}

// Freezes the clock of the copies kept aside for one test.
pimu::settings::Clock frozen_clock(pimu::LocalTime t) {
    // The time is captured by value, so each call gives the same moment and two copies made in one
    // test compete for the same name.
    return [t] { return t; };
}

std::string fixture(const char* name) {
    return read_text(fs::path(pimu::test::source_dir()) / "tests/fixtures" / name);
}

// The outer object counts as one level, which is why both loops start at 1: nested(3) gives
// {"deep": [[]]}. It needs at least 2 levels, since nested(1) leaves the key without a value and
// is not JSON.
std::string nested(int levels) {
    std::string s = "{\"deep\": ";
    for (int i = 1; i < levels; ++i)
        s += '[';
    for (int i = 1; i < levels; ++i)
        s += ']';
    return s + "}";
}

}  // namespace

// Pins the pretty form to a golden file from the source tree, so a new key, a changed default or a
// different order must be matched there and in the key count.
TEST(SettingsTest, DefaultsAreWrittenByteForByte) {
    TempHome home;
    const std::string golden = fixture("settings.defaults.json");
    EXPECT_EQ(pimu::settings::write_settings_pretty(pimu::settings::default_settings()), golden);
    EXPECT_EQ(pimu::settings::key_names().size(), 44u);

    ::umask(022);
    // The mask set above makes the resulting mode predictable: 0666 without the bits of 022 is
    // 0644. It belongs to the whole process and is not put back after the test.
    ASSERT_TRUE(pimu::settings::save_settings_file(pimu::settings::default_settings()));
    EXPECT_EQ(read_text(pimu::settings::settings_path()), golden);
    struct stat st {};
    ASSERT_EQ(::stat(pimu::settings::settings_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);  // 0666 before the file-creation mask
    EXPECT_EQ(pimu::settings::load_settings(), pimu::settings::default_settings());

    std::string compact;
    pimu::settings::write_settings_compact(pimu::settings::default_settings(), compact);
    // Json keeps keys in the order of the text, so this compares the order of the keys as well as
    // their values, with only the white space gone.
    EXPECT_EQ(compact, Json::parse(golden).dump());
}

// Two kinds of damage are told apart. Text that is not a JSON object gives the defaults and is
// copied aside whole, while an object with unusable values loses just those keys, with one log
// line for each. Empty and blank files count as no file: no copy and no log line.
TEST(SettingsTest, LoadRepairsKeyByKey) {
    struct Case {
        const char* name;
        std::string file;                       // "<missing>" for no file
        std::function<void(Settings&)> expect;  // applied to the defaults
        // Compared only when corrupt_copy is false; otherwise the one expected line is built from
        // the name of the copy that was found.
        std::vector<std::string> log;
        bool corrupt_copy = false;
    };
    auto same = [](Settings&) {};
    const std::string bad_key = " is not usable — its default is used instead";
    // The two nesting cases fix the limit: 128 levels still load, and 129 make the whole file
    // unusable. "deep" is an unknown key, so the accepted case changes no setting and logs
    // nothing.
    const std::vector<Case> cases = {
        {"missing", "<missing>", same, {}},
        {"empty", "", same, {}},
        {"blanks", " \t\n\f\r ", same, {}},
        {"byte-order mark only", "\xEF\xBB\xBF", same, {}},
        {"byte-order mark and object", "\xEF\xBB\xBF{\"keepOpen\": true}", [](Settings& s) { s.keepOpen = true; }, {}},
        {"array", "[1, 2]", same, {}, true},
        {"string", "\"settings\"", same, {}, true},
        {"null", "null", same, {}, true},
        {"truncated", "{\"soundEnabled\": tr", same, {}, true},
        {"trailing bytes", "{} {}", same, {}, true},
        {"comment", "// mine\n{}", same, {}, true},
        {"129 levels", nested(129), same, {}, true},
        {"128 levels", nested(128), same, {}},
        {"wrong type beside a good key",
         R"({"soundVolume": "loud", "voiceEnabled": true})",
         [](Settings& s) { s.voiceEnabled = true; },
         {"settings.json: soundVolume" + bad_key}},
        {"integer for a number", R"({"soundVolume": 1})", [](Settings& s) { s.soundVolume = 1.0; }, {}},
        {"no range check", R"({"soundVolume": 7})", [](Settings& s) { s.soundVolume = 7; }, {}},
        {"null text", R"({"language": null})", same, {"settings.json: language" + bad_key}},
        {"integer for a bool", R"({"soundEnabled": 1})", same, {"settings.json: soundEnabled" + bad_key}},
        {"list with a number",
         R"({"activeIntegrations": ["a", 1]})",
         same,
         {"settings.json: activeIntegrations" + bad_key}},
        {"null pet record", R"({"desktopPudlet": null})", same, {"settings.json: desktopPudlet" + bad_key}},
        {"spot without space",
         R"({"desktopPudlet": {"onDesktop": true, "spot": {"x": 1, "y": 2}}})",
         same,
         {"settings.json: desktopPudlet" + bad_key}},
        {"full spot",
         R"({"desktopPudlet": {"onDesktop": true, "spot": {"x": 1.5, "y": 2, "space": "layer"}}})",
         [](Settings& s) {
             s.desktopPudlet = {true, pimu::settings::DesktopSpot{1.5, 2, "layer"}};
         },
         {}},
        {"binding without enabled",
         R"({"shortcuts": {"openChat": {"keys": "Ctrl+Alt+Space"}}})",
         [](Settings& s) {
             // A binding that leaves out "enabled" is read as enabled.
             s.shortcuts["openChat"] = {"Ctrl+Alt+Space", true};
         },
         {}},
        {"unknown keys", R"({"future": {"a": [1]}, "keepOpen": true})", [](Settings& s) { s.keepOpen = true; }, {}},
        {"several bad keys in file order",
         R"({"model": 5, "keepOpen": true, "screen": false, "nope": null})",
         [](Settings& s) { s.keepOpen = true; },
         {"settings.json: model" + bad_key, "settings.json: screen" + bad_key}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        auto path = pimu::settings::settings_path();
        // Without a file the data folder may not exist either, which is why it is tested below
        // before copies() lists it.
        if (c.file != "<missing>")
            write_text(path, c.file);
        // The expected record starts from the defaults and takes only the changes of the case, so
        // the comparison also proves that the other keys were left alone.
        Settings want = pimu::settings::default_settings();
        c.expect(want);
        EXPECT_EQ(pimu::settings::load_settings(), want);
        auto lines = log_lines(home);
        if (c.corrupt_copy) {
            // This load uses the real clock, so the copy's name cannot be known in advance and is
            // looked up in the folder.
            auto made = copies(home.data(), "corrupt");
            // Has to be an ASSERT because made[0] is read next; a failure ends the whole test, so
            // the cases after it do not run.
            ASSERT_EQ(made.size(), 1u);
            EXPECT_EQ(read_text(home.data() / made[0]), c.file);
            EXPECT_EQ(lines, std::vector<std::string>{path.string() + " is not usable — kept as " +
                                                      (home.data() / made[0]).string() + ", using the defaults"});
        } else {
            EXPECT_EQ(lines, c.log);
            if (fs::exists(home.data())) {
                EXPECT_TRUE(copies(home.data(), "corrupt").empty());
            }
        }
        // Holds for the corrupt cases too: once a copy exists, a later save loses nothing by
        // writing over the file.
        EXPECT_FALSE(pimu::settings::is_never_loaded(path));
    }
}

// Calls read_settings directly on parsed JSON. Unlike load_settings, it answers an unusable value
// with an error instead of falling back to the default of that key.
TEST(SettingsTest, ReadErrorsUseTheReadersWording) {
    struct Case {
        const char* json;
        const char* error;
    };
    // The wording depends on the kind of value: text is shown in quotes, integers and booleans in
    // backticks, and lists and null by kind alone. Errors inside a nested record name the missing
    // field, not the key that holds the record.
    for (auto c : {Case{R"({"soundVolume": "loud"})", "invalid type: string \"loud\", expected f64"},
                   Case{R"({"language": null})", "invalid type: null, expected a string"},
                   Case{R"({"keepOpen": 1})", "invalid type: integer `1`, expected a boolean"},
                   Case{R"({"chatModels": []})", "invalid type: sequence, expected a map"},
                   Case{R"({"shortcuts": {"a": true}})", "invalid type: boolean `true`, expected struct Binding"},
                   Case{R"({"desktopPudlet": {"spot": {"y": 1, "space": "screen"}}})", "missing field `x`"},
                   Case{R"({"desktopPudlet": {"spot": {"x": 1, "y": 2}}})", "missing field `space`"},
                   Case{"[true]", "invalid type: sequence, expected struct Settings"}}) {
        SCOPED_TRACE(c.json);
        auto r = pimu::settings::read_settings(Json::parse(c.json));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(SettingsTest, SavedFileKeepsUnknownKeysSortsMapsAndRoundTrips) {
    TempHome home;
    // The maps are given out of order on purpose: "openai" before "anthropic" must come back
    // sorted, while the unknown "later" must keep "b" before "a".
    write_text(pimu::settings::settings_path(),
               R"({"chatModels": {"openai": "gpt", "anthropic": "claude"}, "old": 1, "language": "é\u0001",)"
               R"( "later": {"b": [true, null], "a": "x"}})");
    Settings s = pimu::settings::load_settings();
    s.pillColors = {{"z", "#fff"}, {"B", "#000"}};
    s.shortcuts["b"] = {"Ctrl+B", false};
    s.shortcuts["a"] = {"Ctrl+A", true};
    ASSERT_TRUE(pimu::settings::save_settings_file(s));
    auto text = read_text(pimu::settings::settings_path());
    // Keys of another version stay as they were, after the known ones, in their own order.
    auto saved = Json::parse(text);
    // The 44 known keys plus "old" and "later".
    EXPECT_EQ(saved.size(), 46u);
    EXPECT_EQ(saved["old"], 1);
    EXPECT_EQ(saved["later"].dump(), R"({"b":[true,null],"a":"x"})");
    EXPECT_GT(text.find("\"old\""), text.find("\"phoneRelayUrl\""));
    EXPECT_LT(text.find("\"old\""), text.find("\"later\""));
    EXPECT_LT(text.find("\"anthropic\""), text.find("\"openai\""));
    EXPECT_LT(text.find("\"B\""), text.find("\"z\""));  // bytes compared: upper case first
    // Letters beyond ASCII are written as they are, while a control character stays escaped.
    EXPECT_NE(text.find("\"language\": \"é\\u0001\""), std::string::npos);
    EXPECT_NE(text.find("\"a\": {\n      \"keys\": \"Ctrl+A\",\n      \"enabled\": true\n    }"), std::string::npos);
    EXPECT_EQ(pimu::settings::load_settings(), s);
    // And again at the next save.
    s.keepOpen = true;
    ASSERT_TRUE(pimu::settings::save_settings_file(s));
    EXPECT_EQ(Json::parse(read_text(pimu::settings::settings_path()))["later"], saved["later"]);
    // No temporary, no kept copy and not even a log: every value in the first file was usable, and
    // unknown keys are not reported.
    EXPECT_EQ(entries(home.data()), std::vector<std::string>{"settings.json"});
}

// Each case loads a file, changes one setting and saves. The copy must hold the original bytes
// although settings.json has been rewritten by then, so it has to be taken before the write.
TEST(SettingsTest, WhatTheSaveWouldDropIsKeptAsideFirst) {
    // In a copy's name these fields become 20261211-031502, each padded with zeros to its full
    // width.
    const auto clock = frozen_clock({2026, 12, 11, 3, 15, 2});
    struct Case {
        const char* name;
        std::string file;
        const char* tag;  // the copy kept before the save; none when nothing would be lost
    };
    const Case cases[] = {
        {"a value of the wrong type", R"({"soundVolume": "loud", "keepOpen": true})", "unusable"},
        {"a spot without its space", R"({"desktopPudlet": {"onDesktop": true, "spot": {"x": 1, "y": 2}}})", "unusable"},
        {"not an object", "[1, 2]", "corrupt"},
        {"not JSON", "{\"keepOpen\": tru", "corrupt"},
        {"only usable keys", R"({"keepOpen": true, "mine": 1})", nullptr},
        {"blank", " \n", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        auto path = pimu::settings::settings_path();
        write_text(path, c.file);
        Settings s = pimu::settings::load_settings(clock);
        s.model = "chosen";
        ASSERT_TRUE(pimu::settings::save_settings_file(s, pimu::settings::next_generation(), clock));
        // The second save meets a file that is already good and must keep nothing aside. With the
        // clock frozen, a further copy with other bytes would get a number and show up in the list
        // below.
        ASSERT_TRUE(pimu::settings::save_settings_file(s, pimu::settings::next_generation(), clock));
        EXPECT_EQ(pimu::settings::load_settings(clock).model, "chosen");
        // Collects everything but the settings and the log, so a forgotten temporary fails the
        // comparison just as a surplus copy does.
        std::vector<std::string> kept;
        for (auto& name : entries(home.data()))
            if (name != "settings.json" && name != "pimu.log")
                kept.push_back(name);
        if (!c.tag) {
            EXPECT_EQ(kept, std::vector<std::string>{});
            continue;
        }
        // One copy, made once, holding the file as the user left it, private.
        const std::string copy = std::string("settings.json.") + c.tag + "-20261211-031502";
        EXPECT_EQ(kept, std::vector<std::string>{copy});
        EXPECT_EQ(read_text(home.data() / copy), c.file);
        struct stat st {};
        ASSERT_EQ(::stat((home.data() / copy).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST(SettingsTest, AFileTooLargeToBeSettingsIsMovedAsideNotCopied) {
    if (!pimu::test::can_mount_privately())
        GTEST_SKIP() << "no private mount namespace here";
    TempHome home;
    const auto clock = frozen_clock({2026, 12, 11, 3, 15, 2});
    // A 2 MB disk holding a 200 MB settings.json (sparse): no copy of it could ever fit.
    auto failures = pimu::test::in_private_mounts([&]() -> std::string {
        // The small disk is mounted over the data folder before anything is written there, so the
        // settings, the log and the set-aside file all land on it. Problems are returned as text,
        // and an empty string at the end means that all steps held.
        if (auto m = pimu::test::mount_tmpfs(home.data(), 2 << 20); !m.empty())
            return m;
        const auto path = pimu::settings::settings_path();
        write_text(path, "{\"keepOpen\": true,");
        // Growing the file this way adds a hole instead of data, so it fits on the small disk. 200
        // << 20 is 209715200, the size that the log line must name.
        fs::resize_file(path, 200u << 20);
        struct stat before {};
        ::stat(path.c_str(), &before);
        std::string out;
        if (pimu::settings::load_settings(clock) != pimu::settings::default_settings())
            out += "the defaults were not used\n";
        const auto aside = home.data() / "settings.json.too-large-20261211-031502";
        // A rename keeps the inode number while a copy would get a new one, so equal numbers prove
        // that the file itself was moved.
        struct stat moved {};
        if (::stat(aside.c_str(), &moved) != 0 || moved.st_ino != before.st_ino)
            out += "the file was not moved aside whole\n";
        if (fs::exists(path))
            out += "settings.json is still there\n";
        if (auto log = log_lines(home);
            log.empty() || log.back() != path.string() +
                                             " is too large to be settings (209715200 bytes) — "
                                             "moved to " +
                                             aside.string() + ", using the defaults")
            out += "log: " + (log.empty() ? std::string("nothing") : log.back()) + "\n";
        // Saving must still work after the move: the name is free again and the moved file takes
        // up almost no room.
        Settings s;
        s.model = "chosen";
        if (!pimu::settings::save_settings_file(s, pimu::settings::next_generation(), clock))
            out += "the save after it failed\n";
        if (pimu::settings::load_settings(clock).model != "chosen")
            out += "the save was not read back\n";
        return out;
    });
    EXPECT_EQ(failures, "");
}

TEST(SettingsTest, ALinkInPlaceOfTheFileIsReplacedNeverWrittenThrough) {
    if (!pimu::test::can_mount_privately())
        GTEST_SKIP() << "no private mount namespace here";
    TempHome home;
    const auto clock = frozen_clock({2026, 12, 11, 3, 15, 2});
    // settings.json pointing at the system's password file, run as root: a private /etc stands in.
    auto failures = pimu::test::in_private_mounts([&]() -> std::string {
        if (auto m = pimu::test::mount_tmpfs("/etc", 1 << 20); !m.empty())
            return m;
        const std::string shadow = "root:$6$salt$hash:20000:0:99999:7:::\n";
        write_text("/etc/shadow", shadow);
        ::chmod("/etc/shadow", 0640);
        fs::create_directories(home.data());
        const auto path = pimu::settings::settings_path();
        fs::create_symlink("/etc/shadow", path);

        std::string out;
        if (pimu::settings::load_settings(clock) != pimu::settings::default_settings())
            out += "the defaults were not used\n";
        // The link is not followed: nothing it names is read, nor copied into the data folder.
        if (auto copied = entries(home.data()); copied != std::vector<std::string>{"pimu.log", "settings.json"})
            out += "the data folder holds more than the log and the link\n";
        if (read_text(home.data() / "pimu.log").find(path.string() + " is not read: it is a symbolic link") ==
            std::string::npos)
            out += "the log does not say why settings.json was not read\n";
        Settings s;
        s.model = "chosen";
        if (!pimu::settings::save_settings_file(s, pimu::settings::next_generation(), clock))
            out += "the save failed\n";
        if (read_text("/etc/shadow") != shadow)
            out += "the link's target was written\n";
        struct stat st {};
        ::stat("/etc/shadow", &st);
        if ((st.st_mode & 0777) != 0640)
            out += "the link's target changed its mode\n";
        // Both halves are needed: the first shows that the link itself was replaced by a file, the
        // second that this file holds the new record.
        if (fs::is_symlink(path) || pimu::settings::load_settings(clock).model != "chosen")
            out += "settings.json is not the saved file\n";
        // A save that resolved the link and put its temporary beside the target would leave a
        // trace here.
        if (entries("/etc") != std::vector<std::string>{"shadow"})
            out += "something was left in the link's folder\n";
        return out;
    });
    EXPECT_EQ(failures, "");
}

// JSON has no infinity, so the number is written as null. On loading, null is not usable for a
// number and that key goes back to its default, 0.12.
TEST(SettingsTest, NumberThatIsNotFiniteReturnsToItsDefault) {
    TempHome home;
    Settings s;
    s.soundVolume = std::numeric_limits<double>::infinity();
    ASSERT_TRUE(pimu::settings::save_settings_file(s));
    EXPECT_NE(read_text(pimu::settings::settings_path()).find("\"soundVolume\": null"), std::string::npos);
    EXPECT_EQ(pimu::settings::load_settings().soundVolume, 0.12);
}

// Traces the naming under one frozen moment: "[1]" gets the plain name, the same bytes again reuse
// it, and "[2]" and "[3]" get the endings -1 and -2.
TEST(SettingsTest, CopiesAsideAreNamedReusedAndNumbered) {
    TempHome home;
    const auto clock = frozen_clock({2026, 12, 11, 3, 15, 2});
    auto path = pimu::settings::settings_path();
    const std::string base = "settings.json.corrupt-20261211-031502";

    write_text(path, "[1]");
    (void)pimu::settings::load_settings(clock);
    (void)pimu::settings::load_settings(clock);  // the same bytes: the copy is reused
    EXPECT_EQ(copies(home.data(), "corrupt"), std::vector<std::string>{base});
    EXPECT_EQ(log_lines(home).size(), 2u);  // but the line is written each time

    write_text(path, "[2]");
    (void)pimu::settings::load_settings(clock);
    write_text(path, "[3]");
    (void)pimu::settings::load_settings(clock);
    EXPECT_EQ(copies(home.data(), "corrupt"), (std::vector<std::string>{base, base + "-1", base + "-2"}));
    EXPECT_EQ(read_text(home.data() / (base + "-1")), "[2]");
    EXPECT_EQ(log_lines(home).back(), path.string() + " is not usable — kept as " +
                                          (home.data() / (base + "-2")).string() + ", using the defaults");
}

TEST(SettingsTest, NoFreeCopyNameLeavesTheFileListedAsNeverLoaded) {
    TempHome home;
    const auto clock = frozen_clock({2026, 1, 2, 3, 4, 5});
    auto path = pimu::settings::settings_path();
    const std::string base = (home.data() / "settings.json.corrupt-20260102-030405").string();
    // Takes the plain name and the endings -1 to -99, 100 names in all. They hold other bytes than
    // the file to be kept, so none of them can be reused as its copy.
    write_text(base, "taken");
    for (int i = 1; i <= 99; ++i)
        write_text(base + "-" + std::to_string(i), "taken");

    // The direct call shows where the error text comes from; load_settings puts the same text at
    // the end of its own log line.
    auto r = pimu::settings::keep_aside_copy(path, "corrupt", "[1]", clock());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "too many copies named " + base);

    write_text(path, "not json");
    EXPECT_EQ(pimu::settings::load_settings(clock), pimu::settings::default_settings());
    EXPECT_EQ(log_lines(home).back(),
              path.string() + " is not usable and could not be copied: too many copies named " + base);
    // With no copy made, the list is what stops a later save from simply writing over the file.
    EXPECT_TRUE(pimu::settings::is_never_loaded(path));
    // The save keeps the unusable file aside (under another tag) before writing over it.
    ASSERT_TRUE(pimu::settings::save_settings_file(pimu::settings::default_settings(),
                                                   pimu::settings::next_generation(), clock));
    // The names under "unread" are still free, so the save can keep the file this time, and that
    // takes it off the list.
    auto unread = copies(home.data(), "unread");
    ASSERT_EQ(unread.size(), 1u);
    EXPECT_EQ(read_text(home.data() / unread[0]), "not json");
    EXPECT_FALSE(pimu::settings::is_never_loaded(path));
}

TEST(SettingsTest, CopyAsideOnAFullDiskLeavesNoPartialCopy) {
    TempHome home;
    auto path = pimu::settings::settings_path();
    // 1 + 8192 + 4 = 8197 bytes, well over the limit set in the child, so the copy fails part of
    // the way through.
    const std::string junk = "[" + std::string(8192, ' ') + "oops";
    write_text(path, junk);
    // The limit would hold for the whole process, so it is set in a child. The child's list of
    // never-loaded files is its own, which is why it is checked there and sent back as the exit
    // status.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // With the signal ignored, a write past 1024 bytes fails with an error instead of killing
        // the child. The log obeys the same limit but stays short enough to be written.
        rlimit lim{1024, 1024};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        bool defaults = pimu::settings::load_settings() == pimu::settings::default_settings();
        // Still listed, so a save would not write over the file it could not keep.
        bool listed = pimu::settings::is_never_loaded(path);
        ::_exit(defaults && listed ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_text(path), junk);
    // The child shares the home folder, so the remains of a broken-off copy would be seen here.
    EXPECT_TRUE(copies(home.data(), "corrupt").empty());
    EXPECT_EQ(log_lines(home).back(), path.string() + " is not usable and could not be copied: File too large");
}

// Walks one path through the list of never-loaded files: a failed load puts it there, a save is
// refused while the file still can't be read, and a save that can keep it aside, or finds it gone,
// takes it off.
TEST(SettingsTest, FileThatCannotBeReadIsNeverOverwrittenBlindly) {
    TempHome home;
    const auto clock = frozen_clock({2026, 12, 11, 3, 15, 2});
    auto path = pimu::settings::settings_path();
    fs::create_directories(path / "inside");  // reading a folder fails, also as root

    EXPECT_EQ(pimu::settings::load_settings(clock), pimu::settings::default_settings());
    EXPECT_EQ(log_lines(home),
              std::vector<std::string>{"can't read " + path.string() + ": Is a directory — using the defaults"});
    // Listed once, paths compared component by component.
    EXPECT_TRUE(pimu::settings::is_never_loaded(fs::path(home.data().string() + "//settings.json")));

    Settings mine;
    mine.keepOpen = true;
    // The save tries to read the listed file again before it decides; as that still fails, it
    // changes nothing and returns the reason.
    auto refused = pimu::settings::save_settings_file(mine, pimu::settings::next_generation(), clock);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), path.string() + " still can't be read, so it is left as it is: Is a directory");
    EXPECT_TRUE(fs::is_directory(path / "inside"));

    // Once it can be read, the next save keeps it aside under "unread" and then writes.
    fs::remove_all(path);
    write_text(path, R"({"keepOpen": false, "mine": "precious"})");
    // There is no load in between: the file is still listed, so the save copies the new content
    // aside before it writes.
    ASSERT_TRUE(pimu::settings::save_settings_file(mine, pimu::settings::next_generation(), clock));
    EXPECT_EQ(copies(home.data(), "unread"), std::vector<std::string>{"settings.json.unread-20261211-031502"});
    EXPECT_EQ(read_text(home.data() / "settings.json.unread-20261211-031502"),
              R"({"keepOpen": false, "mine": "precious"})");
    EXPECT_EQ(log_lines(home).back(), path.string() + " was never loaded — kept as " +
                                          (home.data() / "settings.json.unread-20261211-031502").string());
    EXPECT_EQ(pimu::settings::load_settings(clock), mine);
    EXPECT_FALSE(pimu::settings::is_never_loaded(path));

    // A listed file that has gone since is simply written.
    fs::remove(path);
    // Puts a folder at the path again so that the next load fails and lists it a second time.
    fs::create_directories(path);
    (void)pimu::settings::load_settings(clock);
    fs::remove(path);
    ASSERT_TRUE(pimu::settings::save_settings_file(mine, pimu::settings::next_generation(), clock));
    EXPECT_FALSE(pimu::settings::is_never_loaded(path));
    // Still the one copy from before: with no file left there was nothing to keep.
    EXPECT_EQ(copies(home.data(), "unread").size(), 1u);
}

TEST(SettingsTest, FailedSaveKeepsTheOldFileAndLeavesNoTemporary) {
    struct Case {
        const char* name;
        std::function<void(const TempHome&)> arrange;
        bool full_disk = false;
    };
    const std::string old_text = "{\"keepOpen\": true}";
    // The second case makes settings.json a folder with something in it, which a rename cannot
    // replace. The third puts a file where the data folder should be, so nothing can be created
    // inside.
    const std::vector<Case> cases = {
        // RLIMIT_FSIZE stands for a full disk: permissions prove nothing when the tests run as root.
        {"full disk", [&](const TempHome&) { write_text(pimu::settings::settings_path(), old_text); }, true},
        {"the file is a folder that cannot be replaced",
         [&](const TempHome&) { write_text(pimu::settings::settings_path() / "keep", old_text); }},
        {"the data folder is a file", [&](const TempHome& h) { write_text(h.data(), old_text); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        c.arrange(home);
        // Stays empty when the data folder is a file; the comparison below is skipped in that
        // case.
        auto before = fs::is_directory(home.data()) ? entries(home.data()) : std::vector<std::string>{};
        Settings s;
        // Makes the saved text larger than 64 KB, so the limit of 1024 bytes is sure to be hit.
        s.model = std::string(64 * 1024, 'x');
        bool saved = true;
        if (c.full_disk) {
            pid_t pid = ::fork();
            if (pid == 0) {
                ::signal(SIGXFSZ, SIG_IGN);
                rlimit lim{1024, 1024};
                ::setrlimit(RLIMIT_FSIZE, &lim);
                ::_exit(pimu::settings::save_settings_file(s) ? 0 : 1);
            }
            int status = 0;
            ::waitpid(pid, &status, 0);
            saved = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        } else {
            saved = static_cast<bool>(pimu::settings::save_settings_file(s));
        }
        EXPECT_FALSE(saved);
        if (fs::is_directory(home.data())) {
            // The same names as before means that the failed save removed its temporary.
            EXPECT_EQ(entries(home.data()), before);
        }
        if (c.full_disk) {
            EXPECT_EQ(read_text(pimu::settings::settings_path()), old_text);
        }
    }
}

// Saves the two snapshots in the wrong order. The generation taken with each snapshot decides, not
// the time of the save, and the late one still returns success, so a caller need not treat being
// overtaken as an error.
TEST(SettingsTest, AnOlderSnapshotNeverOverwritesANewerOne) {
    TempHome home;
    pimu::Shared shared(pimu::settings::default_settings(), std::make_shared<pimu::IslandState>());
    shared.lock_settings()->model = "older";
    auto older = shared.snapshot();
    shared.lock_settings()->model = "newer";
    auto newer = shared.snapshot();
    ASSERT_TRUE(pimu::settings::save_settings_file(newer.settings, newer.generation));
    ASSERT_TRUE(pimu::settings::save_settings_file(older.settings, older.generation));  // late: left out
    EXPECT_EQ(pimu::settings::load_settings().model, "newer");
}

// 8 threads with 40 rounds make 320 saves that may reach the disk in any order. The file must end
// as the last state of the shared record, in one piece.
TEST(SettingsTest, ConcurrentSavesEndWithTheLatestRecordWhole) {
    TempHome home;
    pimu::Shared shared(pimu::settings::default_settings(), std::make_shared<pimu::IslandState>());
    constexpr int threads = 8, rounds = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                pimu::SettingsSnapshot snap;
                {
                    // The lock is held for this block only, so it is released before the snapshot
                    // is taken and the disk is touched.
                    auto live = shared.lock_settings();
                    live->model = "thread " + std::to_string(t) + " round " + std::to_string(i);
                    // The length runs through 0, 200, 400, 600 and 800, so texts of different size
                    // replace one another; an end left over from a longer one would spoil the
                    // file.
                    live->pillColors["t" + std::to_string(t)] = std::string(200 * (i % 5), 'c');
                }
                snap = shared.snapshot();
                if (!pimu::settings::save_settings_file(snap.settings, snap.generation))
                    ++failures;
            }
        });
    for (auto& th : pool)
        th.join();
    EXPECT_EQ(failures, 0);
    // All threads have ended, so this snapshot is the final record and nothing can change it
    // during the comparison.
    EXPECT_EQ(pimu::settings::load_settings(), shared.snapshot().settings);
    EXPECT_EQ(entries(home.data()), std::vector<std::string>{"settings.json"});
}

// The payload must be exactly what write_settings_compact gives: the object itself, not a string
// with JSON inside.
TEST(SettingsTest, ChangesAreAnnouncedToEveryWindowAsAnObject) {
    pimu::platform::headless::Shell shell;
    pimu::runtime::Runtime runtime(1, 1);
    pimu::App app(shell, runtime, std::make_shared<pimu::States>());
    Settings s;
    s.language = "de";
    pimu::settings::emit_settings_changed(app, s);
    auto events = shell.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "*");
    EXPECT_EQ(events[0].event, "settings-changed");
    std::string compact;
    pimu::settings::write_settings_compact(s, compact);
    EXPECT_EQ(events[0].payload_json, compact);
    EXPECT_TRUE(Json::parse(compact).is_object());
}
