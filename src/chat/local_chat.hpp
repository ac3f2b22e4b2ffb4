// Model servers of the user's own that speak the OpenAI chat-completions protocol: Ollama,
// LM Studio and any other ("custom"). Which server a provider id means, how a typed address is
// checked and normalised, the custom server's key and where it may go, the streamed chat turn with
// its partial answers on the island ("chat-delta"), the removal of the model's thinking, the
// server's chat models, and the commands local_connect and local_set_key.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "chat/chat.hpp"
#include "pages/commands.hpp"

namespace pimu::local_chat {

using Json = nlohmann::ordered_json;

struct LocalServer {
    std::string provider_id;
    std::string display_name;
    std::string address;  // the setting's text as stored
    std::optional<std::string> key;
};

// Where secrets are read and written.
struct SecretAccess {
    std::function<std::optional<std::string>(std::string_view name)> read;
    std::function<std::expected<void, std::string>(std::string_view name, std::string_view value)> write;
};
// The application's secret store.
[[nodiscard]] SecretAccess secret_access(const App& app);

struct Timing {
    std::chrono::seconds request{300};   // a chat request, the whole stream included
    std::chrono::seconds model_list{5};  // a model-list request
    std::chrono::milliseconds delta_every{66};
};

inline constexpr std::size_t max_line_bytes = 1'048'576;
inline constexpr std::size_t max_answer_bytes = 4'194'304;
inline constexpr std::size_t max_error_bytes = 65'536;
inline constexpr std::size_t max_list_bytes = 8'388'608;
inline constexpr std::size_t max_file_read_bytes = 96'000;
inline constexpr std::size_t max_file_chars = 24'000;

// "ollama", "lmstudio" and "custom"; none for any other id.
[[nodiscard]] std::optional<LocalServer> local_server_for(const chat::ChatSettings& settings,
                                                          std::string_view provider_id, const SecretAccess& secrets);

// The normalised address ("http://127.0.0.1:11434/"), or "Connect {name} in Settings → Local
// models first." when the address is blank, or the normalisation's text.
[[nodiscard]] std::expected<std::string, std::string> require_local_server(const LocalServer& server);

// Trims, adds "http://" when no scheme is given, allows http and https only, refuses a user name
// or password, turns every loopback host into 127.0.0.1, strips one trailing "/api" then one
// "/v1", drops query and fragment. The address written out; its path is "/" when empty.
[[nodiscard]] std::expected<std::string, std::string> normalize_server_url(std::string_view text);

// https, or a loopback host.
[[nodiscard]] bool key_allowed_for(std::string_view address);
// The address without trailing slashes.
[[nodiscard]] std::string without_trailing_slashes(std::string_view address);
// The stored custom-server key when it belongs to exactly this address and may be sent there.
[[nodiscard]] std::optional<std::string> key_for_server(std::string_view address, const SecretAccess& secrets);
// Stores the custom server's key for the normalised `url`.
[[nodiscard]] std::expected<void, std::string> set_key(std::string_view url, std::string_view key,
                                                       const SecretAccess& secrets);

[[nodiscard]] std::string join_url(std::string_view base, std::string_view path);
// "Cannot reach {url}. Is the server running?"
[[nodiscard]] std::string unreachable_error(std::string_view address);

// The user's text of a turn: on the first turn the dropped text file's head (or its name) or the
// front window's line, a blank line, then the question.
[[nodiscard]] std::string question_with_file_text(bool first_turn, const std::optional<chat::ChatContext>& context,
                                                  std::string_view question);

[[nodiscard]] Json request_body(std::string_view model, std::string_view system_prompt, const std::vector<Json>& view,
                                const Json& user_message);

// One line of the stream: a piece of the answer, an error, or nothing.
struct StreamLine {
    enum class Kind { Nothing, Piece, Error };
    Kind kind = Kind::Nothing;
    std::string text;
};
[[nodiscard]] StreamLine parse_stream_line(std::string_view line);

// Without every closed <think>…</think>, trimmed; an unclosed one stays.
[[nodiscard]] std::string strip_think_tags(std::string_view text);
// What the island may show: also without an unclosed thinking part.
[[nodiscard]] std::string visible_text(std::string_view text);

[[nodiscard]] bool is_chat_model(std::string_view id);

// The server's chat models in its order, or the error text.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> list_local_models(
    const std::optional<std::string>& key, std::string_view address, const Timing& timing = {});

// The default address local_connect uses for a blank one: LM Studio's, Ollama's (or OLLAMA_HOST).
[[nodiscard]] std::optional<std::string> default_address(std::string_view provider);

// local_connect's answer {"url", "models", "loopback"}.
[[nodiscard]] std::expected<Json, std::string> connect(std::string_view provider, std::string_view url,
                                                       const SecretAccess& secrets, const Timing& timing = {});

// Where a streamed turn's partial answers go, and the flag that makes it give up at its next wait
// on the network (nothing is saved then).
struct Stream {
    std::function<void(const std::string& visible_so_far)> delta;
    const std::atomic<bool>* cancelled = nullptr;
};

class LocalChat {
public:
    // Without `secrets`, each turn uses its application's store.
    explicit LocalChat(SecretAccess secrets = {}, Timing timing = {});
    // One streamed turn, its partial answers on the island; on success it has been saved.
    [[nodiscard]] chat::TurnResult run(const chat::TurnRequest& request) const;
    // The same with the partial answers going to `stream`.
    [[nodiscard]] chat::TurnResult run(const chat::TurnRequest& request, const Stream& stream) const;

private:
    SecretAccess m_secrets;
    Timing m_timing;
};

commands::Result local_connect(commands::Call& call);
commands::Result local_set_key(commands::Call& call);

// The program's provider: a LocalChat with the program's secret store.
[[nodiscard]] chat::Provider provider();

}  // namespace pimu::local_chat
