/*
 * Keeps named secrets behind a Store that reads through a cache to one Backend, either a keyring
 * or a JSON file. Opening tries the keyring first, moves listed keys out of the file into it, and
 * falls back to the file if a step fails. Reads and writes check the name against a list, then
 * meet in lookup and store_secret, which use the store lock for the backend and afterwards the
 * cache mutex for the result. A count of stores per name, taken under the first lock, decides
 * under the second which value is newer. The page commands at the end sit on top and report
 * changes of the GitHub token.
 */
#include "core/secrets.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/log.hpp"
#include "core/secrets_backend.hpp"
#include "core/secrets_lane.hpp"
#include "core/sys.hpp"

namespace fs = std::filesystem;

namespace pimu::secrets {

namespace {

bool on_list(std::string_view name, const auto& list) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// ---- secrets.json -----------------------------------------------------------------------------

// Exactly one JSON object, whitespace around it, every member a string.
std::expected<SecretMap, std::string> parse_secrets(std::string_view text) {
    // Checked ahead of the parser, so a file with the mark counts as unusable whatever the parser
    // would make of it.
    if (text.starts_with("\xEF\xBB\xBF"))
        return std::unexpected("starts with a byte-order mark");
    auto doc = json::parse(text);
    if (!doc)
        return std::unexpected(doc.error());
    if (!doc->is_object())
        return std::unexpected("not an object");
    // One member that is not a string rejects the whole text: {"a":"x","b":1} gives an error, not
    // a map with only a. A partial map would be written back by the next put and lose b.
    SecretMap map;
    for (const auto& [name, value] : doc->items()) {
        if (!value.is_string())
            return std::unexpected(fmt::format("the value of {} is not a text", name));
        map[name] = value.get<std::string>();  // the parser already kept the last of a repeated name
    }
    return map;
}

struct FileState {
    enum class Kind { Missing, Unreadable, Unusable, Usable };
    Kind kind = Kind::Missing;
    SecretMap map;      // Usable
    std::string bytes;  // Unusable: what was read, to be kept aside
    std::string error;  // Unreadable
};

// Sorts a read into one of four kinds so that callers can treat "nothing there" differently from
// "something there that must not be lost". The parser's error text is dropped; for an unusable
// file the raw bytes are handed on instead.
FileState inspect(const fs::path& path) {
    auto bytes = read_file(path);
    if (!bytes)
        return {bytes.error().missing ? FileState::Kind::Missing : FileState::Kind::Unreadable,
                {},
                {},
                bytes.error().message};
    auto map = parse_secrets(*bytes);
    if (!map)
        return {FileState::Kind::Unusable, {}, std::move(*bytes), {}};
    return {FileState::Kind::Usable, std::move(*map), {}, {}};
}

// True for empty text as well, since nothing is found in it. Such a file fails to parse but holds
// nothing worth a copy or a log line.
bool blank(std::string_view bytes) {
    return bytes.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Holds no copy of the map: each call reads the file again. A put is therefore a read, a change
// and a write of the whole file, and relies on the store lock in Store to keep two of them from
// interleaving.
class FileBackend final : public Backend {
public:
    FileBackend(fs::path path, std::function<LocalTime()> clock) : m_path(std::move(path)), m_clock(std::move(clock)) {}

    // A missing, unreadable or unusable file holds nothing; nothing is reported.
    std::expected<std::optional<std::string>, std::string> get(std::string_view name) override {
        auto state = inspect(m_path);
        if (state.kind != FileState::Kind::Usable)
            return std::optional<std::string>();
        auto it = state.map.find(name);
        return it == state.map.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
    }

    std::expected<void, std::string> put(std::string_view name, std::string_view value) override {
        auto state = inspect(m_path);
        // A file that exists but cannot be read may hold keys; writing over it would lose them.
        if (state.kind == FileState::Kind::Unreadable)
            return std::unexpected(fmt::format("{}, so it is left as it is", state.error));
        // Empty for a missing or unusable file, so the new file then starts with just the name
        // being stored.
        SecretMap map = std::move(state.map);
        // Removing from an unusable file ends here too, because its map is empty: the file stays
        // in place and no copy is made.
        if (value.empty()) {
            auto it = map.find(name);
            if (it == map.end())
                return {};  // nothing to remove: the file is not written
            map.erase(it);
        } else {
            map.insert_or_assign(std::string(name), std::string(value));
        }
        // An unusable file is kept aside before it is replaced, never overwritten blindly.
        if (state.kind == FileState::Kind::Unusable && !blank(state.bytes)) {
            auto copy = keep_aside(m_path, "corrupt", m_clock(), state.bytes);
            if (!copy)
                return std::unexpected(
                    fmt::format("{} is not usable and could not be kept aside, so it is left as it is: cannot "
                                "keep a copy of {}: {}",
                                m_path.string(), m_path.string(), copy.error()));
            append_log(fmt::format("secrets: {} is not usable — kept as {}", m_path.string(), copy->string()));
        }
        return save_secrets_file(m_path, map);
    }

private:
    fs::path m_path;
    std::function<LocalTime()> m_clock;
};

// Moves every listed key of the file into the keyring and takes it out of the file; members with
// other names stay. Returns how many keys moved. On failure the file is as it was, or the keys are
// in both places and the file still holds them.
std::expected<std::size_t, std::string> move_into_keyring(const fs::path& path, Backend& keyring) {
    // The kinds without usable keys return 0 rather than an error, so Store::open still goes on
    // with the keyring.
    auto state = inspect(path);
    switch (state.kind) {
        case FileState::Kind::Missing:
            return 0;
        case FileState::Kind::Unreadable:
            append_log(fmt::format("secrets: {} — keys in it cannot be moved into the keyring", state.error));
            return 0;
        case FileState::Kind::Unusable:
            if (!blank(state.bytes))
                append_log(fmt::format("secrets: {} is not usable and is left as it is", path.string()));
            return 0;
        case FileState::Kind::Usable:
            break;
    }
    // Names are erased from this copy while the loop walks the original, which keeps its iterators
    // valid. The file is written once, after the last put: if the third of three puts fails, two
    // keys are in both places and the file is untouched.
    SecretMap rest = state.map;
    std::size_t moved = 0;
    for (const auto& [name, value] : state.map) {
        if (!is_user_name(name) && !is_internal_name(name))
            continue;
        // The file is only written while no keyring answers, so its value is the newer one.
        if (!value.empty()) {
            if (auto put = keyring.put(name, value); !put)
                return std::unexpected(put.error());
            // Only values that are not empty count. With
            // {"github-token":"t","n8n-url":"","other":"x"} one key is moved, both listed names
            // leave the file and "other" stays.
            ++moved;
        }
        rest.erase(name);
    }
    // Names are only ever erased from the copy, so equal sizes mean nothing changed and the file
    // need not be written. The count of moved keys would not do here, as a listed name with an
    // empty value is dropped without being counted.
    if (rest.size() != state.map.size())
        if (auto saved = save_secrets_file(path, rest); !saved)
            return std::unexpected(fmt::format("could not take the moved keys out of the file: {}", saved.error()));
    return moved;
}

// Does nothing when no state is registered or when its hook is empty.
void github_token_changed(const App& app) {
    if (auto changed = app.state<GithubTokenChanged>(); changed && changed->hook)
        changed->hook(app);
}

constexpr std::string_view github_token = "github-token";

}  // namespace

bool is_user_name(std::string_view name) {
    return on_list(name, USER_SECRET_NAMES);
}
bool is_internal_name(std::string_view name) {
    return on_list(name, INTERNAL_SECRET_NAMES);
}

fs::path secrets_path() {
    return data_dir() / "secrets.json";
}

// Missing, unreadable and unusable all come back as an empty map, so a caller that means to write
// the file again cannot tell from this whether it holds something.
SecretMap load_secrets_file(const fs::path& path) {
    auto state = inspect(path);
    return state.kind == FileState::Kind::Usable ? std::move(state.map) : SecretMap{};
}

std::expected<void, std::string> save_secrets_file(const fs::path& path, const SecretMap& map) {
    if (path.has_parent_path())
        if (auto dir = ensure_private_dir(path.parent_path()); !dir)
            return dir;
    // Starts as an object because a default JSON value is null: an empty map would otherwise be
    // written as text that parse_secrets rejects.
    json::Json doc = json::Json::object();
    for (const auto& [name, value] : map)
        doc[name] = value;
    return write_file_atomic(path, json::dump_pretty(doc));
}

// ---- the store --------------------------------------------------------------------------------

std::unique_ptr<Store> Store::open(fs::path file, Options options) {
    // Filled in before the lambda below can run, since the file backend calls the clock without
    // testing it when it sets a file aside.
    if (!options.clock)
        options.clock = local_time_now;
    auto file_store = [&](std::string why) {
        append_log(fmt::format("secrets: {} — keys are kept in {}", why, file.string()));
        return std::make_unique<Store>(StoreKind::File, std::make_unique<FileBackend>(file, options.clock), options);
    };
    if (!options.keyring)
        return file_store("no keyring is offered on this system");
    auto keyring = options.keyring();
    if (!keyring)
        return file_store(fmt::format("no keyring answers on the session bus ({})", keyring.error()));
    // Done before the Store exists, so no read can find a key absent from the keyring and cache
    // that while the key is still in the file.
    auto moved = move_into_keyring(file, **keyring);
    // The file still holds the keys at this point, so it can serve as the store. Copies already
    // put in the keyring stay there, and a later successful move writes the file's values over
    // them.
    if (!moved)
        return file_store(fmt::format("the keyring answers but keys could not be moved into it ({})", moved.error()));
    if (*moved > 0)
        append_log(fmt::format("secrets: moved {} keys from {} into the keyring", *moved, file.string()));
    append_log("secrets: keys are kept in the keyring (Secret Service)");
    return std::make_unique<Store>(StoreKind::Keyring, std::move(*keyring), std::move(options));
}

// Takes the backend as given: opening a keyring and moving keys are done by open, not here.
Store::Store(StoreKind kind, std::unique_ptr<Backend> backend, Options options)
    : m_kind(kind), m_backend(std::move(backend)), m_options(std::move(options)) {}

// Defined here because destroying the backend pointer needs the complete Backend type, which the
// header only declares.
Store::~Store() = default;

// A cached absence is a hit too, so a name found missing is not asked for again. On a miss the
// backend is read under the store lock and the cache is updated afterwards under its own, which
// lets cached reads go on while a slow keyring call runs.
std::expected<std::optional<std::string>, std::string> Store::lookup(std::string_view name) {
    {
        std::lock_guard lock(m_cache_mutex);
        if (auto it = m_cache.find(name); it != m_cache.end())
            return it->second.value;
    }
    std::expected<std::optional<std::string>, std::string> got;
    // Stays 0 for a name this Store has not yet stored. It must be read under the same lock as the
    // value, or the count could belong to a different value.
    std::uint64_t stores = 0;
    {
        std::lock_guard lock(m_store_lock);
        got = m_backend->get(name);
        if (auto it = m_stores.find(name); it != m_stores.end())
            stores = it->second;
    }
    // Neither mutex is held here, so the callback may itself read from or write to this store.
    if (m_options.gap)
        m_options.gap(Gap::AfterRead, name);
    if (!got) {
        // Not cached: the next read asks again. While the keyring is late every read fails at once;
        // the late call has said why.
        if (got.error().find(keyring_resting) == std::string::npos)
            append_log(fmt::format("secrets: {}", got.error()));
        return std::unexpected(std::move(got.error()));
    }
    // An empty value from the backend becomes nullopt, so the cache and the callers know only one
    // form of absent.
    std::optional<std::string> value = *got && !(*got)->empty() ? std::move(*got) : std::nullopt;
    std::lock_guard lock(m_cache_mutex);
    // Example: this read got "a" at count 0, then a store of "b" finished and cached count 1. The
    // entry is not fresh and 1 is not below 0, so "b" stays cached, while this caller still gets
    // the "a" it read.
    auto [it, fresh] = m_cache.try_emplace(std::string(name), CacheEntry{value, stores});
    // A store that completed after this read began has recorded a newer value: keep that one.
    if (!fresh && it->second.stores < stores)
        it->second = CacheEntry{value, stores};
    return value;
}

// Both write functions and both kinds of change, setting and removing, come through here. The
// backend goes first and the cache follows only on success, so the cache never shows a value the
// backend refused.
std::expected<void, std::string> Store::store_secret(std::string_view name, std::string_view value) {
    std::uint64_t stores = 0;
    {
        std::lock_guard lock(m_store_lock);
        if (auto put = m_backend->put(name, value); !put)
            return put;  // the cache is left as it was
        auto [it, fresh] = m_stores.try_emplace(std::string(name), 0);
        // Raised only after the put succeeded and still under the store lock, so the numbers
        // follow the order in which the backend took the values. The first store gets 1 and so
        // outranks a read that began before it.
        stores = ++it->second;
    }
    if (m_options.gap)
        m_options.gap(Gap::AfterStore, name);
    std::optional<std::string> recorded = value.empty() ? std::nullopt : std::optional<std::string>(value);
    std::lock_guard lock(m_cache_mutex);
    // The entry gets a copy of the value, so it can still be moved in below when an entry already
    // exists. If stores 1 and 2 arrive here in reverse, store 1 finds count 2 and leaves the entry
    // alone.
    auto [it, fresh] = m_cache.try_emplace(std::string(name), CacheEntry{recorded, stores});
    // Two stores of one name may reach this point in either order; the later store wins.
    if (!fresh && it->second.stores < stores)
        it->second = CacheEntry{std::move(recorded), stores};
    return {};
}

// Folds a failed lookup into "absent". Code that would create a new secret when none is found
// needs lookup_secret instead.
std::optional<std::string> Store::read_secret(std::string_view name) {
    return lookup_secret(name).value_or(std::nullopt);
}

std::expected<std::optional<std::string>, std::string> Store::lookup_secret(std::string_view name) {
    // A name off the list is answered as absent without touching the cache or the backend, and is
    // not an error as it is in write_secret.
    return is_user_name(name) ? lookup(name) : std::nullopt;
}

std::optional<std::string> Store::read_internal_secret(std::string_view name) {
    return lookup_internal_secret(name).value_or(std::nullopt);
}

// Checks only the internal list, so a user name is reported absent here even when it is stored.
std::expected<std::optional<std::string>, std::string> Store::lookup_internal_secret(std::string_view name) {
    return is_internal_name(name) ? lookup(name) : std::nullopt;
}

std::expected<void, std::string> Store::write_secret(std::string_view name, std::string_view value) {
    if (!is_user_name(name))
        return std::unexpected(fmt::format("unknown key {}", name));
    return store_secret(name, value);
}

std::expected<void, std::string> Store::write_internal_secret(std::string_view name, std::string_view value) {
    if (!is_internal_name(name))
        return std::unexpected(fmt::format("unknown key {}", name));
    return store_secret(name, value);
}

// Only wraps the opener; the keyring is not asked until store() is first called. Without an opener
// there is no lane, and store() ends up on the file.
Secrets::Secrets(KeyringOpener keyring, KeyringTiming timing) {
    if (keyring) {
        m_lane = std::make_shared<Lane>(timing);
        m_keyring = behind_lane(std::move(keyring), m_lane);
    }
}

Secrets::~Secrets() = default;

// Uses only the lane, which is set in the constructor and not replaced, and stays clear of the
// once flag. It can therefore be called while another thread is inside store() waiting for the
// keyring to open.
void Secrets::give_up() {
    if (m_lane)
        m_lane->give_up();
}

Store& Secrets::store() {
    // Threads that arrive during the first call wait for it and then share the same store. The
    // opener is moved out because it is needed just this once.
    std::call_once(m_opened, [this] { m_store = Store::open(secrets_path(), {.keyring = std::move(m_keyring)}); });
    return *m_store;
}

Store& app_store(const App& app) {
    return app.states().get_or_make<Secrets>()->store();
}

// ---- page commands ----------------------------------------------------------------------------

std::expected<json::Json, std::string> secret_set(Store& store, const App& app, const std::string& key,
                                                  const std::string& value) {
    // Needs its own test because the name is on the user list and write_secret would accept it.
    if (key == "openai-compatible-key")
        return std::unexpected("use local_set_key");
    std::optional<std::string> before;
    // Read before the write, which replaces the old value. Other keys skip this extra read.
    if (key == github_token)
        before = store.read_secret(key);
    if (auto written = store.write_secret(key, value); !written)
        return std::unexpected(written.error());
    // Storing the same token again does not call the hook. This second read is answered from the
    // cache, which the successful write has just filled.
    if (key == github_token && store.read_secret(key) != before)
        github_token_changed(app);
    return json::Json();
}

std::expected<json::Json, std::string> secret_clear(Store& store, const App& app, const std::string& key) {
    // Must be taken before the removal; clearing a token that was not stored then calls no hook.
    bool had_token = key == github_token && store.read_secret(key).has_value();
    if (auto written = store.write_secret(key, ""); !written)
        return std::unexpected(written.error());
    if (had_token)
        github_token_changed(app);
    return json::Json();
}

// Also false when the keyring could not be asked, because read_secret drops that error.
std::expected<json::Json, std::string> secret_present(Store& store, const std::string& key) {
    return json::Json(store.read_secret(key).has_value());
}

std::expected<json::Json, std::string> secret_set(const App& app, const std::string& key, const std::string& value) {
    return secret_set(app_store(app), app, key, value);
}
std::expected<json::Json, std::string> secret_clear(const App& app, const std::string& key) {
    return secret_clear(app_store(app), app, key);
}
std::expected<json::Json, std::string> secret_present(const App& app, const std::string& key) {
    return secret_present(app_store(app), key);
}
// Opens the store if nothing has used it yet, so this question alone can lead to the keyring being
// asked and keys being moved.
std::expected<json::Json, std::string> secret_store(const App& app) {
    return json::Json(app_store(app).kind() == StoreKind::Keyring ? "keyring" : "file");
}

}  // namespace pimu::secrets
