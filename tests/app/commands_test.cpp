// The command table as the pages see it: names, threads, window guards, decoding and answers,
// driven through the headless shell and the real runtime.
#include "pages/commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "app/command_list.hpp"
#include "app/core_commands.hpp"
#include "core/app_handle.hpp"
#include "core/flags.hpp"
#include "core/runtime.hpp"
#include "platform/headless/shell.hpp"
#include "support/env_scope.hpp"
#include "support/temp_home.hpp"

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using pimu::platform::Reply;
namespace commands = pimu::commands;
namespace fs = std::filesystem;

namespace {

// Rows written down from the command reference, one of each shape: every page value type, optional
// values, records, several states, both threads and both window guards.
// name | runs on | states | page values (key:type, "?" for optional) | window.
const char* const reference_rows[] = {
    "boot|main|shared||any",
    "set_system_languages|main||languages:text list|any",
    "secret_set|task||key:text;value:text|any",
    "save_settings|task|shared|settings:record Settings|any",
    "approval_answer|main||requestId:text;answers:object|any",
    "recap_history|main|store|since:integer|any",
    "set_island_rect|main|shared|x:number;y:number;width:number;height:number;radius:number?|any",
    "open_session|task||sessionId:text?;path:text?|any",
    "chat_send|task|shared,chat|query:text;context:record ChatContext?;voice:boolean?|any",
    "phone_link_set_enabled|task|link,shared|enabled:boolean|settings",
    "phone_link_publish|main|link|sessions:list of SessionIn;approval:record ApprovalIn?|island",
    "phone_link_send_diff|main|link|conn:integer;diff:record DiffIn|island",
    "phone_chat_set_models|main|shared|models:text list|settings",
    "desktop_pudlet_set_asleep|main|desktop|asleep:boolean|any",
    "desktop_pudlet_carry_end|task||x:number;y:number|any",
};

// Spells an argument's type in the wording of reference_rows. Record and RecordList add the
// record's name, so a row that keeps its type but names another record still fails the comparison.
// The switch has no default; the "?" after it is what a value outside the listed types would give.
std::string type_name(const commands::Arg& a) {
    switch (a.type) {
        case commands::Type::Text:
            return "text";
        case commands::Type::Boolean:
            return "boolean";
        case commands::Type::Number:
            return "number";
        case commands::Type::Integer:
            return "integer";
        case commands::Type::TextList:
            return "text list";
        case commands::Type::Object:
            return "object";
        case commands::Type::Record:
            return "record " + std::string(a.record);
        case commands::Type::RecordList:
            return "list of " + std::string(a.record);
    }
    return "?";
}

// Renders a row in the notation of reference_rows, so one string comparison covers thread, states,
// page values and guard at once. States and values are joined in the order the row holds them, so
// swapping two of them counts as a difference. open_session, with no states and two optional
// texts, becomes "open_session|task||sessionId:text?;path:text?|any".
std::string describe(const commands::Row& r) {
    std::string out = std::string(r.name) + "|" + (r.runs_on == commands::RunsOn::Main ? "main" : "task") + "|";
    // The separator goes in front of each element but the first, so an empty list leaves nothing
    // between its bars, as between the last two bars of "boot|main|shared||any".
    for (std::size_t i = 0; i < r.states.size(); ++i)
        out += (i ? "," : "") + std::string(r.states[i]);
    out += "|";
    for (std::size_t i = 0; i < r.args.size(); ++i)
        out +=
            (i ? ";" : "") + std::string(r.args[i].key) + ":" + type_name(r.args[i]) + (r.args[i].optional ? "?" : "");
    out += "|";
    out += r.guard == commands::Guard::Settings ? "settings" : r.guard == commands::Guard::Island ? "island" : "any";
    return out;
}

// A valid value of each declared type, for calls that must get past decoding.
Json sample(const commands::Arg& a) {
    switch (a.type) {
        case commands::Type::Text:
            return "t";
        case commands::Type::Boolean:
            return true;
        case commands::Type::Number:
            // A fraction on purpose: decoding refuses 1.5 where an integer is declared, so a value
            // declared as a number but decoded as an integer would fail with this sample.
            return 1.5;
        case commands::Type::Integer:
            return 7;
        case commands::Type::TextList:
            return Json::array({"a", "b"});
        case commands::Type::Object:
            return Json::object({{"q", "a"}});
        case commands::Type::Record:
            // This passes as long as no reader that checks fields is registered for the record.
            // With a reader like the UsageIn one further down, which insists on percent, the same
            // value would be refused.
            return Json::object({{"field", 1}});
        case commands::Type::RecordList:
            return Json::array({Json::object({{"field", 1}})});
    }
    return nullptr;
}

// Fills in optional values too, so nothing is absent in the call. The keys go in by declaration
// order and the ordered JSON type keeps that order; echo builds its answer the same way, which is
// what lets a test compare the two as text.
Json sample_args(const commands::Row& r) {
    Json args = Json::object();
    for (const auto& a : r.args)
        args[std::string(a.key)] = sample(a);
    return args;
}

// Gives a label that the row's guard accepts. Rows open to any window are sent from "island" as
// well, so just the settings rows need a different label.
std::string window_for(const commands::Row& r) {
    return r.guard == commands::Guard::Settings ? "settings" : "island";
}

// Stand-ins for the managed states; the table only hands them over.
struct SharedState {
    // The boot body in StatesAreHandedOverAndAMissingOneIsReported answers with this number, so a
    // reply of "1" shows that the body read a real object.
    int id = 1;
};
// These are empty but must stay separate types: the application hands out a state by its C++ type,
// as app.state<SharedState>() does, and a key is registered for one type. ChatState also serves as
// the wrong type for the "shared" key.
struct LinkState {};
struct StoreState {};
struct DesktopState {};
struct ChatState {};

// Echoes what the body received: each declared page value, or "<absent>".
commands::Result echo(commands::Call& call) {
    Json seen = Json::object();
    // Walks the declared values, not the sent ones. Undeclared keys therefore drop out, and the
    // answer follows declaration order: secret_set called with {"value":"v","key":"k"} answers
    // {"key":"k","value":"v"}.
    for (const auto& a : call.row().args)
        seen[std::string(a.key)] = call.has(a.key) ? call.value(a.key) : Json("<absent>");
    return commands::Output::json(seen);
}

// Plugs a body into the application's table for the life of a test and puts the old one back.
class BodySwap {
public:
    BodySwap(const pimu::App& app, std::string name, commands::Body body)
        : m_registry(commands::registry(app.states())), m_name(std::move(name)) {
        // set_body returns the body it replaces. That one is kept for the destructor, so nested
        // swaps of one command unwind correctly when they end in reverse order, as local variables
        // do.
        m_old = m_registry->set_body(m_name, std::move(body));
    }
    ~BodySwap() { m_registry->set_body(m_name, std::move(m_old)); }
    // A copy would put the old body back as soon as it was destroyed, ending the swap while the
    // original object was still in use. Tests that need many swaps hold them through unique_ptr
    // for this reason.
    BodySwap(const BodySwap&) = delete;
    BodySwap& operator=(const BodySwap&) = delete;

private:
    // Shared ownership keeps the registry alive until the destructor has put the old body back.
    std::shared_ptr<commands::Registry> m_registry;
    std::string m_name;
    commands::Body m_old;
};

// Sets up a full application for each test: a headless shell whose main loop runs in the
// background, a runtime for task commands, and one managed object for each state key. The test's
// own thread is neither the main thread nor a task thread, so whatever a command body shares with
// the test needs a lock, an atomic or a future between them.
class CommandsTest : public ::testing::Test {
protected:
    CommandsTest() : runtime(1, 2), app(shell, runtime, std::make_shared<pimu::States>()) {
        // A state takes two steps: register_state ties the key used in the table's rows to a type,
        // and manage hands over the object of that type. With the key alone, a command that names
        // the state is refused as "not available".
        commands::register_state<SharedState>(app.states(), "shared");
        commands::register_state<LinkState>(app.states(), "link");
        commands::register_state<StoreState>(app.states(), "store");
        commands::register_state<DesktopState>(app.states(), "desktop");
        commands::register_state<ChatState>(app.states(), "chat");
        app.states().manage(std::make_shared<SharedState>());
        app.states().manage(std::make_shared<LinkState>());
        app.states().manage(std::make_shared<StoreState>());
        app.states().manage(std::make_shared<DesktopState>());
        app.states().manage(std::make_shared<ChatState>());
        shell.add_window("island");
        // The states, the window and this handler are all in place before run_in_background starts
        // the loop, so no call can meet a half-built application.
        shell.set_invoke_handler(commands::invoke_handler(app));
        shell.run_in_background();
    }
    // The runtime is stopped first, while the shell's loop is still going, and the loop is ended
    // after it. Both happen before the members are destroyed, which runs in reverse of their
    // declaration: app, runtime, shell and last the temporary home.
    ~CommandsTest() override {
        runtime.shutdown();
        shell.quit();
    }

    // Sends a call the way a page does and waits for its answer. The wait is bounded, so a lost
    // reply turns into the error "<no answer>", which fails the caller's comparison and names the
    // cause instead of hanging the whole run.
    Reply call(const std::string& window, const std::string& command, const std::string& args) {
        auto f = shell.invoke(window, command, args);
        if (f.wait_for(10s) != std::future_status::ready)
            return Reply::error("<no answer>");
        return f.get();
    }
    Reply callj(const std::string& window, const std::string& command, const Json& args) {
        return call(window, command, args.dump());
    }

    // Dispatches directly, counting how often the reply is used.
    struct Counted {
        // The counter and the promise are shared because the reply callback holds its own copy of
        // this struct. A late or repeated answer then still has something valid to write to, even
        // after the test has dropped its copy.
        std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
        std::shared_ptr<std::promise<Reply>> first = std::make_shared<std::promise<Reply>>();
        // A shared future, because the tests call get() twice, once for the kind and once for the
        // body, and a plain future allows that once. It has to be declared after the promise it is
        // taken from, since members are initialized in declaration order.
        std::shared_future<Reply> reply = first->get_future().share();
    };
    // Goes around the shell, so a test can choose the payload kind and watch the reply callback
    // itself. If known is given, it receives what commands::dispatch returned, which is false for
    // a name that is not in the table; in that case the callback stays unused.
    Counted dispatch(const std::string& window, const std::string& command, commands::Invocation::Payload payload,
                     const std::string& args, bool* known = nullptr) {
        Counted c;
        commands::Invocation inv{window, command, payload, args, [c](Reply r) {
                                     // fetch_add returns the count before the increment, so just
                                     // the first answer sees 0 and fulfils the promise. Setting a
                                     // promise twice throws, so a second answer is merely counted
                                     // and the test can report it as a wrong number.
                                     if (c.count->fetch_add(1) == 0)
                                         c.first->set_value(std::move(r));
                                 }};
        bool k = commands::dispatch(app, std::move(inv));
        if (known)
            *known = k;
        return c;
    }

    // The order of these members matters. The home comes first so that it is there before the
    // shell and the runtime start and is removed after they are gone; the application comes last
    // because it is constructed from the shell and the runtime.
    pimu::test::TempHome home;
    pimu::platform::headless::Shell shell;
    pimu::runtime::Runtime runtime;
    pimu::App app;
};

// Compares the serialized text, so key order, spacing and number format count: 3.5 and 4 must come
// back written just so. The body is printed when the kind is wrong, which shows the error text a
// command gave instead of its value.
void expect_json(const Reply& r, const std::string& json_text) {
    EXPECT_EQ(r.kind, Reply::Kind::Json) << r.body;
    EXPECT_EQ(r.body, json_text);
}

void expect_error(const Reply& r, const std::string& text) {
    EXPECT_EQ(r.kind, Reply::Kind::Error) << r.body;
    EXPECT_EQ(r.body, text);
}

}  // namespace

TEST(CommandTableTest, RowsMatchTheCommandReference) {
    const auto& rows = commands::table();
    for (const char* expected : reference_rows) {
        // The name is everything before the first bar, so "boot|main|shared||any" looks up "boot".
        std::string_view name(expected, std::string_view(expected).find('|'));
        SCOPED_TRACE(name);
        const auto* row = commands::find(name);
        // This has to stop the test, because the next line dereferences the row.
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(describe(*row), expected);
    }
    // The fixed order begins and ends so.
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front().name, "boot");
    EXPECT_EQ(rows.back().name, "desktop_pudlet_carry_end");

    std::size_t main = 0, task = 0, settings = 0, island = 0;
    std::set<std::string_view> names;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        // Compares addresses, so find must return the row inside the table and not a copy. If two
        // rows shared a name, find could return just one of them and the other would fail here,
        // with its index in the message.
        EXPECT_EQ(commands::find(r.name), &r) << i;
        (r.runs_on == commands::RunsOn::Main ? main : task)++;
        // A comparison adds 1 when it holds and 0 when it does not.
        settings += r.guard == commands::Guard::Settings;
        island += r.guard == commands::Guard::Island;
        names.insert(r.name);
    }
    // These totals guard the rows that reference_rows does not spell out. 77 main and 65 task rows
    // make the 142, and 14 plus 6 guarded rows leave 122 open to any window. Adding a row means
    // raising the total, one of the thread counts and, if it is guarded, one of the guard counts;
    // a strict one also raises the count in the next test.
    EXPECT_EQ(rows.size(), 142u);
    EXPECT_EQ(names.size(), 142u);
    EXPECT_EQ(main, 77u);
    EXPECT_EQ(task, 65u);
    EXPECT_EQ(settings, 14u);
    EXPECT_EQ(island, 6u);
}

// The pages' bridge is built from the list the table writes: one record per row, in table order,
// with the method's name, the command, its keys in declaration order and how it is called.
TEST(CommandTableTest, BridgeListIsWrittenFromTheTable) {
    const auto list = Json::parse(commands::bridge_list_json());
    const auto& rows = commands::table();
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.size(), rows.size());
    std::set<std::string> methods;
    std::size_t strict = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        const auto& record = list[i];
        // The four fields are command, keys, method and call. An extra field fails here even when
        // those four are right.
        EXPECT_EQ(record.size(), 4u);
        EXPECT_EQ(record.at("command"), std::string(rows[i].name));
        // Starts as an empty array because a default Json is null. A command without page values
        // must be listed with [], and null would not compare equal to that.
        Json keys = Json::array();
        for (const auto& a : rows[i].args)
            keys.push_back(std::string(a.key));
        EXPECT_EQ(record.at("keys"), keys);
        methods.insert(record.at("method").get<std::string>());
        // Counts the records whose call is exactly "strict"; any other value adds nothing to the
        // total checked below.
        strict += record.at("call") == "strict";
    }
    // Two commands that shared a method name would collapse into one entry of the set and leave it
    // smaller than the table. On the bridge, one of them could not be told from the other.
    EXPECT_EQ(methods.size(), rows.size());
    EXPECT_EQ(strict, 44u);

    // The method names the pages call, the ones that are not the name in camelCase among them.
    struct Case {
        const char* command;
        const char* method;
        const char* call;
    };
    // set_system_languages shows the plain rule, snake case turned into camel case. Others depart
    // from it: quit_app becomes quit, log_line becomes log, vscode is written VSCode, and the
    // desktop_pudlet_ commands lose the middle word, so desktop_pudlet_info is desktopInfo.
    const Case cases[] = {
        {"set_system_languages", "setSystemLanguages", "soft"},
        {"open_n8n", "openN8n", "soft"},
        {"quit_app", "quit", "soft"},
        {"log_line", "log", "soft"},
        {"open_in_vscode", "openInVSCode", "strict"},
        {"open_file_in_vscode", "openFileInVSCode", "strict"},
        {"desktop_pudlet_info", "desktopInfo", "soft"},
        {"desktop_pudlet_carry_end", "desktopCarryEnd", "soft"},
        {"memory_remember", "memoryRemember", "strict"},
        {"chat_send", "chatSend", "strict"},
        {"hooks_preview", "hooksPreview", "strict"},
        {"phone_link_send_diff", "phoneLinkSendDiff", "soft"},
        {"phone_relay_set_access", "phoneRelaySetAccess", "strict"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto it = std::find_if(list.begin(), list.end(), [&](const Json& r) { return r.at("command") == c.command; });
        ASSERT_NE(it, list.end());
        EXPECT_EQ(it->at("method"), c.method);
        EXPECT_EQ(it->at("call"), c.call);
        // The written list and page_method must agree, so code that asks for a single method name
        // gets the same one the pages were given.
        EXPECT_EQ(commands::page_method(*commands::find(c.command)), c.method);
    }
}

TEST(CommandTableTest, NamesMatchExactly) {
    // The variants cover letter case, padding on either side, a shorter prefix ("boo"), a longer
    // name ("boot_"), a hyphen for the underscore of log_line, and the empty name. A lookup that
    // compared just the common length would let "boo" or "boot_" through.
    for (std::string_view name : {"Boot", "boot ", " boot", "boo", "BOOT", "boot_", "log-line", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(commands::find(name), nullptr);
    }
    EXPECT_NE(commands::find("boot"), nullptr);
}

TEST(CommandTableTest, WindowGuardsCompareLabelsByteForByte) {
    EXPECT_TRUE(commands::require_settings_window("settings"));
    EXPECT_TRUE(commands::require_island_window("island"));
    // "island" is among the refused labels here and "settings" among those below: neither window
    // has the rights of the other. The texts are compared whole because they are what a page
    // receives as the error.
    for (std::string_view label : {"Settings", "settings ", "island", "pudlet", ""})
        EXPECT_EQ(commands::require_settings_window(label).error(),
                  "only the settings window may change what the phone can use");
    for (std::string_view label : {"Island", "island\n", "settings", "agent-overlay", ""})
        EXPECT_EQ(commands::require_island_window(label).error(), "only the island may publish to the phone");
}

TEST_F(CommandsTest, UnknownNamesAreRejectedWithTheNameAsWritten) {
    for (std::string name : {"Boot", "boot ", "boo", "no_such_command"}) {
        SCOPED_TRACE(name);
        expect_error(call("island", name, "{}"), "Command " + name + " not found");
        // Starts as true, so the false expected below can have come from dispatch alone.
        bool known = true;
        auto c = dispatch("island", name, commands::Invocation::Payload::Json, "{}", &known);
        EXPECT_FALSE(known);
        // dispatch does not answer an unknown name, it just reports it. The "not found" reply seen
        // above comes from the route through the shell, so code that calls dispatch directly has
        // to answer such a call itself.
        EXPECT_EQ(c.count->load(), 0);
    }
}

TEST_F(CommandsTest, DecodingFollowsTheDeclaredOrderAndTypes) {
    // The real bodies are replaced by echo, so the answers show what decoding passed on and no
    // real command acts on these values. The swaps are held by pointer because BodySwap cannot be
    // copied or moved, and they last until the test ends.
    std::vector<std::unique_ptr<BodySwap>> swaps;
    for (const char* name :
         {"secret_set", "set_island_rect", "set_paused", "memory_delete", "recap_history", "set_system_languages",
          "approval_answer", "quit_app", "chat_send", "open_session", "phone_link_publish", "spotify_control"})
        swaps.push_back(std::make_unique<BodySwap>(app, name, echo));

    // One call and its full answer. The name is there for the failure trace, since several cases
    // use the same command.
    struct Case {
        const char* name;
        const char* command;
        std::string args;
        Reply::Kind kind;
        std::string answer;  // JSON the body saw, or the whole error text
    };
    // Values are checked in declaration order and the first failure is the answer. For secret_set,
    // which declares key and then value, {"value":5} reports the missing key, not the wrong type
    // of value, and {"key":5} reports the wrong type of key, not the missing value. Null counts as
    // absent for an optional value but as a wrong type for a required one. Arguments that are a
    // list, or no text at all, act like an object without keys. 18446744073709551615 is 2^64-1,
    // above the signed 64-bit limit of 9223372036854775807.
    const Case cases[] = {
        {"missing required value", "secret_set", R"({"key":"a"})", Reply::Kind::Error,
         "command secret_set missing required key value"},
        {"first declared failure wins", "secret_set", R"({"value":5})", Reply::Kind::Error,
         "command secret_set missing required key key"},
        {"wrong type before a later missing key", "secret_set", R"({"key":5})", Reply::Kind::Error,
         "invalid args `key` for command `secret_set`: invalid type: integer `5`, expected a string"},
        {"number where text is expected", "secret_set", R"({"key":"a","value":5})", Reply::Kind::Error,
         "invalid args `value` for command `secret_set`: invalid type: integer `5`, expected a string"},
        {"both given", "secret_set", R"({"value":"v","key":"k"})", Reply::Kind::Json, R"({"key":"k","value":"v"})"},
        {"optional radius absent", "set_island_rect", R"({"x":1,"y":2,"width":3.5,"height":4})", Reply::Kind::Json,
         R"({"x":1,"y":2,"width":3.5,"height":4,"radius":"<absent>"})"},
        {"optional radius null", "set_island_rect", R"({"x":1,"y":2,"width":3,"height":4,"radius":null})",
         Reply::Kind::Json, R"({"x":1,"y":2,"width":3,"height":4,"radius":"<absent>"})"},
        {"optional radius given", "set_island_rect", R"({"x":1,"y":2,"width":3,"height":4,"radius":9.5})",
         Reply::Kind::Json, R"({"x":1,"y":2,"width":3,"height":4,"radius":9.5})"},
        {"required null is a wrong type", "set_island_rect", R"({"x":null,"y":2,"width":3,"height":4})",
         Reply::Kind::Error, "invalid args `x` for command `set_island_rect`: invalid type: null, expected a number"},
        {"undeclared keys are ignored", "set_paused", R"({"x":1,"paused":true})", Reply::Kind::Json,
         R"({"paused":true})"},
        {"integer", "memory_delete", R"({"index":2})", Reply::Kind::Json, R"({"index":2})"},
        {"fraction is not an integer", "memory_delete", R"({"index":1.5})", Reply::Kind::Error,
         "invalid args `index` for command `memory_delete`: invalid type: floating point `1.5`, expected an integer"},
        {"text is not an integer", "memory_delete", R"({"index":"2"})", Reply::Kind::Error,
         "invalid args `index` for command `memory_delete`: invalid type: a string, expected an integer"},
        {"integer beyond 64 bits", "memory_delete", R"({"index":18446744073709551615})", Reply::Kind::Error,
         "invalid args `index` for command `memory_delete`: invalid value: integer `18446744073709551615`, "
         "expected a 64-bit integer"},
        {"negative integer", "recap_history", R"({"since":-5})", Reply::Kind::Json, R"({"since":-5})"},
        {"list with a number", "set_system_languages", R"({"languages":["en",1]})", Reply::Kind::Error,
         "invalid args `languages` for command `set_system_languages`: invalid type: integer `1`, expected a "
         "string at index 1"},
        {"object expected", "approval_answer", R"({"requestId":"1-1","answers":[]})", Reply::Kind::Error,
         "invalid args `answers` for command `approval_answer`: invalid type: a list, expected an object"},
        {"object of any values", "approval_answer", R"({"requestId":"1-1","answers":{"q":["a","b"],"r":"c"}})",
         Reply::Kind::Json, R"({"requestId":"1-1","answers":{"q":["a","b"],"r":"c"}})"},
        {"arguments that are not an object", "secret_set", "[1,2]", Reply::Kind::Error,
         "command secret_set missing required key key"},
        {"no arguments at all", "set_paused", "", Reply::Kind::Error, "command set_paused missing required key paused"},
        {"nothing to decode", "quit_app", "", Reply::Kind::Json, "{}"},
        {"optional record null, optional flag absent", "chat_send", R"({"query":"hi","context":null})",
         Reply::Kind::Json, R"({"query":"hi","context":"<absent>","voice":"<absent>"})"},
        {"optional flag of the wrong type", "chat_send", R"({"query":"hi","voice":"yes"})", Reply::Kind::Error,
         "invalid args `voice` for command `chat_send`: invalid type: a string, expected a boolean"},
        {"two optional texts absent", "open_session", "{}", Reply::Kind::Json,
         R"({"sessionId":"<absent>","path":"<absent>"})"},
        {"camelCase key only", "open_session", R"({"session_id":"s","sessionId":"S"})", Reply::Kind::Json,
         R"({"sessionId":"S","path":"<absent>"})"},
        {"record list must be a list", "phone_link_publish", R"({"sessions":{}})", Reply::Kind::Error,
         "invalid args `sessions` for command `phone_link_publish`: invalid type: an object, expected a list of "
         "SessionIn"},
        {"optional number", "spotify_control", R"({"action":"seek","value":30})", Reply::Kind::Json,
         R"({"action":"seek","value":30})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // "island" suits all of these rows, the island-only phone_link_publish included, so no
        // window guard gets in the way of the decoding result.
        Reply r = call("island", c.command, c.args);
        EXPECT_EQ(r.kind, c.kind) << r.body;
        EXPECT_EQ(r.body, c.answer);
    }
    // Text that cannot be parsed has an error of its own, unlike empty text, which counts as no
    // arguments. Just the beginning is compared, so the rest of the message is free to change.
    auto bad = call("island", "secret_set", "{");
    EXPECT_EQ(bad.kind, Reply::Kind::Error);
    EXPECT_TRUE(bad.body.starts_with("command secret_set received arguments that are not JSON")) << bad.body;
}

TEST_F(CommandsTest, GuardsRunAfterDecodingAndStopTheBody) {
    // Atomic because the bodies run on the application's threads while the test reads the count
    // from its own.
    std::atomic<int> ran = 0;
    auto counting = [&](commands::Call& c) {
        ++ran;
        return echo(c);
    };
    BodySwap access(app, "phone_relay_set_access", counting);
    BodySwap publish(app, "phone_link_publish", counting);

    const std::string settings_text = "only the settings window may change what the phone can use";
    const std::string island_text = "only the island may publish to the phone";
    expect_error(callj("island", "phone_relay_set_access", Json{{"access", "all"}}), settings_text);
    expect_error(callj("pudlet", "phone_relay_set_access", Json{{"access", "all"}}), settings_text);
    // The same wrong window as above, but now without the required key: the answer is the decoding
    // error and not the guard's. This is what fixes the order, decoding first and the window guard
    // second.
    expect_error(callj("island", "phone_relay_set_access", Json::object()),
                 "command phone_relay_set_access missing required key access");
    expect_error(callj("settings", "phone_link_publish", Json{{"sessions", Json::array()}}), island_text);
    expect_error(callj("Island", "phone_link_publish", Json{{"sessions", Json::array()}}), island_text);
    expect_error(callj("settings", "phone_link_publish", Json::object()),
                 "command phone_link_publish missing required key sessions");
    // Six calls were refused so far, four by a guard and two by decoding, and none of them may
    // have reached a body.
    EXPECT_EQ(ran.load(), 0);

    expect_json(callj("settings", "phone_relay_set_access", Json{{"access", "all"}}), R"({"access":"all"})");
    expect_json(callj("island", "phone_link_publish", Json{{"sessions", Json::array()}}),
                R"({"sessions":[],"approval":"<absent>"})");
    EXPECT_EQ(ran.load(), 2);
}

TEST_F(CommandsTest, BytesPayloadFailsOnlyForRequiredValues) {
    BodySwap a(app, "secret_set", echo), b(app, "open_in_vscode", echo), c(app, "quit_app", echo),
        d(app, "set_island_rect", echo);
    struct Case {
        const char* command;
        Reply::Kind kind;
        std::string answer;
    };
    // A bytes payload carries no keys, so the first required value fails: key for secret_set and x
    // for set_island_rect. The path of open_in_vscode is optional and merely reads as absent, and
    // quit_app has nothing to decode, so both reach their bodies.
    const Case cases[] = {
        {"secret_set", Reply::Kind::Error,
         "command secret_set expected a value for key key but the IPC call used a bytes payload"},
        {"set_island_rect", Reply::Kind::Error,
         "command set_island_rect expected a value for key x but the IPC call used a bytes payload"},
        {"open_in_vscode", Reply::Kind::Json, R"({"path":"<absent>"})"},
        {"quit_app", Reply::Kind::Json, "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // The length is given explicitly because the first byte is zero; built from the literal
        // alone, the string would be empty. The call goes through dispatch because that is where
        // the test can set the payload kind.
        auto counted = dispatch("island", c.command, commands::Invocation::Payload::Bytes, std::string("\x00\xff", 2));
        ASSERT_EQ(counted.reply.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(counted.reply.get().kind, c.kind);
        EXPECT_EQ(counted.reply.get().body, c.answer);
    }
}

TEST_F(CommandsTest, StatesAreHandedOverAndAMissingOneIsReported) {
    std::shared_ptr<SharedState> seen;
    BodySwap boot(app, "boot", [&](commands::Call& call) {
        // Written on the application's thread and read by the test after the reply has arrived, so
        // the two accesses do not overlap.
        seen = call.state<SharedState>("shared");
        return commands::Output::json(seen->id);
    });
    expect_json(call("island", "boot", "{}"), "1");
    // Compares the pointers: the body must get the very object the application manages, not a copy
    // of it.
    EXPECT_EQ(seen, app.state<SharedState>());

    // A body asking for a state with the wrong type fails as a call, not as a crash.
    BodySwap wrong(app, "reposition", [](commands::Call& call) {
        (void)call.state<ChatState>("shared");
        return commands::Output::null();
    });
    auto r = call("island", "reposition", "{}");
    EXPECT_EQ(r.kind, Reply::Kind::Error);
    // Just the beginning is fixed; the rest is the text of the exception that the wrong type
    // raised inside the call.
    EXPECT_TRUE(r.body.starts_with("command reposition failed: ")) << r.body;

    // A registered key whose state the application does not hold yet.
    struct Unmanaged {};
    // Ties "desktop" to a type the application holds no object of, replacing the fixture's
    // registration. The states a row names are checked before its body runs: echo never asks for a
    // state, and the call is refused all the same.
    commands::register_state<Unmanaged>(app.states(), "desktop");
    BodySwap pet(app, "desktop_pudlet_info", echo);
    expect_error(call("island", "desktop_pudlet_info", "{}"),
                 "state `desktop` is not available to command `desktop_pudlet_info`");
    // Registration can fail as well: the same type that was accepted under "desktop" is refused
    // under "pending" with an exception.
    EXPECT_THROW(commands::register_state<Unmanaged>(app.states(), "pending"), std::invalid_argument);
}

TEST_F(CommandsTest, EachApplicationHasItsOwnBodiesAndStateKeys) {
    // A second application in the same process, on a shell of its own.
    pimu::platform::headless::Shell other_shell;
    // Shares the runtime with the fixture's application but has States of its own. Bodies and
    // state keys are looked up through those States, so this is what keeps the two applications
    // apart.
    pimu::App other(other_shell, runtime, std::make_shared<pimu::States>());
    // The object is managed but never registered under a key. A command that needs "shared"
    // therefore cannot find it here, although the application holds an object of that type.
    other.states().manage(std::make_shared<SharedState>());
    other_shell.add_window("island");
    other_shell.set_invoke_handler(commands::invoke_handler(other));
    other_shell.run_in_background();
    // Ends the second shell's loop on every way out of the test, including an early return from an
    // ASSERT. It is declared after the shell and the application, so it runs before either of them
    // is destroyed.
    struct Quit {
        pimu::platform::headless::Shell& shell;
        ~Quit() { shell.quit(); }
    } quit{other_shell};

    BodySwap mine(app, "reposition", [](commands::Call& call) {
        return commands::Output::json(call.state<SharedState>("shared") != nullptr);
    });
    EXPECT_EQ(call("island", "reposition", "{}").body, "true");

    // The other application keeps the body it started with and has no key registered.
    EXPECT_EQ(commands::registry(other.states())->has_body("reposition"), commands::Registry().has_body("reposition"));
    EXPECT_FALSE(commands::registry(other.states())->state("shared"));
    auto theirs = other_shell.invoke("island", "reposition", "{}");
    ASSERT_EQ(theirs.wait_for(10s), std::future_status::ready);
    auto r = theirs.get();
    EXPECT_EQ(r.kind, Reply::Kind::Error);
    // Which text arrives depends on whether reposition has a built-in body. Both are accepted
    // because both prove the point: the body swapped in above, which answers "true", did not run
    // here.
    EXPECT_TRUE(r.body == "state `shared` is not available to command `reposition`" ||
                r.body == "reposition is not built yet")
        << r.body;
}

TEST_F(CommandsTest, RecordReadersCheckAndConvertRecords) {
    struct Usage {
        double percent;
    };
    // A reader receives the raw JSON of one record and returns either the converted value or an
    // error text. The text is placed after the "invalid args" prefix by the decoder. The type put
    // into the std::any has to be the one the body later asks for, here Usage in c.record<Usage>.
    commands::add_record_reader(app.states(), "UsageIn", [](const Json& v) -> std::expected<std::any, std::string> {
        // The order of these checks matters: reading a missing key from a const Json with [] is
        // undefined behaviour, so contains must come before the type check.
        if (!v.is_object() || !v.contains("percent") || !v["percent"].is_number())
            return std::unexpected(std::string("missing field `percent`"));
        return Usage{v["percent"].get<double>()};
    });
    // For a list of records the reader runs on single elements, and the decoder adds the position:
    // with {"a", 1} the first element passes and the second gives "expected a service id at index
    // 1".
    commands::add_record_reader(app.states(), "ServiceIn", [](const Json& v) -> std::expected<std::any, std::string> {
        if (!v.is_string())
            return std::unexpected(std::string("expected a service id"));
        return v.get<std::string>();
    });
    BodySwap usage(app, "phone_link_publish_usage",
                   [](commands::Call& c) { return commands::Output::json(c.record<Usage>("usage").percent); });
    BodySwap services(app, "phone_link_publish_services", [](commands::Call& c) {
        return commands::Output::json(Json(c.records<std::string>("services")));
    });

    expect_json(callj("island", "phone_link_publish_usage", Json{{"usage", {{"percent", 42.5}}}}), "42.5");
    expect_error(callj("island", "phone_link_publish_usage", Json{{"usage", {{"pct", 1}}}}),
                 "invalid args `usage` for command `phone_link_publish_usage`: missing field `percent`");
    expect_json(callj("island", "phone_link_publish_services", Json{{"services", {"a", "b"}}}), R"(["a","b"])");
    expect_error(callj("island", "phone_link_publish_services", Json{{"services", {"a", 1}}}),
                 "invalid args `services` for command `phone_link_publish_services`: expected a service id at index 1");
}

// Every row, called with valid arguments from the window it accepts, runs its body on the thread the
// table names and receives exactly the values that were sent.
TEST_F(CommandsTest, EveryRowRunsOnItsThreadAndReceivesItsValues) {
    struct Seen {
        bool on_main = false;
        std::string window;
    };
    // Main-thread bodies, task bodies and the test itself all touch the map, so each access takes
    // this lock.
    std::mutex mutex;
    // std::less<> allows a lookup by string_view, which the contains call on row.name below relies
    // on.
    std::map<std::string, Seen, std::less<>> seen;
    // Declared after the mutex and the map because the bodies refer to both: the swaps are
    // destroyed first, and the old bodies are back before the captured objects go. All swaps are
    // in place before the first call, so no real command runs in this test.
    std::vector<std::unique_ptr<BodySwap>> swaps;
    for (const auto& row : commands::table())
        swaps.push_back(std::make_unique<BodySwap>(app, std::string(row.name), [&](commands::Call& call) {
            std::lock_guard lock(mutex);
            seen[std::string(call.name())] = {shell.is_main_thread(), call.window()};
            return echo(call);
        }));

    for (const auto& row : commands::table()) {
        SCOPED_TRACE(row.name);
        Json args = sample_args(row);
        Reply r = callj(window_for(row), std::string(row.name), args);
        // Equal text means that nothing was lost, added, converted or reordered between the page
        // and the body.
        expect_json(r, args.dump());
        // Taken after the reply has arrived. Holding it during the call would block the body,
        // which needs the same lock, and the call would run into its time limit.
        std::lock_guard lock(mutex);
        ASSERT_TRUE(seen.contains(row.name));
        EXPECT_EQ(seen[std::string(row.name)].on_main, row.runs_on == commands::RunsOn::Main);
        EXPECT_EQ(seen[std::string(row.name)].window, window_for(row));
    }
}

TEST_F(CommandsTest, MainThreadCommandOnTheMainThreadIsAnsweredDuringTheCall) {
    // As the desktop shell does it: the call arrives on the main loop.
    std::promise<bool> answered_at_once;
    // Runs the call on the shell's main thread, the thread set_paused itself belongs to. Its body
    // must then run inside invoke; if it were queued for the loop instead, it could not start
    // until this function had returned.
    shell.post_main([&] {
        auto reply = shell.invoke("island", "set_paused", R"({"paused":false})");
        // Waiting zero seconds only looks at the state of the reply. A real wait here would hold
        // up the loop and could hide the difference being tested.
        answered_at_once.set_value(reply.wait_for(0s) == std::future_status::ready);
    });
    EXPECT_TRUE(answered_at_once.get_future().get());
}

TEST_F(CommandsTest, LongTaskDoesNotDelayALaterMainThreadCommand) {
    std::promise<void> release;
    // A shared future can be copied into the body. If an ASSERT ends the test before the release,
    // destroying the promise makes the future ready as well, so the waiting body is let go and
    // does not hold up the shutdown.
    auto gate = release.get_future().share();
    BodySwap slow(app, "codex_plan_usage", [gate](commands::Call&) {
        gate.wait();
        return commands::Output::json("usage");
    });
    auto task = shell.invoke("island", "codex_plan_usage", "{}");
    auto main_call = shell.invoke("island", "log_line", R"({"message":"after the task"})");
    ASSERT_EQ(main_call.wait_for(10s), std::future_status::ready);
    expect_json(main_call.get(), "null");
    // The later command has been answered while the earlier one still waits at the gate, so the
    // two did not queue behind each other.
    EXPECT_NE(task.wait_for(0s), std::future_status::ready);
    release.set_value();
    ASSERT_EQ(task.wait_for(10s), std::future_status::ready);
    expect_json(task.get(), R"("usage")");
}

TEST_F(CommandsTest, HundredConcurrentTasksAreAllAnswered) {
    constexpr int calls = 100;
    std::mutex mutex;
    std::condition_variable all_in;
    int inside = 0;
    // Each body waits until all hundred are running at once: only concurrent tasks get past it.
    BodySwap body(app, "memory_remember", [&](commands::Call& call) -> commands::Result {
        std::unique_lock lock(mutex);
        ++inside;
        all_in.notify_all();
        // The wait gives up the lock, so the other bodies can enter and raise the count. Its 20
        // seconds are fewer than the 30 the test waits for each reply: when too few tasks run at
        // once, the test gets the explaining error text and not a bare timeout.
        if (!all_in.wait_for(lock, 20s, [&] { return inside >= calls; }))
            return std::unexpected(std::string("not all tasks ran at once"));
        return commands::Output::json(call.text("text"));
    });
    std::vector<std::future<Reply>> replies;
    for (int i = 0; i < calls; ++i)
        replies.push_back(shell.invoke("island", "memory_remember", Json{{"text", std::to_string(i)}}.dump()));
    // The bodies may finish in any order, but each reply must belong to its own call: call 7 sends
    // the text 7 and has to get "7" back.
    for (int i = 0; i < calls; ++i) {
        ASSERT_EQ(replies[i].wait_for(30s), std::future_status::ready) << i;
        expect_json(replies[i].get(), "\"" + std::to_string(i) + "\"");
    }
}

TEST_F(CommandsTest, EveryCallIsAnsweredExactlyOnce) {
    BodySwap ok_main(app, "agent_stop", [](commands::Call&) { return commands::Output::json(true); });
    BodySwap fails_task(app, "memory_clear", [](commands::Call&) -> commands::Result {
        return std::unexpected(std::string("the memory file is locked"));
    });
    BodySwap throws_main(app, "voice_status",
                         [](commands::Call&) -> commands::Result { throw std::runtime_error("boom"); });
    // An int is not a std::exception and carries no text, so the expected answer stops after
    // "failed", where the runtime_error above adds ": boom".
    BodySwap throws_task(app, "voice_download", [](commands::Call&) -> commands::Result { throw 42; });
    // video_open declares no value called "nothing". Asking for it is a mistake in the body, and
    // it comes back as a failed call that names the undeclared value.
    BodySwap bad_getter(app, "video_open", [](commands::Call& c) { return commands::Output::json(c.text("nothing")); });

    struct Case {
        const char* command;
        const char* window;
        const char* args;
        Reply::Kind kind;
        std::string answer;
    };
    const Case cases[] = {
        {"agent_stop", "island", "{}", Reply::Kind::Json, "true"},
        {"memory_clear", "island", "{}", Reply::Kind::Error, "the memory file is locked"},
        {"voice_status", "island", "{}", Reply::Kind::Error, "command voice_status failed: boom"},
        {"voice_download", "island", "{}", Reply::Kind::Error, "command voice_download failed"},
        {"video_open", "island", "{}", Reply::Kind::Error,
         "command video_open failed: command video_open declares no argument nothing"},
        {"secret_set", "island", "{}", Reply::Kind::Error, "command secret_set missing required key key"},
        {"phone_link_pairing", "island", "{}", Reply::Kind::Error,
         "only the settings window may change what the phone can use"},
    };
    // All calls are sent before the first answer is awaited, so main-thread and task commands
    // overlap. An entry here belongs to the case with the same index.
    std::vector<Counted> counted;
    for (const auto& c : cases)
        counted.push_back(dispatch(c.window, c.command, commands::Invocation::Payload::Json, c.args));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].command);
        ASSERT_EQ(counted[i].reply.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(counted[i].reply.get().kind, cases[i].kind);
        EXPECT_EQ(counted[i].reply.get().body, cases[i].answer);
    }
    // Let any stray second answer arrive before counting: a round trip through both threads.
    ASSERT_EQ(shell.invoke("island", "memory_clear", "{}").wait_for(10s), std::future_status::ready);
    ASSERT_EQ(shell.invoke("island", "agent_stop", "{}").wait_for(10s), std::future_status::ready);
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(counted[i].count->load(), 1) << cases[i].command;

    // Read after the replies have come in, so a failure must be in the log by the time its command
    // is answered. Bodies that throw are logged, with the exception's text where there is one;
    // calls refused during decoding leave no line.
    auto log = pimu::test::read_text(home.data() / "pimu.log");
    EXPECT_NE(log.find("commands: voice_status failed: boom"), std::string::npos) << log;
    EXPECT_NE(log.find("commands: voice_download failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("missing required key"), std::string::npos) << "decoding failures are not logged";
}

// Lists the rows whose body is still missing, as a page would find them.
TEST_F(CommandsTest, ListsTheRowsNotBuiltYet) {
    // Every row runs once: quitting would end the shell's loop, and the opener and the editor are
    // kept from starting anything.
    BodySwap no_quit(app, "quit_app", [](commands::Call&) { return commands::Output::null(); });
    pimu::test::EnvScope env;
    env.set("PATH", home.path().string());
    std::vector<std::string> found;
    for (const auto& row : commands::table()) {
        Reply r = callj(window_for(row), std::string(row.name), sample_args(row));
        // The whole text has to match. The real bodies run here and may well refuse the sample
        // values with errors of their own; those commands count as built.
        if (r.kind == Reply::Kind::Error && r.body == std::string(row.name) + " is not built yet")
            found.push_back(std::string(row.name));
    }
    // The sample for a boolean is true, so the loop has just switched the process-wide pause flag
    // on through set_paused. It is cleared so that later tests do not start paused.
    pimu::PAUSED = false;
    auto unbuilt = commands::registry(app.states())->unbuilt();
    // This compares the order too: found was filled in table order, so the registry must list its
    // unbuilt commands in that order.
    EXPECT_EQ(found, std::vector<std::string>(unbuilt.begin(), unbuilt.end()));
    std::map<std::string_view, std::vector<std::string_view>> by_owner;
    for (auto name : unbuilt)
        by_owner[commands::find(name)->owner].push_back(name);
    std::cout << found.size() << " of " << commands::table().size() << " commands are not built yet:\n";
    for (const auto& [owner, names] : by_owner) {
        std::cout << "  " << owner << " (" << names.size() << "):";
        for (auto n : names)
            std::cout << ' ' << n;
        std::cout << '\n';
    }
    // Asks merely that some command is built. The list printed above can shrink without this test
    // having to change.
    EXPECT_LT(found.size(), commands::table().size());
}

// ---- the core bodies built here ----------------------------------------------------------------

TEST_F(CommandsTest, LogLineWritesThePagesMessageUnchanged) {
    expect_json(callj("settings", "log_line", Json{{"message", "first\nsecond \"quoted\""}}), "null");
    auto log = pimu::test::read_text(home.data() / "pimu.log");
    // "YYYY-MM-DD HH:MM:SS ui  first\nsecond ..."
    auto at = log.find(" ui  first\nsecond \"quoted\"\n");
    ASSERT_NE(at, std::string::npos) << log;
    // The date takes 10 characters, the space 1 and the time 8, which makes 19. Finding the text
    // at that position also shows that this is the first line of the log, with nothing written
    // before it.
    EXPECT_EQ(at, 19u);
}

TEST_F(CommandsTest, SetPausedWritesTheFlagAndReloadSoundsTellsEveryWindow) {
    // Both values are sent, so at least one of them changes the flag whatever it was before.
    // Ending on false leaves it cleared for the tests that follow.
    expect_json(callj("island", "set_paused", Json{{"paused", true}}), "null");
    EXPECT_TRUE(pimu::PAUSED.load());
    expect_json(callj("island", "set_paused", Json{{"paused", false}}), "null");
    EXPECT_FALSE(pimu::PAUSED.load());

    expect_json(call("settings", "reload_sounds", "{}"), "null");
    // The event may arrive after the command's reply, hence the wait. Its target "*" stands for
    // all windows, although the call came from just one.
    auto ev = shell.wait_for_event("sounds-changed", 5s);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->target, "*");
    EXPECT_EQ(ev->payload_json, "null");
}

TEST_F(CommandsTest, CustomSoundsFollowTheNameAndFileRules) {
    // No sounds folder yet: nothing is kept.
    expect_json(callj("island", "custom_sounds", Json{{"names", {"ding"}}}), "[]");

    auto dir = home.data() / "sounds";
    // Two usable files for one name: the .wav is expected to win over the .mp3.
    pimu::test::write_text(dir / "ding.wav", "WAV");
    pimu::test::write_text(dir / "ding.mp3", "MP3");
    // An empty file does not qualify and does not end the search either, so chime is found as
    // chime.mp3.
    pimu::test::write_text(dir / "chime.wav", "");
    pimu::test::write_text(dir / "chime.mp3", "MP3");
    pimu::test::write_text(dir / "target.bin", "LINKED");
    // A symbolic link to a regular file is accepted. The link's own name and ending count, not
    // those of target.bin.
    fs::create_symlink(dir / "target.bin", dir / "link.ogg");
    // A directory with a fitting name must not be taken for a sound.
    fs::create_directories(dir / "folder.wav");
    // From here on the files exist but their names break the rule: a capital, a digit, a hyphen
    // and no name at all. They are there so that a refusal comes from the name and not from a
    // missing file.
    pimu::test::write_text(dir / "Ding.wav", "X");
    pimu::test::write_text(dir / "d1.wav", "X");
    pimu::test::write_text(dir / "a-b.wav", "X");
    pimu::test::write_text(dir / ".wav", "X");
    // The longest name that is accepted has 32 characters; the file after it has 33 and is
    // refused.
    pimu::test::write_text(dir / (std::string(32, 'a') + ".caf"), "X");
    pimu::test::write_text(dir / (std::string(33, 'a') + ".caf"), "X");
    pimu::test::write_text(dir / "big.wav", "");
    // Resizing sets the length without writing the content. This file is one byte over the limit,
    // while big.flac below is exactly at it, so the limit itself is still allowed and "big"
    // resolves to the .flac.
    fs::resize_file(dir / "big.wav", pimu::core_commands::max_sound_bytes + 1);
    pimu::test::write_text(dir / "big.flac", "");
    fs::resize_file(dir / "big.flac", pimu::core_commands::max_sound_bytes);

    struct Case {
        std::string name;
        std::string file;  // "" when no file qualifies
    };
    const Case cases[] = {
        {"ding", "ding.wav"},
        {"chime", "chime.mp3"},
        {"link", "link.ogg"},
        {"folder", ""},
        {"Ding", ""},
        {"d1", ""},
        {"a-b", ""},
        {"", ""},
        {std::string(32, 'a'), std::string(32, 'a') + ".caf"},
        {std::string(33, 'a'), ""},
        {"big", "big.flac"},
        {"nope", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Asks the lookup directly, so a failing case points to the name and file rules and not to
        // the command around them.
        auto found = pimu::core_commands::find_custom_sound(dir, c.name);
        EXPECT_EQ(found ? found->filename().string() : "", c.file);
    }

    // The answer keeps the order of the request and its repeats, and leaves out names without a
    // usable file: "ding" is listed twice because it was asked for twice.
    expect_json(callj("island", "custom_sounds", Json{{"names", {"ding", "Ding", "nope", "chime", "ding"}}}),
                R"(["ding","chime","ding"])");
    auto bytes = callj("island", "custom_sound", Json{{"name", "ding"}});
    EXPECT_EQ(bytes.kind, Reply::Kind::Bytes);
    EXPECT_EQ(bytes.body, "WAV");
    EXPECT_EQ(callj("island", "custom_sound", Json{{"name", "link"}}).body, "LINKED");
    // A name that breaks the rule gets the same wording as one without a file, so a page cannot
    // tell the two cases apart.
    expect_error(callj("island", "custom_sound", Json{{"name", "Ding"}}), "no custom sound for Ding");
    expect_error(callj("island", "custom_sound", Json{{"name", "nope"}}), "no custom sound for nope");
}
