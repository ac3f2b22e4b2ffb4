/*
 * Feeds JSON lines to a PhoneChat as phones would send them, and checks the lines it queues in
 * return. A scripted model takes the place of the providers and runs on the runtime's blocking
 * threads, so its answers are waited for, whereas refusals are queued during dispatch and can be
 * read at once. The time is passed in by hand, which lets the rate limit be tested without
 * waiting. A test sets up the model before it sends the line that starts an answer. The last test
 * checks the text helpers alone.
 */
#include "phone_link/chat.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "support/wait.hpp"

namespace pimu::phone_link::chat {
namespace {

using namespace std::chrono_literals;

// A model that answers from a script: it reports the given progress values, then waits until the
// test lets it finish (or the answer is aborted) and returns the final text or error.
struct ScriptedModel {
    std::mutex mutex;
    std::condition_variable cv;
    // Read by send before it takes the lock, so it has to be filled before the answer starts.
    std::vector<std::string> progress;
    std::expected<std::string, chat_backend::ErrorKind> result = std::string();
    // Once set, released stays set: later answers run through even while hold is true.
    bool hold = false, released = false, enabled = true;
    int resets = 0, aborted_calls = 0;

    void release() {
        std::lock_guard lock(mutex);
        released = true;
        cv.notify_all();
    }

    // The callbacks point back to this object, so it must outlive the backend. The fixture ensures
    // this by declaring the model before the chat.
    std::shared_ptr<chat_backend::ChatBackend> backend() {
        auto b = std::make_shared<chat_backend::ChatBackend>();
        b->models = [this] {
            std::lock_guard lock(mutex);
            return chat_backend::Status{{{"openai/gpt", "openai", "GPT"}, {"ollama/llama", "ollama", "Llama"}},
                                        enabled};
        };
        b->send = [this](const std::string&, const std::string&, const std::function<void(std::string)>& report,
                         const std::atomic<bool>& cancelled) -> std::expected<std::string, chat_backend::ErrorKind> {
            for (const auto& p : progress)
                report(p);
            std::unique_lock lock(mutex);
            while (hold && !released && !cancelled)
                cv.wait_for(lock, 20ms);  // the abort flag has no notification of its own
            // An aborted call still returns the scripted result. It is up to the chat to drop it,
            // which lets the tests see that nothing more reaches the phone.
            if (cancelled)
                ++aborted_calls;
            return result;
        };
        b->reset = [this] {
            std::lock_guard lock(mutex);
            ++resets;
        };
        return b;
    }
};

class PhoneChatTest : public ::testing::Test {
protected:
    runtime::Runtime runtime{2, 1};
    ScriptedModel model;
    // The model's send may block, so the chat gets a way to run it on a blocking thread and keeps
    // the io threads free.
    std::shared_ptr<PhoneChat> chat =
        std::make_shared<PhoneChat>(model.backend(), runtime.io().get_executor(),
                                    [this](std::function<void()> fn) { runtime.spawn_blocking(std::move(fn)); });

    struct Phone {
        std::shared_ptr<server::Queue> queue;
        server::Sender sender;
        std::vector<json::Json> seen;
        // Moves whatever is queued into seen and returns everything received so far, not just the
        // new lines, so counts and indexes go on from earlier calls.
        std::vector<json::Json>& lines() {
            while (auto item = queue->try_pop())
                seen.push_back(json::parse(*std::get<server::SharedText>(*item)).value());
            return seen;
        }
    };
    Phone phone() {
        auto q = std::make_shared<server::Queue>(runtime.io().get_executor());
        return {q, server::Sender(q), {}};
    }
    void say(Phone& p, std::uint64_t client, const std::string& text, std::uint64_t now = 1'000'000) {
        chat->dispatch(client, p.sender, json::parse(text).value(), now);
    }
    static std::string send_line(const std::string& id, const std::string& text = "hi",
                                 const std::string& model = "openai/gpt") {
        return json::dump(json::Json{{"type", "chatSend"}, {"id", id}, {"text", text}, {"model", model}});
    }
    // Waits for the phone to have `n` lines; the last one's "type".
    std::string wait_lines(Phone& p, std::size_t n) {
        EXPECT_TRUE(test::wait_until([&] { return p.lines().size() >= n; }, 30s)) << n;
        // After a timeout there may be no line at all, and back() on an empty list is undefined,
        // hence the "".
        return p.seen.empty() ? "" : p.seen.back()["type"].get<std::string>();
    }
    void TearDown() override { runtime.shutdown(); }
};

TEST_F(PhoneChatTest, RefusalsComeInTheirOrder) {
    auto p = phone();
    std::string e4000, e4001;
    // Each of these characters takes two bytes, so e4000 is 8000 bytes long. It passes the length
    // check below and is refused only for its model, which shows that the limit counts characters.
    for (int i = 0; i < 4000; ++i)
        e4000 += "\xc3\xa9";
    e4001 = e4000 + "\xc3\xa9";
    say(p, 1, R"({"type":"chatSend","id":"has blank","text":"hi","model":"openai/gpt"})");
    say(p, 1, send_line(std::string(65, 'a')));
    EXPECT_TRUE(p.lines().empty());  // no id to answer to

    model.enabled = false;
    // This line is wrong in three ways: chat is off, the text is empty and the model is unknown.
    // Only "off" is reported, as it is checked first.
    say(p, 1, R"({"type":"chatSend","id":"a1","text":"","model":"nope"})");
    model.enabled = true;
    // The ideographic space U+3000 counts as blank too, so this text is empty.
    say(p, 1, send_line("a2", " \t\u3000 "));
    say(p, 1, send_line("a3", e4001));
    say(p, 1, send_line("a4", e4000, "OpenAI/gpt"));
    say(p, 1, R"({"type":"chatSend","id":"a5","text":"hi"})");
    std::vector<std::string> reasons;
    for (auto& line : p.lines())
        reasons.push_back(line["reason"]);
    EXPECT_EQ(reasons, (std::vector<std::string>{"off", "empty", "too_long", "not_allowed", "not_allowed"}));
    EXPECT_EQ(
        p.seen[0],
        json::parse(
            R"({"type":"chatError","id":"a1","reason":"off","message":"Chat from the phone is turned off on the computer."})")
            .value());
}

TEST_F(PhoneChatTest, OneAnswerAtATimeForAllPhonesAndTwelvePerTenMinutes) {
    auto first = phone(), second = phone();
    model.hold = true;
    say(first, 1, send_line("x1"));
    // One answer at a time holds across phones: the second is told "busy" although its own client
    // has nothing running.
    say(second, 2, send_line("y1"));
    EXPECT_EQ(wait_lines(second, 1), "chatError");
    EXPECT_EQ(second.seen[0]["reason"], "busy");
    model.release();
    EXPECT_EQ(wait_lines(first, 1), "chatDone");
    // The last line can arrive before the chat is free again, and a send in between would be
    // refused as busy.
    ASSERT_TRUE(test::wait_until([&] { return chat->idle(); }, 30s));

    model.hold = false;
    // Together with x1 these make twelve accepted sends, at 1,000,000 and then 1,000,002 to
    // 1,000,012.
    for (int i = 2; i <= 12; ++i) {
        say(first, 1, send_line("x" + std::to_string(i)), 1'000'000 + i);
        ASSERT_EQ(wait_lines(first, static_cast<std::size_t>(i)), "chatDone") << i;
        ASSERT_TRUE(test::wait_until([&] { return chat->idle(); }, 30s)) << i;
    }
    say(second, 2, R"({"type":"chatModels"})");
    EXPECT_EQ(
        json::dump(second.lines().back()),
        R"({"type":"chatModels","models":[{"id":"openai/gpt","provider":"openai","label":"GPT"},{"id":"ollama/llama","provider":"ollama","label":"Llama"}]})");
    say(first, 1, send_line("x13"), 1'000'100);
    EXPECT_EQ(wait_lines(first, 13), "chatError");
    EXPECT_EQ(first.seen.back()["reason"], "rate");
    // At an age of exactly 600,000 ms x1 no longer counts, leaving x2 to x12, which is eleven. The
    // refused x13 must not count either, or there would still be twelve.
    say(first, 1, send_line("x14"), 1'000'000 + 600'000);  // the first send is 600,000 ms old
    EXPECT_EQ(wait_lines(first, 14), "chatDone");
}

TEST_F(PhoneChatTest, StreamedPiecesAndHowTheAnswerEnds) {
    auto p = phone();
    // The 20,000 bytes are sent as 8192 + 8192 + 3616. The final text is the same as what was
    // streamed, so the closing line does not repeat it.
    model.progress = {std::string(20'000, 'a')};
    model.result = std::string(20'000, 'a');
    say(p, 1, send_line("s1"));
    EXPECT_EQ(wait_lines(p, 4), "chatDone");
    ASSERT_EQ(p.seen.size(), 4U);
    EXPECT_EQ(p.seen[0]["text"].get<std::string>().size(), 8192U);
    EXPECT_EQ(p.seen[1]["text"].get<std::string>().size(), 8192U);
    EXPECT_EQ(p.seen[2]["text"].get<std::string>().size(), 3616U);
    EXPECT_EQ(json::dump(p.seen[3]), R"({"type":"chatDone","id":"s1"})");

    auto q = phone();
    // The final text does not continue what was streamed, so the closing line carries all of it
    // for the phone to show instead.
    model.progress = {"Hello"};
    model.result = std::string("Goodbye");
    say(q, 1, send_line("s2"), 2'000'000);
    EXPECT_EQ(wait_lines(q, 2), "chatDone");
    EXPECT_EQ(json::dump(q.seen[1]), R"({"type":"chatDone","id":"s2","text":"Goodbye"})");

    auto r = phone();
    model.progress = {};
    model.result = std::unexpected(chat_backend::ErrorKind::Auth);
    say(r, 1, send_line("s3"), 3'000'000);
    EXPECT_EQ(wait_lines(r, 1), "chatError");
    EXPECT_EQ(r.seen[0]["message"], "The provider refused the computer's key.");
}

TEST_F(PhoneChatTest, CancelResetAndAClosedConnectionEndTheAnswer) {
    auto p = phone(), other = phone();
    model.hold = true;
    say(p, 1, send_line("c1"));
    // The right id from another client, and then the right client with another id, both leave the
    // answer running: a cancel has to match on both.
    say(other, 2, R"({"type":"chatCancel","id":"c1"})");
    say(p, 1, R"({"type":"chatCancel","id":"c2"})");
    EXPECT_TRUE(p.lines().empty());
    say(p, 1, R"({"type":"chatCancel","id":"c1"})");
    EXPECT_EQ(json::dump(p.lines().at(0)),
              R"({"type":"chatError","id":"c1","reason":"canceled","message":"Canceled."})");
    // The phone hears of the cancel at once, but the model notices the flag only when its wait of
    // up to 20 ms ends.
    EXPECT_TRUE(test::wait_until([&] { return model.aborted_calls == 1; }, 30s));

    say(p, 1, send_line("c3"));
    chat->cancel(1);  // the connection ended
    // Accepted straight after the cancel, so the place is free as soon as an answer is cancelled,
    // without waiting for the model to stop.
    say(other, 2, send_line("d1"));
    EXPECT_TRUE(test::wait_until([&] { return model.aborted_calls == 2; }, 30s));
    model.release();
    EXPECT_EQ(wait_lines(other, 1), "chatDone");
    EXPECT_EQ(p.lines().size(), 1U);  // nothing more for the closed one

    say(p, 1, R"({"type":"chatReset"})");
    EXPECT_EQ(model.resets, 1);
    EXPECT_EQ(p.lines().size(), 1U);
}

TEST(PhoneChatText, PiecesAndFinalLine) {
    // A cut at 8192 bytes would fall inside the three-byte character, so the first piece ends one
    // byte early and the second holds 3 + 1 bytes.
    std::string text = std::string(8191, 'a') + "\xe6\xbc\xa2" + "b";
    auto pieces = split_delta(text);
    ASSERT_EQ(pieces.size(), 2U);
    EXPECT_EQ(pieces[0].size(), 8191U);
    // Split into two literals because b is a hexadecimal digit and would otherwise be read as part
    // of the escape before it.
    EXPECT_EQ(pieces[1],
              "\xe6\xbc\xa2"
              "b");

    EXPECT_EQ(json::parse(done_message("d", std::string(40'000, 'a'))).value()["text"].get<std::string>().size(),
              30'000U);
    // In full this would be 30,000 x 6 = 180,000 bytes once escaped. The text is cut to a quarter,
    // 7,500 characters or 45,000 escaped bytes, so that the whole line stays below the limit.
    auto escaped = done_message("d", std::string(30'000, '\x01'));  // six bytes each once escaped
    EXPECT_LT(escaped.size(), done_line_bytes);
    EXPECT_EQ(json::parse(escaped).value()["text"].get<std::string>().size(), 7'500U);
}

}  // namespace
}  // namespace pimu::phone_link::chat
