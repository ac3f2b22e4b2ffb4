/*
 * Answers the page's requests on the weekly recap and puts the recap card on disk or the
 * clipboard. The history and preference bodies fetch the shared Store and hold its lock while they
 * read or change it; those that change it call save() before the lock goes. Image bodies first
 * pass through page_png, which checks and decodes the page's text. The saved path is kept in the
 * Store, where recap_reveal_saved later finds its folder.
 */
#include "island/recap_commands.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "core/data_dir.hpp"
#include "core/i18n.hpp"
#include "core/log.hpp"
#include "core/sys.hpp"
#include "island/recap.hpp"
#include "platform/computer.hpp"
#include "platform/opener.hpp"

namespace pimu::recap {

namespace {

constexpr std::array<unsigned char, 8> png_signature{137, 80, 78, 71, 13, 10, 26, 10};

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool is_folder(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string could_not_save(const std::string& error) {
    return i18n::translate("Could not save the image: {error}", {{"error", error}});
}

// Creates the file exclusively and writes all of it; a failure removes it again.
std::expected<void, std::string> write_new_file(const std::filesystem::path& path, std::string_view bytes,
                                                bool& exists) {
    exists = false;
    // O_EXCL makes a taken name fail with EEXIST, even when it is a dangling link, so no existing
    // file is overwritten.
    sys::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) {
        // errno is read here before another call can change it; only EEXIST tells save_image to
        // try the next name.
        exists = errno == EEXIST;
        return std::unexpected(sys::last_error());
    }
    // The error text is an argument, so it is built before unlink runs and can still read the
    // errno of the failed call.
    auto fail = [&](std::string error) -> std::expected<void, std::string> {
        ::unlink(path.c_str());
        return std::unexpected(std::move(error));
    };
    if (auto w = sys::write_all(fd.get(), bytes); !w)
        return fail(w.error());
    if (::fsync(fd.get()) != 0)
        return fail(sys::last_error());
    if (fd.close() != 0)
        return fail(sys::last_error());
    return {};
}

std::shared_ptr<Store> store_of(commands::Call& call) {
    return call.state<Store>("store");
}

}  // namespace

bool valid_week(std::string_view week) {
    if (week.size() != 10)
        return false;
    for (std::size_t i = 0; i < week.size(); ++i) {
        if (i == 4 || i == 7) {
            if (week[i] != '-')
                return false;
        } else if (week[i] < '0' || week[i] > '9') {
            return false;
        }
    }
    return true;
}

std::optional<std::string> decode_image_data(std::string_view data) {
    std::string_view payload = data;
    // The first comma ends a header only when the text starts with "data:"; in a bare payload the
    // comma stays and is refused below.
    if (auto comma = data.find(','); comma != std::string_view::npos && comma >= 5 && data.starts_with("data:"))
        payload = data.substr(comma + 1);

    std::string chars;
    chars.reserve(payload.size());
    bool padding = false;
    for (char c : payload) {
        if (c == '\n' || c == '\r')
            continue;
        if (c == '=') {
            padding = true;
            continue;
        }
        // Once a "=" is seen, only more "=" or line ends may follow, so "QQ==QQ" gives nothing.
        if (padding || !is_base64_char(c))
            return std::nullopt;
        chars.push_back(c);
    }
    // A short last group gives only its complete bytes: 2 characters one byte, 3 two, 1 none.
    std::size_t rest = chars.size() % 4;
    // Seven characters leave rest 3, so the size is 3 + 2 = 5. EVP_DecodeBlock takes only groups
    // of four, so one "A" (zero bits) makes eight, six bytes come out and the resize drops the
    // last.
    std::size_t size = chars.size() / 4 * 3 + (rest > 1 ? rest - 1 : 0);
    if (rest != 0)
        chars.append(4 - rest, 'A');
    std::string out(chars.size() / 4 * 3, '\0');
    if (!chars.empty() &&
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(chars.data()), static_cast<int>(chars.size())) < 0)
        return std::nullopt;
    out.resize(size);
    return out;
}

// Picks the folder once, then tries names until one is free. Only a taken name leads to another
// try; any other write error ends the search.
std::expected<std::filesystem::path, std::string> save_image(std::string_view png, std::string_view week) {
    const auto home = home_dir();
    std::optional<std::filesystem::path> folder;
    for (const auto& candidate : {home / "Pictures", home / "Downloads", home})
        if (is_folder(candidate)) {
            folder = candidate;
            break;
        }
    if (!folder)
        return std::unexpected(i18n::translate("No Pictures or Downloads folder to save into."));

    // A week that fails valid_week is left out, so the file name gains only digits and hyphens
    // from the page.
    std::string name = valid_week(week) ? "Pimu weekly recap " + std::string(week) : "Pimu weekly recap";
    for (int n = 1; n <= max_image_tries; ++n) {
        std::string file = n == 1 ? name + ".png" : name + " (" + std::to_string(n) + ").png";
        auto path = *folder / file;
        bool exists = false;
        auto written = write_new_file(path, png, exists);
        if (written)
            return path;
        if (!exists)
            return std::unexpected(could_not_save(written.error()));
    }
    return std::unexpected(could_not_save("too many recap images with this name"));
}

// Copies the matching records under the lock and builds the JSON after releasing it. The start
// decides, inclusively: a session begun before since but ended after it is left out.
commands::Result recap_history(commands::Call& call) {
    auto since = call.integer("since");
    auto store = store_of(call);
    std::vector<Turn> turns;
    std::vector<Decision> decisions;
    Prefs prefs;
    {
        auto lock = store->lock();
        for (const auto& t : store->turns)
            if (t.start >= since)
                turns.push_back(t);
        for (const auto& d : store->decisions)
            if (d.date >= since)
                decisions.push_back(d);
        prefs = store->prefs;
    }
    Json out = Json::object();
    out["turns"] = write_turns(turns);
    out["decisions"] = write_decisions(decisions);
    out["prefs"] = write_prefs(prefs);
    return commands::Output::json(out);
}

commands::Result recap_prefs(commands::Call& call) {
    auto store = store_of(call);
    Prefs prefs;
    {
        auto lock = store->lock();
        prefs = store->prefs;
    }
    return commands::Output::json(write_prefs(prefs));
}

commands::Result recap_set_enabled(commands::Call& call) {
    bool enabled = call.boolean("enabled");
    auto store = store_of(call);
    auto lock = store->lock();
    store->prefs.enabled = enabled;
    // Turning the recap off drops what is still being counted; finished turns and decisions stay.
    if (!enabled) {
        store->open_sessions.clear();
        store->request_sources.clear();
    }
    store->save();
    return commands::Output::null();
}

commands::Result recap_set_hide_projects(commands::Call& call) {
    bool hide = call.boolean("hide");
    auto store = store_of(call);
    auto lock = store->lock();
    store->prefs.hide_projects = hide;
    store->save();
    return commands::Output::null();
}

commands::Result recap_mark_shown(commands::Call& call) {
    auto week = call.text("week");
    // A malformed week changes nothing, yet the page gets the same null answer as on success.
    if (!valid_week(week))
        return commands::Output::null();
    auto store = store_of(call);
    auto lock = store->lock();
    store->prefs.last_shown_week = std::move(week);
    store->save();
    return commands::Output::null();
}

commands::Result recap_clear(commands::Call& call) {
    auto store = store_of(call);
    auto lock = store->lock();
    store->turns.clear();
    store->decisions.clear();
    // Sessions still being counted go too, or their earlier counts would return as turns when they
    // close. Preferences stay.
    store->open_sessions.clear();
    store->save();
    return commands::Output::null();
}

// The PNG file the page's data URL carries; the page's words when it is too large or no PNG.
std::expected<std::string, std::string> page_png(commands::Call& call) {
    auto data = call.text("data");
    if (data.size() > max_image_data_bytes)
        return std::unexpected(i18n::translate("The image is too large."));
    auto png = decode_image_data(data);
    data.clear();
    data.shrink_to_fit();
    // The size test comes first because std::equal reads eight bytes from png without a bound of
    // its own. Only the signature is compared, not the rest of the image.
    if (!png || png->size() < png_signature.size() ||
        !std::equal(png_signature.begin(), png_signature.end(), png->begin(),
                    [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); }))
        return std::unexpected(i18n::translate("The image could not be read."));
    return std::move(*png);
}

commands::Result recap_save_png(commands::Call& call) {
    auto png = page_png(call);
    if (!png)
        return std::unexpected(png.error());
    // The file is written before the lock is taken, so disk time does not hold up other users of
    // the store.
    auto saved = save_image(*png, call.text("week"));
    if (!saved)
        return std::unexpected(saved.error());
    auto store = store_of(call);
    {
        auto lock = store->lock();
        store->last_saved_image = *saved;
    }
    return commands::Output::json(saved->string());
}

commands::Result recap_copy_png(commands::Call& call) {
    auto png = page_png(call);
    if (!png)
        return std::unexpected(png.error());
    auto computer = call.app().state<platform::Computer>();
    // Without a Computer state the same error path runs with "no desktop"; the log keeps the cause
    // and the page gets a fixed sentence.
    platform::Done copied =
        computer ? computer->set_clipboard_png(*png) : platform::Done(std::unexpected(std::string("no desktop")));
    if (!copied) {
        append_log("recap: the image could not be copied: " + copied.error());
        return std::unexpected(i18n::translate("Copying images isn't available here — use Save image."));
    }
    return commands::Output::null();
}

// Copies the folder out under the lock and opens it after release. With no saved image it opens
// nothing and answers null.
commands::Result recap_reveal_saved(commands::Call& call) {
    std::optional<std::filesystem::path> folder;
    {
        auto store = store_of(call);
        auto lock = store->lock();
        if (store->last_saved_image)
            folder = store->last_saved_image->parent_path();
    }
    if (folder && !platform::open_path_answered(folder->string()))
        return std::unexpected(platform::nothing_answered(folder->string()));
    return commands::Output::null();
}

}  // namespace pimu::recap
