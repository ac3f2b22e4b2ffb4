#include "core/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/sys.hpp"

namespace fs = std::filesystem;

namespace pimu::settings {

namespace {

// ---- Reading values ------------------------------------------------------------------------

// How the reader names a value it did not expect.
std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", v.get<double>());
        case Json::value_t::string:
            return fmt::format("string {}", json::dump(v));
        case Json::value_t::array:
            return "sequence";
        default:
            return "map";
    }
}

std::unexpected<std::string> invalid(const Json& v, std::string_view expected) {
    return std::unexpected(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

template <class T>
using Read = std::expected<T, std::string>;

Read<bool> read_value(const Json& v, bool*) {
    if (!v.is_boolean())
        return invalid(v, "a boolean");
    return v.get<bool>();
}

Read<double> read_value(const Json& v, double*) {
    if (!v.is_number())
        return invalid(v, "f64");
    return v.get<double>();
}

Read<std::string> read_value(const Json& v, std::string*) {
    if (!v.is_string())
        return invalid(v, "a string");
    return v.get_ref<const std::string&>();
}

Read<TextList> read_value(const Json& v, TextList*) {
    if (!v.is_array())
        return invalid(v, "a sequence");
    TextList out;
    out.reserve(v.size());
    for (const auto& item : v) {
        if (!item.is_string())
            return invalid(item, "a string");
        out.push_back(item.get_ref<const std::string&>());
    }
    return out;
}

Read<TextMap> read_value(const Json& v, TextMap*) {
    if (!v.is_object())
        return invalid(v, "a map");
    TextMap out;
    for (const auto& [key, item] : v.items()) {
        if (!item.is_string())
            return invalid(item, "a string");
        out.insert_or_assign(key, item.get_ref<const std::string&>());
    }
    return out;
}

Read<Binding> read_value(const Json& v, Binding*) {
    if (!v.is_object())
        return invalid(v, "struct Binding");
    Binding out;
    for (const auto& [key, item] : v.items()) {
        if (key == "keys") {
            auto r = read_value(item, &out.keys);
            if (!r)
                return std::unexpected(r.error());
            out.keys = std::move(*r);
        } else if (key == "enabled") {
            auto r = read_value(item, &out.enabled);
            if (!r)
                return std::unexpected(r.error());
            out.enabled = *r;
        }
    }
    return out;
}

Read<BindingMap> read_value(const Json& v, BindingMap*) {
    if (!v.is_object())
        return invalid(v, "a map");
    BindingMap out;
    for (const auto& [key, item] : v.items()) {
        auto b = read_value(item, static_cast<Binding*>(nullptr));
        if (!b)
            return std::unexpected(b.error());
        out.insert_or_assign(key, std::move(*b));
    }
    return out;
}

Read<DesktopSpot> read_value(const Json& v, DesktopSpot*) {
    if (!v.is_object())
        return invalid(v, "struct DesktopSpot");
    std::optional<double> x, y;
    std::optional<std::string> space;
    for (const auto& [key, item] : v.items()) {
        if (key == "x" || key == "y") {
            auto r = read_value(item, static_cast<double*>(nullptr));
            if (!r)
                return std::unexpected(r.error());
            (key == "x" ? x : y) = *r;
        } else if (key == "space") {
            auto r = read_value(item, static_cast<std::string*>(nullptr));
            if (!r)
                return std::unexpected(r.error());
            space = std::move(*r);
        }
    }
    if (!x)
        return std::unexpected(std::string("missing field `x`"));
    if (!y)
        return std::unexpected(std::string("missing field `y`"));
    if (!space)
        return std::unexpected(std::string("missing field `space`"));
    return DesktopSpot{*x, *y, std::move(*space)};
}

Read<DesktopPudletPref> read_value(const Json& v, DesktopPudletPref*) {
    if (!v.is_object())
        return invalid(v, "struct DesktopPudletPref");
    DesktopPudletPref out;
    for (const auto& [key, item] : v.items()) {
        if (key == "onDesktop") {
            auto r = read_value(item, &out.onDesktop);
            if (!r)
                return std::unexpected(r.error());
            out.onDesktop = *r;
        } else if (key == "spot") {
            if (item.is_null()) {
                out.spot.reset();
                continue;
            }
            auto r = read_value(item, static_cast<DesktopSpot*>(nullptr));
            if (!r)
                return std::unexpected(r.error());
            out.spot = std::move(*r);
        }
    }
    return out;
}

// ---- Writing values ------------------------------------------------------------------------

Json to_json(bool v) {
    return v;
}
Json to_json(double v) {
    return v;
}  // not finite: written as null, which the next read refuses
Json to_json(const std::string& v) {
    return v;
}
Json to_json(const TextList& v) {
    Json out = Json::array();
    for (const auto& s : v)
        out.push_back(s);
    return out;
}
Json to_json(const TextMap& v) {
    Json out = Json::object();
    for (const auto& [k, s] : v)
        out[k] = s;
    return out;
}
Json to_json(const Binding& b) {
    Json out = Json::object();
    out["keys"] = b.keys;
    out["enabled"] = b.enabled;
    return out;
}
Json to_json(const BindingMap& v) {
    Json out = Json::object();
    for (const auto& [k, b] : v)
        out[k] = to_json(b);
    return out;
}
Json to_json(const DesktopPudletPref& p) {
    Json out = Json::object();
    out["onDesktop"] = p.onDesktop;
    if (p.spot) {
        Json spot = Json::object();
        spot["x"] = p.spot->x;
        spot["y"] = p.spot->y;
        spot["space"] = p.spot->space;
        out["spot"] = std::move(spot);
    } else {
        out["spot"] = nullptr;
    }
    return out;
}

// ---- The key table -------------------------------------------------------------------------

using Member = std::variant<bool Settings::*, double Settings::*, std::string Settings::*, TextList Settings::*,
                            TextMap Settings::*, BindingMap Settings::*, DesktopPudletPref Settings::*>;

struct Field {
    std::string_view name;
    Member member;
};

#define PIMU_FIELD(name)       \
    Field {                    \
#name, &Settings::name \
    }
const std::array<Field, 44> fields = {{
    PIMU_FIELD(soundEnabled),
    PIMU_FIELD(soundVolume),
    PIMU_FIELD(autoCloseInterval),
    PIMU_FIELD(openOnHover),
    PIMU_FIELD(keepOpen),
    PIMU_FIELD(keepNotch),
    PIMU_FIELD(agentEnabled),
    PIMU_FIELD(connectorsEnabled),
    PIMU_FIELD(voiceEnabled),
    PIMU_FIELD(speakAnswers),
    PIMU_FIELD(voiceCloud),
    PIMU_FIELD(voiceModel),
    PIMU_FIELD(screenshotDir),
    PIMU_FIELD(nudges),
    PIMU_FIELD(absenceInterval),
    PIMU_FIELD(activeIntegrations),
    PIMU_FIELD(mainPill),
    PIMU_FIELD(screen),
    PIMU_FIELD(autostart),
    PIMU_FIELD(hooksInstalled),
    PIMU_FIELD(model),
    PIMU_FIELD(showPlanInNotch),
    PIMU_FIELD(planRelayInstalled),
    PIMU_FIELD(showCodexPlanInNotch),
    PIMU_FIELD(chatProvider),
    PIMU_FIELD(chatModels),
    PIMU_FIELD(ollamaUrl),
    PIMU_FIELD(lmstudioUrl),
    PIMU_FIELD(customUrl),
    PIMU_FIELD(shortcuts),
    PIMU_FIELD(pudletOutfit),
    PIMU_FIELD(pillColors),
    PIMU_FIELD(language),
    PIMU_FIELD(desktopPudlet),
    PIMU_FIELD(phoneLink),
    PIMU_FIELD(phoneChat),
    PIMU_FIELD(phoneChatModels),
    PIMU_FIELD(phoneDetails),
    PIMU_FIELD(phoneAnswers),
    PIMU_FIELD(phoneDiffs),
    PIMU_FIELD(phoneUsage),
    PIMU_FIELD(phoneServices),
    PIMU_FIELD(phoneRelay),
    PIMU_FIELD(phoneRelayUrl),
}};
#undef PIMU_FIELD

const Field* find_field(std::string_view key) {
    for (const auto& f : fields)
        if (f.name == key)
            return &f;
    return nullptr;
}

// Reads one member's value into `record`; on error the record is unchanged.
std::expected<void, std::string> read_field(const Field& field, const Json& value, Settings& record) {
    return std::visit(
        [&](auto member) -> std::expected<void, std::string> {
            using T = std::remove_reference_t<decltype(record.*member)>;
            auto r = read_value(value, static_cast<T*>(nullptr));
            if (!r)
                return std::unexpected(std::move(r.error()));
            record.*member = std::move(*r);
            return {};
        },
        field.member);
}

// ---- Files -------------------------------------------------------------------------------

// A settings.json larger than this cannot be settings: it is moved aside unread, never copied.
constexpr std::uintmax_t max_file_bytes = 1 << 20;

struct ReadFailure {
    enum class Kind { Missing, TooLarge, NotAFile, Other };
    Kind kind = Kind::Other;
    std::string reason;  // the system's text, the size for a file too large, or what is there instead
    [[nodiscard]] bool missing() const { return kind == Kind::Missing; }
};

// Reads the file as every file of the data folder is read (never through a link, never waiting on
// a FIFO), refusing at once one larger than any settings can be: reading a huge file whole would
// hold up start-up for as long as it takes. A link, FIFO, socket or device in its place holds no
// settings of ours (NotAFile); a folder cannot be read (Other).
std::expected<std::string, ReadFailure> read_bytes(const fs::path& path) {
    auto fd = open_own_file(path);
    if (!fd) {
        const auto& e = fd.error();
        auto kind = e.missing                   ? ReadFailure::Kind::Missing
                    : e.not_a_file && !e.folder ? ReadFailure::Kind::NotAFile
                                                : ReadFailure::Kind::Other;
        return std::unexpected(ReadFailure{kind, e.reason});
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > max_file_bytes)
        return std::unexpected(ReadFailure{ReadFailure::Kind::TooLarge, fmt::format("{} bytes", st.st_size)});
    auto bytes = sys::read_all(fd->get());
    if (!bytes)
        return std::unexpected(ReadFailure{ReadFailure::Kind::Other, bytes.error()});
    return std::move(*bytes);
}

bool only_blanks(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; });
}

// The never-loaded list. Lock order: the settings mutex of Shared first, this one second.
std::mutex g_never_loaded_mutex;
std::vector<fs::path> g_never_loaded;

// Saves are serialised: the temporary file's name depends only on the process id, and a save must
// not put an older snapshot over a newer one.
std::mutex g_save_mutex;
std::uint64_t g_last_written = 0;  // guarded by g_save_mutex
std::atomic<std::uint64_t> g_generation{0};

// settings.json is created 0666 before the file-creation mask, through "settings.json.nimbar-<pid>".
// A symbolic link in its place is replaced by the file, never written through: the link may point
// anywhere, and the file it names is not ours.
std::expected<void, std::string> write_file(const fs::path& path, std::string_view bytes) {
    return write_file_atomic(
        path, bytes, {.mode = 0666, .masked = true, .follow_link = false, .temp_prefix = "", .temp_tag = ".nimbar-"});
}

// A file too large to be settings is renamed aside, not copied: a copy would cost as much as
// reading it, and could not fit where the disk is nearly full. Listed as never loaded when the
// rename fails, so that no save writes over it.
std::expected<void, std::string> move_too_large_aside(const fs::path& path, std::string_view size, const Clock& clock) {
    auto aside = keep_aside(path, "too-large", clock());
    std::error_code ec;
    if (!aside && !fs::exists(fs::symlink_status(path, ec)))
        return {};  // another reader moved it meanwhile
    if (!aside) {
        append_log(fmt::format("{} is too large to be settings ({}) and could not be moved aside: {}", path.string(),
                               size, aside.error()));
        mark_never_loaded(path);
        return std::unexpected(fmt::format("{} is too large to be settings and could not be moved aside: {}",
                                           path.string(), aside.error()));
    }
    append_log(fmt::format("{} is too large to be settings ({}) — moved to {}, using the defaults", path.string(), size,
                           aside->string()));
    return {};
}

// What the file about to be replaced holds that the record does not carry.
struct Replaced {
    Json unknown = Json::object();      // members this version does not know, in file order
    std::vector<std::string> unusable;  // known keys whose value cannot be read
    bool unparsable = false;            // not a JSON object at all
};

Replaced inspect_replaced(std::string_view bytes) {
    Replaced out;
    if (bytes.starts_with("\xEF\xBB\xBF"))
        bytes.remove_prefix(3);
    if (only_blanks(bytes))
        return out;
    auto doc = json::parse(bytes, {.max_depth = 128});
    if (!doc || !doc->is_object()) {
        out.unparsable = true;
        return out;
    }
    Settings scratch;
    for (const auto& [key, item] : doc->items()) {
        if (const Field* field = find_field(key)) {
            if (!read_field(*field, item, scratch))
                out.unusable.push_back(key);
        } else {
            out.unknown[key] = item;
        }
    }
    return out;
}

// Before settings.json is replaced, whatever it holds that the new record would drop is kept: its
// unknown keys are carried into the new file, and a file with an unusable value (or no usable
// object at all) is copied aside first. Returns the members to carry, or why nothing may be written.
// `kept` says the file's bytes were kept aside already (as never loaded).
std::expected<Json, std::string> keep_what_is_replaced(const fs::path& path, const Clock& clock, bool kept) {
    auto bytes = read_bytes(path);
    if (!bytes) {
        if (bytes.error().kind == ReadFailure::Kind::TooLarge)
            if (auto moved = move_too_large_aside(path, bytes.error().reason, clock); !moved)
                return std::unexpected(moved.error());
        return Json::object();  // missing, or unreadable and not listed: nothing can be kept
    }
    Replaced replaced = inspect_replaced(*bytes);
    if (!kept && (replaced.unparsable || !replaced.unusable.empty())) {
        auto copy = keep_aside_copy(path, replaced.unparsable ? "corrupt" : "unusable", *bytes, clock());
        if (!copy)
            return std::unexpected(
                fmt::format("{} holds what this version cannot use and could not be kept aside, "
                            "so it is left as it is: {}",
                            path.string(), copy.error()));
        append_log(fmt::format("{} held what this version cannot use — kept as {}", path.string(), copy->string()));
    }
    return std::move(replaced.unknown);
}

}  // namespace

const std::vector<std::string_view>& key_names() {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        for (const auto& f : fields)
            out.push_back(f.name);
        return out;
    }();
    return names;
}

fs::path settings_path() {
    return data_dir() / "settings.json";
}

Settings default_settings() {
    return Settings{};
}

std::expected<Settings, std::string> read_settings(const Json& value) {
    if (!value.is_object())
        return invalid(value, "struct Settings");
    Settings record;
    for (const auto& [key, item] : value.items()) {
        const Field* field = find_field(key);
        if (!field)
            continue;
        if (auto r = read_field(*field, item, record); !r)
            return std::unexpected(std::move(r.error()));
    }
    return record;
}

Json settings_to_json(const Settings& record) {
    Json out = Json::object();
    for (const auto& f : fields)
        std::visit([&](auto member) { out[std::string(f.name)] = to_json(record.*member); }, f.member);
    return out;
}

std::string write_settings_pretty(const Settings& record) {
    return json::dump_pretty(settings_to_json(record));
}

void write_settings_compact(const Settings& record, std::string& out) {
    out += json::dump(settings_to_json(record));
}

Settings load_settings(const Clock& clock) {
    const fs::path path = settings_path();
    auto bytes = read_bytes(path);
    if (!bytes) {
        if (bytes.error().missing())
            return default_settings();
        if (bytes.error().kind == ReadFailure::Kind::TooLarge) {
            (void)move_too_large_aside(path, bytes.error().reason, clock);
            return default_settings();
        }
        if (bytes.error().kind == ReadFailure::Kind::NotAFile) {
            // Nothing of ours is there to keep: the next save replaces it, as it replaces a file.
            append_log(fmt::format("{} is not read: {} — using the defaults", path.string(), bytes.error().reason));
            return default_settings();
        }
        append_log(fmt::format("can't read {}: {} — using the defaults", path.string(), bytes.error().reason));
        mark_never_loaded(path);
        return default_settings();
    }
    std::string_view text = *bytes;
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    if (only_blanks(text))
        return default_settings();

    auto doc = json::parse(text, {.max_depth = 128});
    if (!doc || !doc->is_object()) {
        auto copy = keep_aside_copy(path, "corrupt", *bytes, clock());
        if (copy) {
            append_log(fmt::format("{} is not usable — kept as {}, using the defaults", path.string(), copy->string()));
        } else {
            append_log(fmt::format("{} is not usable and could not be copied: {}", path.string(), copy.error()));
            mark_never_loaded(path);
        }
        return default_settings();
    }
    if (auto record = read_settings(*doc))
        return std::move(*record);

    // Key by key: each member of the file is tried on top of what was accepted so far. Every key is
    // read on its own, so trying a member alone is the same as reading the whole candidate again.
    Settings candidate = default_settings();
    for (const auto& [key, item] : doc->items()) {
        const Field* field = find_field(key);
        if (!field)
            continue;  // unknown keys always read, and are never reported
        if (!read_field(*field, item, candidate))
            append_log(fmt::format("settings.json: {} is not usable — its default is used instead", key));
    }
    return candidate;
}

std::expected<fs::path, std::string> keep_aside_copy(const fs::path& path, std::string_view tag, std::string_view bytes,
                                                     const LocalTime& now) {
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const std::string prefix = fmt::format("{}.{}-", path.filename().string(), tag);

    // A copy made before with the same bytes is reused, so repeated loads do not pile up copies.
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix))
            continue;
        std::error_code size_ec;
        auto size = fs::file_size(it->path(), size_ec);
        if (size_ec || size != bytes.size())
            continue;
        auto existing = read_bytes(it->path());
        if (existing && *existing == bytes)
            return it->path();
    }

    return keep_aside(path, tag, now, bytes);
}

void mark_never_loaded(const fs::path& path) {
    std::lock_guard lock(g_never_loaded_mutex);
    if (std::find(g_never_loaded.begin(), g_never_loaded.end(), path) == g_never_loaded.end())
        g_never_loaded.push_back(path);
}

bool is_never_loaded(const fs::path& path) {
    std::lock_guard lock(g_never_loaded_mutex);
    return std::find(g_never_loaded.begin(), g_never_loaded.end(), path) != g_never_loaded.end();
}

std::uint64_t next_generation() {
    return ++g_generation;
}

std::expected<void, std::string> save_settings_file(const Settings& record) {
    return save_settings_file(record, next_generation());
}

// A symbolic link in place of settings.json is replaced, never written through. Nothing the old
// file holds is lost: keys this version does not know are carried over as they were, and a file
// with a value that cannot be read is copied aside ("unusable", or "corrupt" when it is no JSON
// object) before it is replaced. Copies kept aside are private (0600).
std::expected<void, std::string> save_settings_file(const Settings& record, std::uint64_t generation,
                                                    const Clock& clock) {
    if (auto dir = ensure_private_dir(data_dir()); !dir)
        return std::unexpected(dir.error());
    const fs::path path = settings_path();
    bool kept = false;

    {
        // A file that was never loaded is not overwritten blindly: it is kept aside first, and
        // while it still cannot be read nothing is written at all.
        std::lock_guard lock(g_never_loaded_mutex);
        auto it = std::find(g_never_loaded.begin(), g_never_loaded.end(), path);
        if (it != g_never_loaded.end()) {
            auto bytes = read_bytes(path);
            if (!bytes && bytes.error().kind == ReadFailure::Kind::Other)
                return std::unexpected(fmt::format("{} still can't be read, so it is left as it is: {}", path.string(),
                                                   bytes.error().reason));
            if (bytes) {
                auto copy = keep_aside_copy(path, "unread", *bytes, clock());
                if (!copy)
                    return std::unexpected(copy.error());
                append_log(fmt::format("{} was never loaded — kept as {}", path.string(), copy->string()));
                kept = true;
            }
            g_never_loaded.erase(it);
        }
    }

    std::lock_guard lock(g_save_mutex);
    if (generation < g_last_written)
        return {};  // a newer snapshot is already in the file
    auto carried = keep_what_is_replaced(path, clock, kept);
    if (!carried)
        return std::unexpected(carried.error());
    Json doc = settings_to_json(record);
    for (const auto& [key, value] : carried->items())
        doc[key] = value;
    if (auto w = write_file(path, json::dump_pretty(doc)); !w)
        return w;
    g_last_written = generation;
    return {};
}

}  // namespace pimu::settings
