// The user's account with the maker's account service: sign-in through the browser (the hosted
// sign-in page sends a Google identity token back to a one-time listener on 127.0.0.1, which is
// then exchanged for a session), the stored account (the internal secret "pimu-account"), and the
// three page commands account_status, account_sign_in and account_sign_out. Error texts are
// English, untranslated. Nothing of the token, the state or the session is ever logged.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "core/app_handle.hpp"
#include "core/json.hpp"

namespace pimu::account {

// Where sign-in goes. A managed state: start-up registers the build's addresses; a test registers
// its loopback stand-ins.
struct Config {
    std::string service_base;  // no trailing "/"
    std::string sign_in_page;  // with a trailing "/"
    // The cloud voice's service base, no trailing "/"; empty: the account service's own base.
    std::string voice_service;
};

// The build's addresses (CMake's PIMU_ACCOUNT_SERVICE and PIMU_SIGN_IN_PAGE).
[[nodiscard]] Config build_config();
// The application's addresses; the build's when none are registered.
[[nodiscard]] Config config(const App& app);
// False while the service base still holds the placeholder "REPLACE".
[[nodiscard]] bool is_configured(const Config& config);

struct Timing {
    std::chrono::milliseconds deadline{180'000};
    std::chrono::seconds exchange_limit{20};
    // One callback connection may take this long to send its request; a silent one is then
    // answered and dropped. Connections are read side by side, and the deadline ends them all.
    std::chrono::milliseconds read_limit{10'000};
};

struct Account {
    std::string session;
    std::string name;
    std::string email;
    std::string picture;
};

// The base the cloud voice posts its "/tts" requests to.
[[nodiscard]] std::string voice_service(const Config& config);

// "pimu-account" read back: an object with the four texts (any order) or an array of the four in
// field order. Anything else is none, silently.
[[nodiscard]] std::optional<Account> read_account(const App& app);
// The stored account's session for the cloud voice; none without an account or with an empty one.
[[nodiscard]] std::optional<std::string> read_account_for_voice(const App& app);
// Forgets the stored account (the cloud voice does so when its service refuses the session).
[[nodiscard]] std::expected<void, std::string> forget_account(const App& app);
// {"signedIn", "name", "email", "picture", "configured"}.
[[nodiscard]] json::Json load(const App& app);

// 32 random bytes as base64url without padding: 43 characters.
[[nodiscard]] std::string random_state();

// The page answered on a callback connection, with its status line and headers: still waiting
// (no callback in the request), signed in, or an answer with another sign-in's state.
enum class Page { Waiting, SignedIn, Mismatch };
[[nodiscard]] std::string answer_page(Page page);

// A callback request's body when the request is complete; none while it still needs bytes; the
// empty text for a request given up on (more than 16,384 bytes and still incomplete).
[[nodiscard]] std::optional<std::string> request_body(const std::string& buffer);

struct Callback {
    std::string id_token;
    std::string state;
};
// The body as a form: a callback when "id_token" and "state" (their first pairs) are both non-empty.
[[nodiscard]] std::optional<Callback> parse_callback(const std::string& body);

// account_sign_in: the whole browser sign-in; blocks until it ends (at most the deadline plus the
// exchange). Answers the account status. A callback with another state is refused and the wait
// goes on; when the deadline ends a wait that saw only such answers, its error says so.
[[nodiscard]] std::expected<json::Json, std::string> sign_in(const App& app, const Timing& timing = {});
// account_sign_out: clears the stored account.
[[nodiscard]] std::expected<json::Json, std::string> sign_out(const App& app);

}  // namespace pimu::account
