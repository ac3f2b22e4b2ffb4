// The island's records as the publishing commands read and clean them, and what the hub then
// sends: tables of the page's JSON against the records kept and the lines a phone receives.
#include "phone_link/publishing.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include "support/program.hpp"

namespace pimu::phone_link::publishing {
namespace {

using Json = json::Json;

// Repeats a whole string, which the fill constructor of std::string cannot do for a character of
// more than one byte: 120 times the two bytes of an accented letter is 240 bytes but 120
// characters. A count of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// The empty string stands for success, so one comparison covers both the rows that read and those
// that fail. It relies on a reader never failing with an empty message.
template <class T>
std::string error_of(const std::expected<T, std::string>& r) {
    return r ? "" : r.error();
}

// value() throws when the text does not parse, so a typing slip in a table ends the test instead
// of passing on as an empty record.
Json parse(const std::string& text) {
    return json::parse(text).value();
}

// Takes the two steps in the order they depend on: read_session turns each JSON object into a raw
// record, then normalize_sessions cuts and filters the whole list. The limits on the number of
// sessions need the whole list, so they cannot be seen one record at a time.
std::vector<hub::Session> sessions_of(const std::string& list) {
    std::vector<SessionIn> in;
    for (const auto& v : parse(list)) {
        auto s = read_session(v);
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this
        // function has one to return. The check on the next line then keeps an unreadable record
        // out of the list.
        EXPECT_TRUE(s) << s.error();
        if (s)
            in.push_back(*s);
    }
    return normalize_sessions(in);
}

TEST(PublishingRecords, ReadersTakeDefaultsAndNameTheWrongKey) {
    struct Case {
        std::string name, record, json, error;  // error "" when it reads
    };
    // The messages are compared word for word. For nested records the key named is the innermost
    // one: a bad flag inside `files` is reported as `isNew`. 4294967296 is 2 to the power 32, one
    // more than a u32 can hold.
    const Case cases[] = {
        {"session of defaults", "SessionIn", "{}", ""},
        {"unknown keys are ignored", "SessionIn", R"({"pillId":"p","mood":3})", ""},
        {"step index past 32 bits", "SessionIn", R"({"stepIndex":4294967296})",
         "`stepIndex`: invalid type: integer `4294967296`, expected u32"},
        {"negative count", "SessionIn", R"({"stepCount":-1})", "`stepCount`: invalid type: integer `-1`, expected u32"},
        {"a step that is no text", "SessionIn", R"({"steps":["a",2]})",
         "`steps`: invalid type: integer `2`, expected a string"},
        {"final line may be null", "SessionIn", R"({"finalLine":null,"project":null,"color":null})", ""},
        {"file flag as text", "SessionIn", R"({"files":[{"name":"a","isNew":"yes"}]})",
         "`isNew`: invalid type: string \"yes\", expected a boolean"},
        {"approval of five texts", "ApprovalIn",
         R"({"requestId":"1","sessionId":"s","pillId":"p","tool":"Bash","command":"ls"})", ""},
        {"approval without a command", "ApprovalIn", R"({"requestId":"1","sessionId":"s","pillId":"p","tool":"Bash"})",
         "missing field `command`"},
        {"question without options", "QuestionIn",
         R"({"requestId":"1","sessionId":"s","pillId":"p","questions":[{"question":"Q"}]})", "missing field `options`"},
        {"option without a label", "QuestionIn",
         R"({"requestId":"1","sessionId":"s","pillId":"p","questions":[{"question":"Q","options":[{}]}]})",
         "missing field `label`"},
        {"usage keys may be null", "UsageIn",
         R"({"claude":{"fiveHour":null,"sevenDay":{"usedPct":null,"resetsAt":5},"planType":null},"codex":null})", ""},
        {"usage percent as text", "UsageIn", R"({"claude":{"fiveHour":{"usedPct":"5"}}})",
         "`usedPct`: invalid type: string \"5\", expected f64"},
        {"service with a null reason", "ServiceIn", R"({"id":"integration_github","reason":null,"items":null})", ""},
        {"diff line of three texts", "DiffIn", R"({"lines":[["+","a","b"]]})",
         "`lines`: invalid type: a sequence, expected a tuple of size 2 of strings"},
        {"diff line of one text", "DiffIn", R"({"lines":["+a"]})",
         "`lines`: invalid type: string \"+a\", expected a tuple of size 2 of strings"},
        {"a record that is a list", "DiffIn", "[]", "invalid type: a sequence, expected a map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json v = parse(c.json);
        std::string error;
        // The readers return different types, so the row names its record as text and each branch
        // reduces the result to its error. A name not listed here falls through to read_diff, so a
        // new record type needs its own branch.
        if (c.record == "SessionIn")
            error = error_of(read_session(v));
        else if (c.record == "ApprovalIn")
            error = error_of(read_approval(v));
        else if (c.record == "QuestionIn")
            error = error_of(read_question(v));
        else if (c.record == "UsageIn")
            error = error_of(read_usage(v));
        else if (c.record == "ServiceIn")
            error = error_of(read_service(v));
        else
            error = error_of(read_diff(v));
        EXPECT_EQ(error, c.error);
    }
}

TEST(PublishingRecords, SessionsAreCutCleanedAndBounded) {
    std::string twenty_five;
    for (int i = 0; i < 25; ++i)
        twenty_five +=
            (twenty_five.empty() ? "" : ",") + std::string(i % 8 == 3 ? "\"  \"" : "\"s" + std::to_string(i) + "\"");
    auto s =
        sessions_of(R"([{"pillId":""},{"pillId":"a","agent":")" + std::string(70, 'x') + R"(","state":"Working",)" +
                    R"("statusText":")" + std::string(210, 'y') + R"(","steps":[)" + twenty_five + "]," +
                    R"("finalLine":"   ","project":"/work/code/app/","color":"#A1b2C3","stepIndex":3,"stepCount":9,)" +
                    R"("files":[{"id":1,"name":"src/a\u0007b.txt"},{"id":2,"name":"dir/"},{"id":3,"name":"  /  "},)" +
                    R"({"id":4,"name":"C:\\x\\y.cpp","added":5,"removed":2,"tooLarge":true,"isNew":true}]}])");
    // The entry with an empty pillId is gone, and this must hold before s[0] is read.
    ASSERT_EQ(s.size(), 1U);
    EXPECT_EQ(s[0].pillId, "a");
    EXPECT_EQ(s[0].agent, std::string(64, 'x'));
    // "Working" is not kept as it stands but replaced by idle, without an error: sessions_of has
    // already expected the record to read.
    EXPECT_EQ(s[0].state, "idle");
    EXPECT_EQ(s[0].statusText, std::string(200, 'y'));
    // The step index and count pass through unchanged. They are not worked out again from the
    // list, which here ends up with 20 steps against a count of 9.
    EXPECT_EQ(s[0].stepIndex, 3U);
    EXPECT_EQ(s[0].stepCount, 9U);
    // 25 steps, 3 blank (3, 11, 19): the last 20 of the 22 others.
    ASSERT_EQ(s[0].steps.size(), 20U);
    // The blanks go before the cut: s0 and s1 are the two dropped from the 22, so s2 leads.
    // Cutting first would keep places 5 to 24, lose 11 and 19 as blanks and leave 18.
    EXPECT_EQ(s[0].steps.front(), "s2");
    EXPECT_EQ(s[0].steps.back(), "s24");
    EXPECT_FALSE(s[0].finalLine);
    EXPECT_EQ(s[0].project, "app");
    EXPECT_EQ(s[0].color, "#A1b2C3");
    // Four files go in and three come out, because "  /  " has no name left once the slash and
    // spaces are taken away.
    ASSERT_EQ(s[0].files.size(), 3U);
    // A name is reduced to its last path part, with either kind of slash, and loses control
    // characters: "src/a", the bell character and "b.txt" become "ab.txt". Counts and flags that
    // the page leaves out are zero and false.
    EXPECT_EQ(s[0].files[0], (hub::File{1, "ab.txt", 0, 0, false, false}));
    EXPECT_EQ(s[0].files[1], (hub::File{2, "dir", 0, 0, false, false}));
    EXPECT_EQ(s[0].files[2], (hub::File{4, "y.cpp", 5, 2, true, true}));

    // An empty optional means the field is dropped, while the session itself is still kept.
    struct Field {
        std::string json;
        std::optional<std::string> project, color, finalLine;
    };
    // A project whose last path part is empty, "." or ".." is dropped. Only the colours written as
    // # and six hex digits survive here; "#abc", "red" and "#12345g" do not. The project is
    // trimmed, but finalLine keeps its outer spaces: " done " stays as it is, though a finalLine
    // of spaces alone is dropped, as seen above.
    const Field fields[] = {
        {R"("project":"/","color":"#abc")", std::nullopt, std::nullopt, std::nullopt},
        {R"("project":"..","color":"red")", std::nullopt, std::nullopt, std::nullopt},
        {R"("project":"a/.","color":"#12345g")", std::nullopt, std::nullopt, std::nullopt},
        {R"("project":"x\\ \u0001Pimu ","color":"#000000","finalLine":" done ")", "Pimu", "#000000", " done "},
        {R"("project":")" + std::string(70, 'p') + R"(","finalLine":")" + std::string(205, 'f') + "\"",
         std::string(64, 'p'), std::nullopt, std::string(200, 'f')},
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(f.json);
        // The pillId is added here because a session without one would be removed and leave
        // nothing to compare.
        auto one = sessions_of(R"([{"pillId":"p",)" + f.json + "}]");
        ASSERT_EQ(one.size(), 1U);
        EXPECT_EQ(one[0].project, f.project);
        EXPECT_EQ(one[0].color, f.color);
        EXPECT_EQ(one[0].finalLine, f.finalLine);
    }

    std::string many = "[";
    for (int i = 0; i < 18; ++i)
        many += std::string(i ? "," : "") + R"({"pillId":")" + (i == 2 ? "" : "p" + std::to_string(i)) + "\"}";
    auto bounded = sessions_of(many + "]");
    ASSERT_EQ(bounded.size(), 16U);  // the empty id does not count toward the 16
    // Sessions keep the front of the list, unlike steps and files. Of 18 entries p2 is missing, so
    // p0, p1 and p3 to p16 make sixteen and p17 falls off.
    EXPECT_EQ(bounded.back().pillId, "p16");

    std::string files;
    for (int i = 0; i < 23; ++i)
        files += std::string(i ? "," : "") + R"({"id":)" + std::to_string(i) + R"(,"name":"f"})";
    auto newest = sessions_of(R"([{"pillId":"p","files":[)" + files + "]}]");
    ASSERT_EQ(newest[0].files.size(), 20U);
    // Files keep the end of the list: of ids 0 to 22 the first three go, which leaves 3 to 22.
    EXPECT_EQ(newest[0].files.front().id, 3U);
}

// Over-long session texts are cut, but a question outside its limits is refused whole. The reader
// accepts such records, since the helper below calls value() on its result; the refusal comes from
// checked_question.
TEST(PublishingRecords, QuestionLimitsAndFingerprint) {
    auto question = [](const std::string& questions, const std::string& request = "r1") {
        return read_question(parse(R"({"requestId":")" + request + R"(","sessionId":"s","pillId":"p","questions":)" +
                                   questions + "}"))
            .value();
    };
    // The number added to each label keeps the labels different. Equal labels are refused by
    // themselves, which would hide what the option count does.
    auto opts = [](int n, const std::string& label = "L") {
        std::string out = "[";
        for (int i = 0; i < n; ++i)
            out += std::string(i ? "," : "") + R"({"label":")" + label + std::to_string(i) + "\"}";
        return out + "]";
    };
    auto item = [&](const std::string& text, const std::string& options) {
        return R"({"question":")" + text + R"(","options":)" + options + "}";
    };
    // The rows are filled by position and `published` comes last, so each row must spell out the
    // request id even where it equals the default.
    struct Case {
        std::string name, questions, request = "r1";
        bool published;
    };
    // Most rows sit at a limit or one past it: 8 and 9 options, 500 and 501 characters of
    // question, 120 and 121 of label, 300 and 301 of description. Lengths count characters and not
    // bytes, as the 240-byte label that passes shows.
    const Case cases[] = {
        {"one question", "[" + item("Q", opts(8)) + "]", "r1", true},
        {"no question", "[]", "r1", false},
        {"five questions",
         "[" + item("A", opts(1)) + "," + item("B", opts(1)) + "," + item("C", opts(1)) + "," + item("D", opts(1)) +
             "," + item("E", opts(1)) + "]",
         "r1", false},
        {"nine options", "[" + item("Q", opts(9)) + "]", "r1", false},
        {"empty request id", "[" + item("Q", opts(1)) + "]", "", false},
        {"blank question", "[" + item(" \\t", opts(1)) + "]", "r1", false},
        {"question of 500 characters", "[" + item(std::string(250, 'q') + std::string(250, 'e'), opts(1)) + "]", "r1",
         true},
        {"question of 501", "[" + item(std::string(501, 'q'), opts(1)) + "]", "r1", false},
        {"label of 120 two-byte characters", "[" + item("Q", R"([{"label":")" + repeat("\xc3\xa9", 120) + "\"}]") + "]",
         "r1", true},
        {"label of 121 two-byte characters", "[" + item("Q", R"([{"label":")" + repeat("\xc3\xa9", 121) + "\"}]") + "]",
         "r1", false},
        {"label of 121", "[" + item("Q", R"([{"label":")" + std::string(121, 'l') + "\"}]") + "]", "r1", false},
        {"blank label", "[" + item("Q", R"([{"label":"  "}])") + "]", "r1", false},
        {"description of 300",
         "[" + item("Q", R"([{"label":"a","description":")" + std::string(300, 'd') + "\"}]") + "]", "r1", true},
        {"description of 301",
         "[" + item("Q", R"([{"label":"a","description":")" + std::string(301, 'd') + "\"}]") + "]", "r1", false},
        {"two equal labels", "[" + item("Q", R"([{"label":"Yes"},{"label":"Yes"}])") + "]", "r1", false},
        {"labels differing in case", "[" + item("Q", R"([{"label":"Yes"},{"label":"yes"}])") + "]", "r1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(checked_question(question(c.questions, c.request)).has_value(), c.published);
    }

    // The digest of pillId, sessionId, the tool, the texts joined by a line feed and the request id.
    auto two = checked_question(question("[" + item("A", opts(1)) + "," + item("B", opts(2)) + "]")).value();
    // The shell works out the digest independently of the code under test. \037 is the octal
    // escape for the unit separator byte, which printf expands, and no line feed is added at the
    // end. sha256sum prints a file name after the digest, so only the first 64 hex digits are
    // kept.
    std::string expected =
        test::run_tool({"sh", "-c", R"(printf 'p\037s\037AskUserQuestion\037A\nB\037r1' | sha256sum)"}).substr(0, 64);
    EXPECT_EQ(two.fingerprint, expected);
    EXPECT_EQ(two.pillId, "p");
    EXPECT_EQ(two.questions.size(), 2U);
}

TEST(PublishingRecords, ServicesKeepKnownIdsOnceWithCleanTexts) {
    std::vector<hub::Service> in;
    for (const auto& v : parse(R"([
        {"id":"integration_github","title":"   GitHub is a title of thirty","headline":"h","reason":"\u0001 \u0002  ",
         "items":[{"label":"1","detail":"d1"},{"label":" "},{"label":"3"},{"label":"4"},{"label":"5"}]},
        {"id":"integration_github","title":"second"},
        {"id":"integration_slack","title":"s"},
        {"id":"INTEGRATION_STRIPE"},
        {"id":"integration_stripe","reason":"Payments\u0085"}])"))
        in.push_back(read_service(v).value());
    auto out = normalize_services(in);
    // Five entries become two: the second integration_github loses to the first, integration_slack
    // is not accepted, and the upper-case id does not match.
    ASSERT_EQ(out.size(), 2U);
    EXPECT_EQ(out[0].id, "integration_github");
    // The 24 characters are three spaces, 20 characters of text and one space. Trimming first
    // would have given "GitHub is a title of thi".
    EXPECT_EQ(out[0].title, "GitHub is a title of");  // cut to 24 with its leading spaces, then trimmed
    EXPECT_FALSE(out[0].reason);
    // The blank label is removed before the cut to three, so "4" still gets in and "5" does not.
    // Cutting first would leave two items.
    ASSERT_EQ(out[0].items.size(), 3U);
    EXPECT_EQ(out[0].items[0], (hub::ServiceItem{"1", "d1"}));
    EXPECT_EQ(out[0].items[1].label, "3");
    EXPECT_EQ(out[0].items[2].label, "4");
    EXPECT_EQ(out[1].reason, "Payments");
}

TEST(PublishingRecords, UsageTextLeavesOutPlansWithoutWindows) {
    struct Case {
        std::string name, json;
        std::optional<std::string> text;
    };
    // In the cleaned rows -5 becomes 0, 49.5 becomes 50, 100.4 becomes 100, and 250 credits become
    // 99. The plan loses its punctuation and disappears if nothing remains. An updatedAt of 0 is
    // left out while 9 is kept. A plan type alone does not keep the claude entry.
    const Case cases[] = {
        {"nothing", "{}", std::nullopt},
        {"windows that never reset", R"({"claude":{"fiveHour":{"usedPct":5,"resetsAt":0},"sevenDay":{"resetsAt":0}}})",
         std::nullopt},
        {"codex alone, cleaned",
         R"({"claude":{"planType":"Max"},"codex":{"fiveHour":{"usedPct":-5,"resetsAt":7},"sevenDay":{"usedPct":49.5,"resetsAt":8},"resetCredits":250,"planType":"Pro+ (max)!","updatedAt":0}})",
         R"({"type":"usage","codex":{"fiveHour":{"pct":0,"resetsAt":7},"sevenDay":{"pct":50,"resetsAt":8},"resetCredits":99,"plan":"Pro max"}})"},
        {"both, punctuation plan left out",
         R"({"claude":{"fiveHour":{"usedPct":100.4,"resetsAt":1},"planType":"+!","updatedAt":9},"codex":{"sevenDay":{"usedPct":1,"resetsAt":2}}})",
         R"({"type":"usage","claude":{"fiveHour":{"pct":100,"resetsAt":1},"updatedAt":9},"codex":{"sevenDay":{"pct":1,"resetsAt":2}}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The comparison is on the text itself, so the order of the keys counts too.
        EXPECT_EQ(usage_text(read_usage(parse(c.json)).value()), c.text);
    }
}

// A phone as the hub sees it: a real outbound queue, read without waiting.
struct Phone {
    explicit Phone(boost::asio::io_context& io) : queue(std::make_shared<server::Queue>(io.get_executor())) {}
    std::shared_ptr<server::Queue> queue;
    // Empties the queue, so each call returns just the lines queued since the last one. That is
    // why the tests call it once after subscribing and throw the result away. Items that are not
    // text are skipped.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        while (auto item = queue->try_pop())
            if (auto* text = std::get_if<server::SharedText>(&*item))
                out.push_back(**text);
        return out;
    }
};

TEST(PublishingToTheHub, UsageClearingIsSentOnceAndNotKept) {
    boost::asio::io_context io;
    hub::Hub hub;
    // The two phones differ in a single flag of their grants, so silence on the second shows that
    // the flag decides who hears about usage.
    Phone usage(io), other(io);
    (void)hub.subscribe(0, server::Sender(usage.queue), hub::Grant{{}, false, false, false, false, true, false});
    (void)hub.subscribe(0, server::Sender(other.queue), hub::Grant{});
    (void)usage.lines();
    (void)other.lines();

    auto plan = read_usage(parse(R"({"claude":{"fiveHour":{"usedPct":12,"resetsAt":3}}})")).value();
    auto none = read_usage(parse(R"({"claude":null})")).value();
    hub.publish_usage(usage_text(none));  // nothing stored, nothing to clear
    hub.publish_usage(usage_text(plan));
    hub.publish_usage(usage_text(plan));
    hub.publish_usage(usage_text(none));
    hub.publish_usage(usage_text(none));
    // Five publishes give two lines: the repeated plan is not sent again, and of the two clearings
    // after it only the first is sent, as a bare usage message.
    EXPECT_EQ(usage.lines(), (std::vector<std::string>{
                                 R"({"type":"usage","claude":{"fiveHour":{"pct":12,"resetsAt":3}}})",
                                 R"({"type":"usage"})",
                             }));
    EXPECT_TRUE(other.lines().empty());

    // A phone that comes later hears nothing about usage.
    Phone late(io);
    (void)hub.subscribe(0, server::Sender(late.queue), hub::Grant{{}, false, false, false, false, true, false});
    for (const auto& line : late.lines())
        EXPECT_EQ(line.find("\"usage\""), std::string::npos) << line;
}

TEST(PublishingToTheHub, ServicesReachOnlyThePhonesAllowedToSeeThem) {
    boost::asio::io_context io;
    hub::Hub hub;
    Phone github(io), stripe(io);
    (void)hub.subscribe(0, server::Sender(github.queue), hub::Grant{{"integration_github"}});
    (void)hub.subscribe(0, server::Sender(stripe.queue), hub::Grant{{"integration_stripe"}});
    (void)github.lines();
    (void)stripe.lines();
    auto publish = [&](const std::string& list) {
        std::vector<hub::Service> in;
        for (const auto& v : parse(list))
            in.push_back(read_service(v).value());
        hub.publish_services(normalize_services(in));
    };
    publish(R"([{"id":"integration_github","title":"GitHub"},{"id":"integration_stripe","title":"Stripe"}])");
    publish(R"([{"id":"integration_github","title":"GitHub"},{"id":"integration_stripe","title":"Stripe 2"}])");
    // For the github phone the second list changes nothing it may see, so it gets no line, and
    // this third one sends it an empty list. The stripe phone gets the first two lists and nothing
    // now, since its entry is unchanged.
    publish(R"([{"id":"integration_stripe","title":"Stripe 2"}])");
    EXPECT_EQ(
        github.lines(),
        (std::vector<std::string>{
            R"({"type":"services","services":[{"id":"integration_github","title":"GitHub","headline":"","items":[]}]})",
            R"({"type":"services","services":[]})",
        }));
    EXPECT_EQ(stripe.lines().size(), 2U);
}

TEST(PublishingToTheHub, DiffNamesAreCleanedAsFileNames) {
    // "  /  " gives an empty name here, where a session's file would be dropped. The escape \x07
    // takes in every hex digit after it, so it ends properly only because a dot follows.
    const std::pair<std::string, std::string> cases[] = {
        {"/repo/src/main.txt", "main.txt"},           {"dir/", "dir"}, {"  /  ", ""}, {"a\\b\\c\x07.h", "c.h"},
        {std::string(90, 'n'), std::string(80, 'n')},
    };
    for (const auto& [name, sent] : cases) {
        SCOPED_TRACE(name);
        hub::Diff d;
        d.name = name;
        auto parts = hub::diff_messages(d);
        // A diff with nothing but a name still makes one message, and parts[0] may be read only
        // once that is certain.
        ASSERT_EQ(parts.size(), 1U);
        EXPECT_EQ(parse(parts[0])["name"], sent);
    }
}

}  // namespace
}  // namespace pimu::phone_link::publishing
