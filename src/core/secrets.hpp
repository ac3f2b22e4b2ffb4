// The secret store: API keys, tokens and the phone link's key material, kept apart from the
// settings and reached only by name.
//
// Where the values live: in the keyring the desktop offers (the Secret Service: GNOME Keyring,
// KWallet, ...) whenever it answers, one item per name; only when none is offered or none answers,
// in secrets.json (mode 0600) in the private data folder. Start-up registers the application's
// store (Secrets) with the desktop's keyring; the choice is made on its first use and logged once.
// Keys found in secrets.json while the Secret Service is in use are moved into it and leave the file.
//
// Values never reach the log or a page: the page commands set, clear and test a secret, never read it.
//
// The keyring is never waited on without an end: each of its calls has a time limit (a prompt
// nobody answers never holds its caller), its failure is the caller's error text, and a keyring that does
// not open in time leaves the keys in the file (secrets_lane.hpp).
//
// Every function may be called from any thread. The store keeps one lock that serialises every
// access to the backing store and one cache of what was read or stored, behind a mutex of its own;
// the two are never held together.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/data_dir.hpp"
#include "core/json.hpp"

namespace pimu {
class App;
}

namespace pimu::secrets {

// The names the pages may set, in this order.
inline constexpr std::array<std::string_view, 13> USER_SECRET_NAMES{
    "anthropic-api-key", "openai-api-key", "google-api-key", "openrouter-api-key", "openai-compatible-key",
    "n8n-url",           "n8n-api-key",    "vercel-token",   "github-token",       "stripe-api-key",
    "resend-api-key",    "notion-api-key", "calcom-api-key",
};

// The names only the back end writes (phone link, account sign-in), in this order.
inline constexpr std::array<std::string_view, 7> INTERNAL_SECRET_NAMES{
    "phone-link-cert", "phone-link-key",     "phone-link-token", "phone-relay-room",
    "phone-relay-key", "phone-relay-access", "pimu-account",
};

[[nodiscard]] bool is_user_name(std::string_view name);
[[nodiscard]] bool is_internal_name(std::string_view name);

// secrets.json in the data folder.
[[nodiscard]] std::filesystem::path secrets_path();

// ---- secrets.json -----------------------------------------------------------------------------

// The members of secrets.json; std::string compares bytes as unsigned, so this is byte order.
using SecretMap = std::map<std::string, std::string, std::less<>>;

// The map in the file; empty when the file is missing, unreadable or unusable (not exactly one JSON
// object whose every member is a string). A member named twice keeps its last value.
[[nodiscard]] SecretMap load_secrets_file(const std::filesystem::path& path);

// Writes the map pretty-printed (two blanks), sorted by name, without a final line feed, "{}" when
// empty, through the atomic write (0600) after making the folder private. The error is the system's.
[[nodiscard]] std::expected<void, std::string> save_secrets_file(const std::filesystem::path& path,
                                                                 const SecretMap& map);

// ---- the store --------------------------------------------------------------------------------

class Backend;  // where the values are kept: secrets_backend.hpp

// Opens the desktop's keyring, or says why none answers (platform/linux/secrets_keyring.hpp).
using KeyringOpener = std::function<std::expected<std::unique_ptr<Backend>, std::string>()>;

// How long the keyring is waited for. A locked keyring asks for its password, and nobody may be
// there to answer: a caller gives up at the limit, and while that call still runs and for `rest` after
// that every call fails at once instead of asking again.
struct KeyringTiming {
    std::chrono::milliseconds open{5'000};
    std::chrono::milliseconds call{20'000};
    std::chrono::milliseconds rest{60'000};
};

class Lane;  // the keyring's calls on a thread of their own: secrets_lane.hpp

enum class StoreKind { File, Keyring };

class Store {
public:
    // Points where a read or a store has released the store lock and not yet updated the cache.
    enum class Gap { AfterRead, AfterStore };

    struct Options {
        // Local time for the names of unusable files set aside.
        std::function<LocalTime()> clock;
        // Called at each gap with the secret's name; lets tests run other work exactly there.
        std::function<void(Gap, std::string_view name)> gap;
        // The keyring to keep the values in; none: the file.
        KeyringOpener keyring;
    };

    // The keyring of options.keyring when it answers (the keys in `file` move into it first),
    // else `file`. Logs once which store is in use. Never fails: no keyring, or any trouble with
    // it, including a key that cannot be moved into it, leaves the keys in the file.
    [[nodiscard]] static std::unique_ptr<Store> open(std::filesystem::path file, Options options = {});

    Store(StoreKind kind, std::unique_ptr<Backend> backend, Options options = {});
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    [[nodiscard]] StoreKind kind() const { return m_kind; }

    // The stored text, or nullopt when absent, when the name is not on the function's list, or
    // when the keyring could not be asked (logged, not cached). Never fails. An empty value is absent.
    [[nodiscard]] std::optional<std::string> read_secret(std::string_view name);
    [[nodiscard]] std::optional<std::string> read_internal_secret(std::string_view name);
    // The same reads that tell a secret that is absent (nullopt) from a keyring that could not be
    // asked (the error): for callers that would otherwise make and store a new one over it, or wait
    // for it to be stored.
    [[nodiscard]] std::expected<std::optional<std::string>, std::string> lookup_secret(std::string_view name);
    [[nodiscard]] std::expected<std::optional<std::string>, std::string> lookup_internal_secret(std::string_view name);

    // Stores the text; the empty text removes the secret. "unknown key <name>" for a name not on
    // the function's list; otherwise the store's error text, with the cache left as it was.
    [[nodiscard]] std::expected<void, std::string> write_secret(std::string_view name, std::string_view value);
    [[nodiscard]] std::expected<void, std::string> write_internal_secret(std::string_view name, std::string_view value);

    // Stores any name; only this module calls it, after checking the name against a list.
    [[nodiscard]] std::expected<void, std::string> store_secret(std::string_view name, std::string_view value);

private:
    [[nodiscard]] std::expected<std::optional<std::string>, std::string> lookup(std::string_view name);

    struct CacheEntry {
        std::optional<std::string> value;
        // The number of stores of this name that had completed when the value was read or stored.
        std::uint64_t stores = 0;
    };

    StoreKind m_kind;
    std::unique_ptr<Backend> m_backend;
    Options m_options;

    // Serialises every access to the backing store; also guards m_stores.
    std::mutex m_store_lock;
    // Completed stores per name. A read records its value only when no later store has recorded
    // one, so the cache never goes back to an older value after a concurrent store.
    std::map<std::string, std::uint64_t, std::less<>> m_stores;

    std::mutex m_cache_mutex;
    // Filled by reads and successful stores, never emptied; not refreshed by other programs' edits.
    std::map<std::string, CacheEntry, std::less<>> m_cache;
};

// The application's secret store, a managed state: over secrets_path(), with the keyring
// start-up hands it, opened on first use (so the keyring is asked only when a secret is needed),
// every keyring call within `timing`.
class Secrets {
public:
    explicit Secrets(KeyringOpener keyring = {}, KeyringTiming timing = {});
    ~Secrets();
    [[nodiscard]] Store& store();
    // Ends every wait on the keyring at once, and later keyring calls fail: the program is ending
    // and must not wait on a prompt.
    void give_up();

private:
    std::shared_ptr<Lane> m_lane;
    KeyringOpener m_keyring;
    std::once_flag m_opened;
    std::unique_ptr<Store> m_store;
};

// The application's store. An application that registered none (headless tools, tests) gets one
// over the file alone, registered on first use.
[[nodiscard]] Store& app_store(const App& app);

// ---- page commands ----------------------------------------------------------------------------
// Task commands over the application's store; the arguments are the decoded `key` and `value`
// texts. Error texts are not translated.

// secret_set {key, value} → null. Fails with "use local_set_key" for "openai-compatible-key" (nothing
// stored), "unknown key <key>" for a name the pages may not set, or the store's error text. Storing
// the empty text removes the secret. Calls the GitHub token hook when "github-token" changed.
[[nodiscard]] std::expected<json::Json, std::string> secret_set(const App& app, const std::string& key,
                                                                const std::string& value);
// secret_clear {key} → null. Fails with "unknown key <key>" or the store's error text. Accepts
// "openai-compatible-key". Calls the GitHub token hook when a stored "github-token" was removed.
[[nodiscard]] std::expected<json::Json, std::string> secret_clear(const App& app, const std::string& key);
// secret_present {key} → true when a user secret of that name is stored; false for every other name.
[[nodiscard]] std::expected<json::Json, std::string> secret_present(const App& app, const std::string& key);

// secret_store → "keyring" when the keys are in the desktop's keyring, "file" when they are in
// secrets.json; the pages name that place wherever they speak of where keys are kept.
[[nodiscard]] std::expected<json::Json, std::string> secret_store(const App& app);

// The same bodies over a given store.
[[nodiscard]] std::expected<json::Json, std::string> secret_set(Store& store, const App& app, const std::string& key,
                                                                const std::string& value);
[[nodiscard]] std::expected<json::Json, std::string> secret_clear(Store& store, const App& app, const std::string& key);
[[nodiscard]] std::expected<json::Json, std::string> secret_present(Store& store, const std::string& key);

// Called by secret_set and secret_clear, once, when the stored GitHub token changed: a managed
// state that start-up registers with the integrations module's github_token_changed once that
// module is part of the program; until then a change calls nothing. The hook must not fail; it
// runs on the command's task thread.
struct GithubTokenChanged {
    std::function<void(const App&)> hook;
};

}  // namespace pimu::secrets
