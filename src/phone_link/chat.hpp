// Phone chat: a phone with the chat capability asks one of the allowed models through the
// computer. One answer runs at a time for all phones, 12 sends per 10 minutes at most; the answer
// streams back as "chatDelta" pieces and ends with "chatDone" or "chatError".
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/json.hpp"
#include "phone_link/outbound.hpp"

namespace pimu::phone_link::chat_backend {

struct Model {
    std::string id, provider, label;
};
struct Status {
    std::vector<Model> models;
    bool enabled = false;
};
enum class ErrorKind { NoKey, Unreachable, Auth, Provider, Internal };

// What answers for the phone. `send` blocks (it runs on the blocking pool), reports the whole
// answer so far through `progress` each time it grows, and gives up when `cancelled` turns true.
struct ChatBackend {
    std::function<Status()> models;
    std::function<std::expected<std::string, ErrorKind>(const std::string& model, const std::string& text,
                                                        const std::function<void(std::string)>& progress,
                                                        const std::atomic<bool>& cancelled)>
        send;
    std::function<void()> reset;
};

}  // namespace pimu::phone_link::chat_backend

namespace pimu::phone_link::chat {

inline constexpr std::size_t piece_bytes = 8'192;
inline constexpr std::size_t done_text_bytes = 30'000;
inline constexpr std::size_t done_line_bytes = 64'512;
inline constexpr std::size_t sends_per_window = 12;
inline constexpr std::uint64_t send_window_ms = 600'000;

// {"type":"chatError","id","reason","message"} with the reason's fixed message.
[[nodiscard]] std::string error_message(const std::string& id, const std::string& reason);
// Pieces of at most 8,192 bytes, each ending on a character boundary.
[[nodiscard]] std::vector<std::string> split_delta(std::string_view text);
// "chatDone", with the final text when given: cut to 30,000 bytes, halved while the line is too long.
[[nodiscard]] std::string done_message(const std::string& id, const std::optional<std::string>& text);

class PhoneChat : public std::enable_shared_from_this<PhoneChat> {
public:
    // `run_blocking` runs the backend's send off the io threads.
    PhoneChat(std::shared_ptr<chat_backend::ChatBackend> backend, boost::asio::any_io_executor executor,
              std::function<void(std::function<void()>)> run_blocking);

    [[nodiscard]] bool enabled() const;
    // A line whose type begins with "chat", from a connection with the chat capability.
    void dispatch(std::uint64_t client, const server::Sender& sender, const json::Json& message, std::uint64_t now);
    // No answer is running.
    [[nodiscard]] bool idle();
    // The connection ended: its running answer stops, without a message.
    void cancel(std::uint64_t client);
    // Any running answer stops, without a message; the conversation is cleared.
    void cancel_all();

    struct Answer;  // one running answer (defined with the code)

private:
    struct Busy {
        std::string id;
        std::uint64_t seq = 0, client = 0;
        std::shared_ptr<Answer> answer;
    };
    void send(std::uint64_t client, const server::Sender& sender, const json::Json& message, std::uint64_t now);
    void finish(std::uint64_t seq);
    std::optional<Busy> take_busy(const std::function<bool(const Busy&)>& matches);

    std::shared_ptr<chat_backend::ChatBackend> m_backend;
    boost::asio::any_io_executor m_executor;
    std::function<void(std::function<void()>)> m_run_blocking;
    std::mutex m_mutex;
    std::deque<std::uint64_t> m_send_times;
    std::optional<Busy> m_busy;
    std::uint64_t m_last_seq = 0;
};

}  // namespace pimu::phone_link::chat
