/*
 * Runs phone questions against a blocking backend, one at a time, and streams the growing answer
 * back in pieces. A chatSend goes from dispatch to send, which checks it, fills the single slot
 * m_busy under m_mutex, hands the backend's call to the blocking pool and spawns run_answer. Those
 * two sides meet in the shared Answer: the backend stores text and result there and signals, and
 * the coroutine turns them into messages. The slot is emptied either by finish after a normal end
 * or by take_busy, whose caller then aborts the answer.
 */
#include "phone_link/chat.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "phone_link/hub.hpp"

namespace pimu::phone_link::chat {

namespace asio = boost::asio;
using chat_backend::ErrorKind;
using json::Json;

namespace {

std::string_view reason_message(std::string_view reason) {
    static const std::pair<std::string_view, std::string_view> table[] = {
        {"off", "Chat from the phone is turned off on the computer."},
        {"empty", "Nothing to send."},
        {"too_long", "The message is too long."},
        {"not_allowed", "That model is not allowed for the phone."},
        {"busy", "Another answer is still being written."},
        {"rate", "Too many messages. Try again in a few minutes."},
        {"canceled", "Canceled."},
        {"no_key", "The computer has no key for that provider."},
        {"unreachable", "The computer could not reach the provider."},
        {"auth", "The provider refused the computer's key."},
        {"provider", "The provider returned an error."},
    };
    for (const auto& [r, m] : table)
        if (r == reason)
            return m;
    // Reasons without a row end here, among them the "internal" that kind_reason gives.
    return "Something went wrong on the computer.";
}

std::string_view kind_reason(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::NoKey:
            return "no_key";
        case ErrorKind::Unreachable:
            return "unreachable";
        case ErrorKind::Auth:
            return "auth";
        case ErrorKind::Provider:
            return "provider";
        default:
            return "internal";
    }
}

// The length of the longest prefix of at most `limit` bytes that ends on a character boundary.
std::size_t boundary(std::string_view text, std::size_t limit) {
    if (text.size() <= limit)
        return text.size();
    // text[limit] is the first byte left out. If it is a continuation byte, the cut would split a
    // character, so it moves back: for "aé" (61 C3 A9) and limit 2, A9 moves it to 1, where C3
    // starts a character. The size test above keeps the index in range.
    while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80)
        --limit;
    return limit;
}

// The id is echoed in the replies, so its length bound also keeps the fixed part of a chatDone
// line small, which the halving in done_message relies on to end.
bool valid_id(const Json& id) {
    if (!id.is_string())
        return false;
    const auto& text = id.get_ref<const std::string&>();
    if (text.empty() || text.size() > 64)
        return false;
    // The cast matters: std::isalnum is undefined for negative values, which a plain char can
    // hold.
    for (char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
            return false;
    return true;
}

// A missing field and one of another type both read as empty, so callers need just one test for
// either.
std::string text_of(const Json& message, const char* key) {
    auto it = message.find(key);
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

std::string delta_message(const std::string& id, std::string_view piece) {
    Json o = Json::object();
    o["type"] = "chatDelta";
    o["id"] = id;
    o["text"] = piece;
    return json::dump(o);
}

}  // namespace

// One running answer: the backend's progress and result, handed from the blocking pool to the
// answer's coroutine; `aborted` stops both.
struct PhoneChat::Answer {
    Answer(const asio::any_io_executor& ex, std::string id, std::string model, std::string text, server::Sender sender,
           std::uint64_t seq)
        : id(std::move(id)),
          model(std::move(model)),
          text(std::move(text)),
          sender(std::move(sender)),
          seq(seq),
          wake(ex, 1) {}
    std::string id, model, text;
    server::Sender sender;
    std::uint64_t seq;
    // The backend gets this very flag as its `cancelled` argument, so one store stops the blocking
    // call and the coroutine.
    std::atomic<bool> aborted{false};
    // One buffered signal is enough. When try_send finds the buffer full, the signal already
    // waiting makes run_answer read whatever `latest` and `result` hold by then.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
    // Guards `latest` and `result`, which the backend's thread writes and the coroutine takes.
    std::mutex mutex;
    std::optional<std::string> latest;  // progress values are whole texts: only the newest matters
    std::optional<std::expected<std::string, ErrorKind>> result;

    void report(std::string so_far) {
        {
            std::lock_guard lock(mutex);
            latest = std::move(so_far);
        }
        // The value is stored before the signal, so a woken coroutine finds it.
        wake.try_send(boost::system::error_code{});
    }
    void complete(std::expected<std::string, ErrorKind> r) {
        {
            std::lock_guard lock(mutex);
            result = std::move(r);
        }
        wake.try_send(boost::system::error_code{});
    }
    void abort() {
        aborted = true;
        wake.try_send(boost::system::error_code{});
    }
    // Sends the pieces with waiting sends; false when the phone's queue is closed or the answer stopped.
    asio::awaitable<bool> send_pieces(std::string_view rest) {
        for (auto& piece : split_delta(rest)) {
            // Tested again for each piece, because an abort can arrive while the previous send is
            // waiting.
            if (aborted)
                co_return false;
            server::Outbound item = server::share(delta_message(id, piece));
            if (!co_await sender.send(item))
                co_return false;
        }
        co_return true;
    }
};

namespace {

asio::awaitable<void> run_answer(std::shared_ptr<PhoneChat::Answer> a, std::function<void(std::uint64_t)> finish) {
    std::string forwarded;
    // Once delivery fails nothing more is sent, but the loop still waits for the result, so the
    // busy slot stays taken until the backend is done.
    bool delivering = true;
    std::optional<std::expected<std::string, ErrorKind>> result;
    while (!result) {
        // as_tuple returns a channel error as a value instead of throwing it out of the coroutine.
        co_await a->wake.async_receive(asio::as_tuple(asio::use_awaitable));
        if (a->aborted)
            co_return;  // whoever aborted has emptied the busy slot
        std::optional<std::string> latest;
        {
            // Both values are moved out in one short lock, which must not be held across the
            // waiting sends below.
            std::lock_guard lock(a->mutex);
            latest = std::exchange(a->latest, std::nullopt);
            result = std::exchange(a->result, std::nullopt);
        }
        // Only growth is streamed: after "Hel", a progress text "Hello" sends "lo". A text that
        // changes what was already sent is skipped here and left to the final result.
        if (delivering && latest && latest->size() > forwarded.size() && latest->starts_with(forwarded)) {
            delivering = co_await a->send_pieces(std::string_view(*latest).substr(forwarded.size()));
            forwarded = std::move(*latest);
        }
    }
    // An error becomes chatError. A result that continues the streamed text sends its remainder
    // and a chatDone without text. Any other result, such as "Help" after "Hello" was streamed,
    // travels whole in chatDone, within that message's size limits.
    if (delivering && !a->aborted) {
        server::Outbound last;
        if (!*result) {
            last = server::share(error_message(a->id, std::string(kind_reason(result->error()))));
        } else if ((*result)->starts_with(forwarded)) {
            delivering = co_await a->send_pieces(std::string_view(**result).substr(forwarded.size()));
            last = server::share(done_message(a->id, std::nullopt));
        } else {
            last = server::share(done_message(a->id, **result));
        }
        if (delivering && !a->aborted)
            co_await a->sender.send(last);
    }
    // Reached even when delivery failed, as the slot would otherwise stay busy.
    if (!a->aborted)
        finish(a->seq);
}

}  // namespace

std::string error_message(const std::string& id, const std::string& reason) {
    Json o = Json::object();
    o["type"] = "chatError";
    o["id"] = id;
    o["reason"] = reason;
    o["message"] = reason_message(reason);
    return json::dump(o);
}

std::vector<std::string> split_delta(std::string_view text) {
    std::vector<std::string> out;
    // 20,000 ASCII bytes give pieces of 8,192, 8,192 and 3,616. Empty text gives none.
    while (text.size() > piece_bytes) {
        std::size_t cut = boundary(text, piece_bytes);
        // A cut of 0 would remove nothing and the loop would never end.
        if (cut == 0)  // not UTF-8 at all: cut where the limit is
            cut = piece_bytes;
        out.emplace_back(text.substr(0, cut));
        text.remove_prefix(cut);
    }
    if (!text.empty())
        out.emplace_back(text);
    return out;
}

std::string done_message(const std::string& id, const std::optional<std::string>& text) {
    Json o = Json::object();
    o["type"] = "chatDone";
    o["id"] = id;
    if (!text)
        return json::dump(o);
    std::string cut = text->substr(0, boundary(*text, done_text_bytes));
    o["text"] = cut;
    std::string line = json::dump(o);
    // JSON escaping can outgrow the text limit: 30,000 control characters written as six
    // characters each take 180,000 bytes. Halving to 15,000 still takes 90,000, and 7,500 takes
    // 45,000, which fits.
    while (line.size() >= done_line_bytes) {
        cut.resize(boundary(cut, cut.size() / 2));
        o["text"] = cut;
        line = json::dump(o);
    }
    return line;
}

PhoneChat::PhoneChat(std::shared_ptr<chat_backend::ChatBackend> backend, asio::any_io_executor executor,
                     std::function<void(std::function<void()>)> run_blocking)
    : m_backend(std::move(backend)), m_executor(std::move(executor)), m_run_blocking(std::move(run_blocking)) {}

bool PhoneChat::enabled() const {
    // An unset function counts as off, since calling an empty std::function throws.
    return m_backend->models && m_backend->models().enabled;
}

void PhoneChat::dispatch(std::uint64_t client, const server::Sender& sender, const Json& message, std::uint64_t now) {
    std::string type = text_of(message, "type");
    if (type == "chatSend") {
        send(client, sender, message, now);
    } else if (type == "chatModels") {
        // When chat is off the phone still gets a reply, with an empty list.
        auto status = m_backend->models();
        Json models = Json::array();
        if (status.enabled)
            for (const auto& m : status.models)
                models.push_back(Json{{"id", m.id}, {"provider", m.provider}, {"label", m.label}});
        Json o = Json::object();
        o["type"] = "chatModels";
        o["models"] = std::move(models);
        (void)sender.try_send(server::share(json::dump(o)));
    } else if (type == "chatCancel") {
        std::string id = text_of(message, "id");
        // Client and id must both match, so a phone cannot stop another's answer, and a late
        // cancel for an earlier id does nothing.
        if (auto busy = take_busy([&](const Busy& b) { return b.client == client && b.id == id; })) {
            // An aborted run_answer ends silently, so the closing "canceled" message has to come
            // from here.
            busy->answer->abort();
            (void)sender.try_send(server::share(error_message(busy->id, "canceled")));
        }
    } else if (type == "chatReset") {
        if (auto busy = take_busy([&](const Busy& b) { return b.client == client; })) {
            busy->answer->abort();
            (void)sender.try_send(server::share(error_message(busy->id, "canceled")));
        }
        if (m_backend->reset)
            m_backend->reset();
    }
}

void PhoneChat::send(std::uint64_t client, const server::Sender& sender, const Json& message, std::uint64_t now) {
    auto id_field = message.find("id");
    if (id_field == message.end() || !valid_id(*id_field))
        return;  // no id to answer to
    std::string id = id_field->get<std::string>();
    auto refuse = [&](const char* reason) { (void)sender.try_send(server::share(error_message(id, reason))); };
    auto status = m_backend->models();
    if (!status.enabled)
        return refuse("off");
    std::string text = text_of(message, "text");
    // Trimming serves this test alone; the backend receives the text as it was sent.
    if (text::trim_lossy(text).empty())
        return refuse("empty");
    if (pimu::text::scalar_count(text) > 4000)
        return refuse("too_long");
    std::string model = text_of(message, "model");
    if (std::none_of(status.models.begin(), status.models.end(),
                     [&](const chat_backend::Model& m) { return m.id == model; }))
        return refuse("not_allowed");
    std::shared_ptr<Answer> answer;
    {
        // The busy test, the rate test and the claim share one lock, so two simultaneous sends
        // cannot both get the slot.
        std::lock_guard lock(m_mutex);
        if (m_busy)
            return refuse("busy");
        // A sliding window shared by all clients: a send drops out once its age reaches 600,000
        // ms, and with 12 left the next is refused.
        while (!m_send_times.empty() && hub::age(now, m_send_times.front()) >= send_window_ms)
            m_send_times.pop_front();
        if (m_send_times.size() >= sends_per_window)
            return refuse("rate");
        // Recorded after the last refusal, so refused messages cost nothing, while a send canceled
        // later still counts.
        m_send_times.push_back(now);
        auto strand = asio::make_strand(m_executor);
        answer = std::make_shared<Answer>(strand, id, model, text, sender, ++m_last_seq);
        m_busy = Busy{id, answer->seq, client, answer};
    }
    auto self = shared_from_this();
    // The job owns the backend and the answer, so both outlive the blocking call even if this
    // PhoneChat is destroyed meanwhile.
    m_run_blocking([backend = m_backend, answer] {
        answer->complete(backend->send(
            answer->model, answer->text, [answer](std::string so_far) { answer->report(std::move(so_far)); },
            answer->aborted));
    });
    // Weak, so that a running answer does not keep the PhoneChat alive.
    std::weak_ptr<PhoneChat> weak = self;
    // A result that arrives before the coroutine starts is not lost: it waits in the Answer with
    // its signal buffered.
    asio::co_spawn(answer->wake.get_executor(),
                   run_answer(answer,
                              [weak](std::uint64_t seq) {
                                  if (auto chat = weak.lock())
                                      chat->finish(seq);
                              }),
                   [](const std::exception_ptr&) {});
}

bool PhoneChat::idle() {
    std::lock_guard lock(m_mutex);
    return !m_busy;
}

void PhoneChat::finish(std::uint64_t seq) {
    std::lock_guard lock(m_mutex);
    // An old answer may finish after its slot was taken over: if answer 4 was canceled and 5 is
    // running, finish(4) must leave the slot alone.
    if (m_busy && m_busy->seq == seq)
        m_busy.reset();
}

// Emptying the slot under the lock gives the answer to exactly one caller, who must abort it.
// `matches` runs with m_mutex held, so it must not call back into this object. A new send may
// start before the aborted backend call has returned.
std::optional<PhoneChat::Busy> PhoneChat::take_busy(const std::function<bool(const Busy&)>& matches) {
    std::lock_guard lock(m_mutex);
    if (!m_busy || !matches(*m_busy))
        return std::nullopt;
    return std::exchange(m_busy, std::nullopt);
}

void PhoneChat::cancel(std::uint64_t client) {
    if (auto busy = take_busy([&](const Busy& b) { return b.client == client; }))
        busy->answer->abort();
}

void PhoneChat::cancel_all() {
    if (auto busy = take_busy([](const Busy&) { return true; }))
        busy->answer->abort();
    // Runs after the abort and outside m_mutex, which take_busy has already released.
    if (m_backend->reset)
        m_backend->reset();
}

}  // namespace pimu::phone_link::chat
