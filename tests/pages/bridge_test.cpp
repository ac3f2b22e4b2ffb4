/*
 * Checks the messages a page sends to the program, first their decoding alone and then their whole
 * route. decode() turns the text into an Invoke, an Emit or an error; route() passes an Invoke to
 * the handler and an Emit to a window of the headless shell, and answers through the reply
 * function it was given. The routing tests hold it to one answer per message, whatever the handler
 * does: answer twice, throw, stay silent or answer later from another thread.
 */
#include <future>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pages/bridge.hpp"
#include "platform/headless/shell.hpp"

using pimu::platform::Reply;
using Json = nlohmann::ordered_json;

TEST(BridgeTest, DecodesTheTwoEnvelopes) {
    // The filled fields choose the check: an error means decoding must fail, a command means an
    // Invoke, and otherwise an Emit is expected. Trailing fields left out of a row stay empty.
    struct Case {
        const char* name;
        const char* message;
        std::optional<std::string> command, args, label, event, payload, error;
    };
    Case cases[] = {
        {"invoke", R"({"cmd":"boot","args":{"a":[1,"é"]}})", "boot", R"({"a":[1,"é"]})"},
        {"invoke without args", R"({"cmd":"boot"})", "boot", "{}"},
        {"invoke with null args", R"({"cmd":"boot","args":null})", "boot", "{}"},
        {"args not an object",
         R"({"cmd":"boot","args":[1]})",
         {},
         {},
         {},
         {},
         {},
         "command arguments must be an object"},
        {"empty command", R"({"cmd":""})", {}, {}, {}, {}, {}, "malformed bridge message"},
        {"command not text", R"({"cmd":7})", {}, {}, {}, {}, {}, "malformed bridge message"},
        {"emit",
         R"({"emit":"pudlet","event":"pet-snapshot","payload":{"q":"\"</script>\n"}})",
         {},
         {},
         "pudlet",
         "pet-snapshot",
         R"({"q":"\"</script>\n"})"},
        {"emit without payload", R"({"emit":"pudlet","event":"e"})", {}, {}, "pudlet", "e", "null"},
        {"emit without event", R"({"emit":"pudlet"})", {}, {}, {}, {}, {}, "malformed bridge message"},
        {"not an object", R"("boot")", {}, {}, {}, {}, {}, "malformed bridge message"},
        {"not JSON", R"({cmd:boot})", {}, {}, {}, {}, {}, "malformed bridge message"},
        {"neither", R"({"label":"island"})", {}, {}, {}, {}, {}, "malformed bridge message"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = pimu::bridge::decode(c.message);
        if (c.error) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), *c.error);
        } else if (c.command) {
            ASSERT_TRUE(got);
            // std::get throws if the message decoded to the other kind, which fails the test.
            auto& inv = std::get<pimu::bridge::Invoke>(*got);
            EXPECT_EQ(inv.command, *c.command);
            // Parsed before comparing, so spacing and the choice of escapes do not matter.
            EXPECT_EQ(Json::parse(inv.args_json), Json::parse(*c.args));
        } else {
            ASSERT_TRUE(got);
            auto& emit = std::get<pimu::bridge::Emit>(*got);
            EXPECT_EQ(emit.label, *c.label);
            EXPECT_EQ(emit.event, *c.event);
            EXPECT_EQ(Json::parse(emit.payload_json), Json::parse(*c.payload));
        }
    }
}

namespace {

// Routes one message and returns every reply it produced (there must be exactly one).
std::vector<Reply> route(pimu::platform::Shell& shell, const pimu::platform::InvokeHandler& handler,
                         std::string_view message, std::string label = "island") {
    std::vector<Reply> replies;
    // The callback refers to the local vector, so this helper suits only handlers that are done
    // with their reply when route() returns. The reply kept for later below calls the bridge
    // directly for that reason.
    pimu::bridge::route(shell, handler, std::move(label), message, [&](Reply r) { replies.push_back(r); });
    return replies;
}

}  // namespace

TEST(BridgeTest, EveryInvokeIsAnsweredExactlyOnce) {
    pimu::platform::headless::Shell shell;
    std::string seen_label;
    pimu::platform::ReplyFn kept;
    pimu::platform::InvokeHandler handler = [&](std::string label, std::string cmd, std::string args,
                                                pimu::platform::ReplyFn reply) {
        seen_label = label;
        if (cmd == "twice") {
            // The first answer counts and the second is discarded without an error.
            reply(Reply::json("1"));
            reply(Reply::json("2"));
        } else if (cmd == "throws") {
            // The exception must not leave route(); its text becomes the body of the error reply.
            throw std::runtime_error("boom");
        } else if (cmd == "answers-then-throws") {
            reply(Reply::json("\"ok\""));
            // The answer has already gone out, so this exception must not add an error reply to
            // it.
            throw std::runtime_error("late");
        } else if (cmd == "later") {
            // The copy outlives the handler's return, and while it exists the call must not be
            // reported as unanswered.
            kept = reply;
        } else if (cmd == "echo") {
            reply(Reply::json(args));
        }
        // "drops": the reply is dropped unanswered
    };
    struct Case {
        const char* cmd;
        Reply::Kind kind;
        std::string body;
    };
    for (auto c :
         {Case{"twice", Reply::Kind::Json, "1"}, Case{"throws", Reply::Kind::Error, "boom"},
          Case{"answers-then-throws", Reply::Kind::Json, "\"ok\""},
          Case{"drops", Reply::Kind::Error, "drops gave no answer"}, Case{"echo", Reply::Kind::Json, R"({"x":1})"}}) {
        SCOPED_TRACE(c.cmd);
        auto replies = route(shell, handler, Json{{"cmd", c.cmd}, {"args", {{"x", 1}}}}.dump(), "settings");
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].kind, c.kind);
        EXPECT_EQ(replies[0].body, c.body);
        EXPECT_EQ(seen_label, "settings");
    }
    // A reply kept for later answers once, from another thread, and not again when dropped.
    std::promise<Reply> later;
    int count = 0;
    pimu::bridge::route(shell, handler, "island", R"({"cmd":"later"})", [&](Reply r) {
        ++count;
        later.set_value(r);
    });
    // Moving the reply into the thread leaves no copy behind here, so by the end of join() it has
    // been both called and destroyed, and count would show an extra answer from either. The
    // explicit length of 2 is needed because the first byte is NUL, which would end a C string.
    std::thread([r = std::move(kept)] { r(Reply::bytes(std::string("\0\xff", 2))); }).join();
    EXPECT_EQ(later.get_future().get().body, std::string("\0\xff", 2));
    EXPECT_EQ(count, 1);

    // With an empty handler, a command still gets its one answer, an error naming the command.
    auto none = route(shell, {}, R"({"cmd":"boot"})");
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].body, "Command boot not found");
}

TEST(BridgeTest, PageEmitsReachTheNamedWindowOnly) {
    pimu::platform::headless::Shell shell;
    shell.add_window("pudlet");
    auto ok = route(shell, {}, R"({"emit":"pudlet","event":"pet-emote","payload":{"kind":"wave"}})");
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(ok[0].kind, Reply::Kind::Json);
    // An emit has no result of its own, so success is answered with JSON null.
    EXPECT_EQ(ok[0].body, "null");
    auto bad = route(shell, {}, R"({"emit":"pudlet","event":"bad name","payload":1})");
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(bad[0].kind, Reply::Kind::Error);
    auto events = shell.events();
    // The rejected name left no event behind: only the first emit was recorded.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "pudlet");
    EXPECT_EQ(events[0].event, "pet-emote");
    EXPECT_EQ(Json::parse(events[0].payload_json), Json::parse(R"({"kind":"wave"})"));
}
