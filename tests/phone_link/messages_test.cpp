/*
 * Checks the JSON lines sent to a phone by building hub values in memory and comparing the
 * finished text; no link or connection is involved. Small values are compared byte for byte, which
 * fixes the order of the keys and which keys are left out. Large ones are made to overflow a line,
 * then parsed again to see what was shortened or dropped and that the result still fits. The last
 * tests cover the text helpers and the fingerprint, the latter against sha256sum.
 */
#include "phone_link/messages.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/program.hpp"

#include <nlohmann/json.hpp>

namespace pimu::phone_link::hub {
namespace {

// A session with only the basic fields; the details and files keep their defaults for the test to
// fill. The time is fixed so that texts can be compared whole.
Session session(std::string pill) {
    Session s;
    s.pillId = std::move(pill);
    s.agent = "claude";
    s.state = "working";
    s.statusText = "Editing";
    s.stepIndex = 2;
    s.stepCount = 5;
    s.updatedAt = 1700000000000;
    return s;
}

// The first flag adds steps, final line, project and color, the second adds the files. Without
// either, the session is cut down to its basic fields even though the rest is filled in.
TEST(PhoneMessages, SessionsGoldenPerCapability) {
    Session s = session("p1");
    s.steps = {"read", "edit"};
    s.finalLine = "Done";
    s.project = "pimu";
    s.color = "#aBc123";
    // A false flag is not written at all: main.cpp shows only isNew and big.bin only tooLarge.
    s.files = {{7, "main.cpp", 3, 1, false, true}, {8, "big.bin", 0, 0, true, false}};
    // Left without its closing brace so that each case can append its extra fields.
    const std::string pill =
        R"({"pillId":"p1","agent":"claude","state":"working","statusText":"Editing","stepIndex":2,"stepCount":5,"updatedAt":1700000000000)";
    EXPECT_EQ(sessions_message({s}, false, false), R"({"type":"sessions","sessions":[)" + pill + "}]}");
    EXPECT_EQ(sessions_message({s}, true, false),
              R"({"type":"sessions","sessions":[)" + pill +
                  R"(,"steps":["read","edit"],"finalLine":"Done","project":"pimu","color":"#aBc123"}]})");
    EXPECT_EQ(
        sessions_message({s}, false, true),
        R"({"type":"sessions","sessions":[)" + pill +
            R"(,"files":[{"id":7,"name":"main.cpp","added":3,"removed":1,"isNew":true},{"id":8,"name":"big.bin","added":0,"removed":0,"tooLarge":true}]}]})");
    // An empty list is still sent as a message, which tells the phone that no session is left.
    EXPECT_EQ(sessions_message({}, true, true), R"({"type":"sessions","sessions":[]})");
}

// Since the limit is halved, the result is one of 20, 10, 5 and so on, not necessarily the largest
// number that would fit.
TEST(PhoneMessages, StepLimitHalvesUntilTheTextFits) {
    // 16 sessions of 20 steps of 200 two-byte characters: about 128 KB with every step.
    std::vector<Session> sessions;
    for (int i = 0; i < 16; ++i) {
        Session s = session("p" + std::to_string(i));
        for (int j = 0; j < 20; ++j) {
            std::string step;
            for (int k = 0; k < 200; ++k)
                step += "\xc3\xa9";
            s.steps.push_back(step);
        }
        sessions.push_back(s);
    }
    auto text = sessions_message(sessions, true, false);
    auto parsed = json::parse(text).value();
    EXPECT_LE(text.size(), sessions_budget);
    // 20 and 10 steps are too many; 5 steps fit (16 * 5 * 400 bytes).
    EXPECT_EQ(parsed["sessions"][0]["steps"].size(), 5U);
}

TEST(PhoneMessages, SessionsWithLongMultiByteNamesStillFitOneLine) {
    std::vector<Session> sessions;
    std::string name;
    // 240 bytes a name, so 16 sessions with 20 files each hold 76'800 bytes of names alone.
    for (int k = 0; k < 80; ++k)
        name += "\xe6\xbc\xa2";  // a three-byte character
    for (int i = 0; i < 16; ++i) {
        Session s = session("p" + std::to_string(i));
        for (std::uint64_t f = 0; f < 20; ++f)
            s.files.push_back({f, name, 1, 1, false, false});
        sessions.push_back(s);
    }
    auto text = sessions_message(sessions, false, true);
    EXPECT_LE(text.size(), max_line_bytes);
    auto parsed = json::parse(text).value();
    ASSERT_EQ(parsed["sessions"].size(), 16U);
    EXPECT_EQ(parsed["sessions"][0]["files"].size(), 20U);  // files are left out from the end
    // The key may be missing altogether when a session has lost all its files; the default array
    // then counts as 0.
    EXPECT_LT(parsed["sessions"][15].value("files", json::Json::array()).size(), 20U);
}

TEST(PhoneMessages, ApprovalQuestionPrefsRelayGolden) {
    PendingApproval a{"r1", std::string(64, 'f'), "p1", "Bash", "ls \"x\"", 42, true};
    EXPECT_EQ(approval_message(a), R"({"type":"approval","pillId":"p1","fingerprint":")" + std::string(64, 'f') +
                                       R"(","tool":"Bash","command":"ls \"x\"","truncated":true,"createdAt":42})");
    EXPECT_EQ(approval_resolved_message("ab"), R"({"type":"approvalResolved","fingerprint":"ab"})");
    // The first option has an empty description, which is still written as "" and not left out.
    PendingQuestion q{"r2", "fp", "p2", {{"Which?", {{"A", ""}, {"B", "b"}}, true}}, 9};
    EXPECT_EQ(
        question_message(q),
        R"({"type":"question","pillId":"p2","fingerprint":"fp","createdAt":9,"questions":[{"question":"Which?","multiSelect":true,"options":[{"label":"A","description":""},{"label":"B","description":"b"}]}]})");
    EXPECT_EQ(prefs_message("wizard"), R"({"type":"prefs","outfit":"wizard"})");
    EXPECT_EQ(relay_access_message("k"), R"({"type":"relayAccess","access":"k"})");
}

TEST(PhoneMessages, LongestQuestionIsShortenedOnlyInItsDescriptions) {
    PendingQuestion q{"r", "fp", "p", {}, 1};
    std::string long_text;
    for (int i = 0; i < 500; ++i)
        long_text += "\"";  // escaped as two bytes
    for (int i = 0; i < 4; ++i) {
        Question item{long_text + std::to_string(i), {}, false};
        for (int j = 0; j < 8; ++j)
            item.options.push_back({std::string(120, 'a' + j), std::string(300, '\x01')});
        q.questions.push_back(item);
    }
    auto text = question_message(q);
    EXPECT_LE(text.size(), max_line_bytes);
    auto parsed = json::parse(text).value();
    // The last question and its last label are intact, so the cut was made in the descriptions.
    // Option 7 is labelled with 'a' + 7, which is 'h'.
    EXPECT_EQ(parsed["questions"][3]["question"], long_text + "3");
    EXPECT_EQ(parsed["questions"][3]["options"][7]["label"], std::string(120, 'h'));
}

TEST(PhoneMessages, ServicesOnlyThoseAllowed) {
    std::vector<Service> services{{"integration_github", "GitHub", "2 PRs", {{"a", "b"}}, "why"},
                                  {"integration_stripe", "Stripe", "$5", {}, std::nullopt}};
    // An empty item list is written as [], while a missing reason leaves its key out.
    EXPECT_EQ(
        services_message(services, {"integration_stripe"}),
        R"({"type":"services","services":[{"id":"integration_stripe","title":"Stripe","headline":"$5","items":[]}]})");
    EXPECT_EQ(
        services_message(services, {"integration_github"}),
        R"({"type":"services","services":[{"id":"integration_github","title":"GitHub","headline":"2 PRs","items":[{"label":"a","detail":"b"}],"reason":"why"}]})");
    // With no allowed service there is no message at all, rather than one with an empty list.
    EXPECT_EQ(services_message(services, {"integration_notion"}), std::nullopt);
}

TEST(PhoneMessages, UsageWindowsRoundAndPlansAreCleaned) {
    // Traced through: 104.4 is capped to 100, 49.5 rounds to 50, 250 credits become 99, and the
    // plan name loses its brackets and exclamation mark.
    Plan claude{Window{104.4, 5}, Window{49.5, 6}, std::string("Max [20x]!"), 250, 77};
    // -3 is raised to 0. A percentage that is not a number drops its window, and an update time of
    // 0 is left out.
    Plan codex{Window{-3, 1}, Window{std::nan(""), 2}, std::nullopt, std::nullopt, 0};
    EXPECT_EQ(
        usage_message(claude, codex),
        R"({"type":"usage","claude":{"fiveHour":{"pct":100,"resetsAt":5},"sevenDay":{"pct":50,"resetsAt":6},"resetCredits":99,"plan":"Max 20x","updatedAt":77},"codex":{"fiveHour":{"pct":0,"resetsAt":1}}})");
    // A reset time of 0 makes the window unusable. With no window left the whole plan is dropped,
    // although it has a name and a credit.
    Plan none{Window{10, 0}, std::nullopt, std::string("pro"), 1, 1};
    EXPECT_EQ(usage_message(none, std::nullopt), R"({"type":"usage"})");
}

TEST(PhoneMessages, DiffPartsTagsAndCuts) {
    Diff d{"pill", 3, "src/a.cpp", 2, 1, false, false, {}};
    // 250 lines are cut to 200, sent as two parts of 100. The tags "++" and "" are not accepted
    // and become a space, and each text of 401 characters loses one.
    for (int i = 0; i < 250; ++i)
        d.lines.push_back({i == 0 ? "++" : (i == 1 ? "" : "+"), std::string(401, 'x')});
    auto parts = diff_messages(d);
    ASSERT_EQ(parts.size(), 2U);
    auto first = json::parse(parts[0]).value();
    EXPECT_EQ(first["name"], "a.cpp");
    EXPECT_EQ(first["truncated"], true);
    EXPECT_EQ(first["part"], 0);
    EXPECT_EQ(first["parts"], 2);
    EXPECT_EQ(first["lines"].size(), 100U);
    EXPECT_EQ(first["lines"][0][0], " ");
    EXPECT_EQ(first["lines"][1][0], " ");
    EXPECT_EQ(first["lines"][2][0], "+");
    EXPECT_EQ(first["lines"][2][1].get<std::string>().size(), 400U);
    EXPECT_EQ(json::parse(parts[1]).value()["lines"].size(), 100U);

    // Even a diff without lines gives one part, so the phone gets an answer. The slash at the end
    // of "x/" is ignored for the name.
    Diff empty{"pill", 4, "x/", 0, 0, true, true, {}};
    EXPECT_EQ(
        diff_messages(empty),
        std::vector<std::string>{
            R"({"type":"diff","pillId":"pill","fileId":4,"name":"x","added":0,"removed":0,"tooLarge":true,"gone":true,"truncated":false,"part":0,"parts":1,"lines":[]})"});
}

TEST(PhoneMessages, DiffOfWideCharactersIsSplitIntoMorePartsThatFit) {
    Diff d{"pill", 3, "a", 0, 0, false, false, {}};
    std::string wide;
    // 1'200 bytes a line. By count alone 101 lines would make two parts, but 100 such lines are
    // 120'000 bytes, so the size has to split them further.
    for (int k = 0; k < 400; ++k)
        wide += "\xe6\xbc\xa2";
    for (int i = 0; i < 101; ++i)
        d.lines.push_back({"-", wide});
    auto parts = diff_messages(d);
    ASSERT_GT(parts.size(), 2U);
    std::size_t lines = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        EXPECT_LE(parts[i].size(), max_line_bytes);
        auto parsed = json::parse(parts[i]).value();
        // Every part must carry the final total, which is known only after the last split.
        EXPECT_EQ(parsed["part"], i);
        EXPECT_EQ(parsed["parts"], parts.size());
        lines += parsed["lines"].size();
    }
    // No line is lost or sent twice by splitting.
    EXPECT_EQ(lines, 101U);
}

TEST(PhoneMessages, TextHelpers) {
    // Control characters go, including U+0085, which is two bytes in UTF-8, and so do the outer
    // spaces. The literal is in pieces because "\x01b" would be read as one longer hex escape.
    EXPECT_EQ(clean_text("  a\x01"
                         "b\xc2\x85"
                         "c  ",
                         80),
              "abc");
    // The limit counts characters, not bytes: two é are four bytes.
    EXPECT_EQ(clean_text("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
    EXPECT_EQ(truncate("abc", 5), "abc");
    EXPECT_EQ(last_component("a/b\\c"), "c");
    // States are matched with their case, and an unknown one becomes idle.
    EXPECT_EQ(session_state("Working"), "idle");
    EXPECT_EQ(session_state("dizzy"), "dizzy");
}

TEST(PhoneMessages, FingerprintIsTheDigestOfTheFiveTextsJoinedByUnitSeparators) {
    // Computed by another program, so the test does not repeat the code it checks. The digest is
    // the first 64 characters of sha256sum's output; a file name follows it.
    auto expected = test::run_child({"sha256sum"}, "p\x1fs\x1ft\x1f\xc3\xa9\x1fr").out.substr(0, 64);
    EXPECT_EQ(fingerprint("p", "s", "t", "\xc3\xa9", "r"), expected);
    EXPECT_EQ(fingerprint("", "", "", "", "").size(), 64U);
}

}  // namespace
}  // namespace pimu::phone_link::hub
