#include "platform/linux/desktop_entries.hpp"

#include <gio/gdesktopappinfo.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "core/procs.hpp"
#include "core/text.hpp"

namespace pimu::platform::linux_desktop {

namespace {

namespace fs = std::filesystem;
using text::lower;

std::string without_suffix(std::string id) {
    if (id.ends_with(".desktop"))
        id.resize(id.size() - 8);
    return id;
}

std::string basename(std::string path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An installed entry and its desktop id (firefox-esr.desktop).
struct Installed {
    gtk::GObjectPtr<GAppInfo> info;
    std::string id;
};

// Names a user may give an entry: its Name, its id (firefox-esr), the last part of a reverse-DNS
// id (org.gnome.Nautilus → nautilus).
bool answers_to(const Installed& entry, const std::string& wanted) {
    const char* name = g_app_info_get_name(entry.info.get());
    if (name && lower(name) == wanted)
        return true;
    std::string bare = lower(without_suffix(entry.id));
    if (bare == wanted)
        return true;
    auto dot = bare.rfind('.');
    return dot != std::string::npos && bare.substr(dot + 1) == wanted;
}

DesktopEntry entry_of(const Installed& installed) {
    GAppInfo* info = installed.info.get();
    DesktopEntry e{g_app_info_get_name(info), {}, gtk::retain(info)};
    // The entry's own word for its windows wins; without it the windows are expected to carry
    // the entry's id or program name, as most applications do.
    const char* wm =
        G_IS_DESKTOP_APP_INFO(info) ? g_desktop_app_info_get_startup_wm_class(G_DESKTOP_APP_INFO(info)) : nullptr;
    if (wm) {
        e.window_classes.push_back(lower(wm));
    } else {
        if (!installed.id.empty())
            e.window_classes.push_back(lower(without_suffix(installed.id)));
        if (const char* exe = g_app_info_get_executable(info))
            e.window_classes.push_back(lower(basename(exe)));
    }
    return e;
}

// The first shown entry that answers to the name.
std::optional<DesktopEntry> first_answering(const std::vector<Installed>& entries, const std::string& wanted) {
    for (const auto& entry : entries)
        if (g_app_info_should_show(entry.info.get()) && answers_to(entry, wanted))
            return entry_of(entry);
    return std::nullopt;
}

// GIO's list of the installed entries.
std::vector<Installed> entries_known() {
    std::vector<Installed> out;
    GList* all = g_app_info_get_all();
    for (GList* l = all; l; l = l->next) {
        auto* info = G_APP_INFO(l->data);
        const char* id = g_app_info_get_id(info);
        out.push_back({gtk::retain(info), id ? id : ""});
    }
    g_list_free_full(all, g_object_unref);
    return out;
}

// The data folders the environment names now, the user's first.
std::vector<fs::path> data_folders() {
    std::vector<fs::path> out;
    const char* home = std::getenv("XDG_DATA_HOME");
    if (home && *home)
        out.emplace_back(home);
    else if (const char* h = std::getenv("HOME"))
        out.push_back(fs::path(h) / ".local" / "share");
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::string_view list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
    while (!list.empty()) {
        auto colon = std::min(list.find(':'), list.size());
        if (colon > 0)
            out.emplace_back(std::string(list.substr(0, colon)));
        list.remove_prefix(std::min(colon + 1, list.size()));
    }
    return out;
}

// The installed entries as the data folders hold them at this moment. GIO reads its list once per
// process and takes in a newly installed entry only once its folder watch has reported it, so an
// application installed a moment ago is looked for here too. An id belongs to the first folder
// that has it (a hidden entry there hides the others of that id); a file in a sub-folder has the
// folder in its id (kde4/app.desktop is kde4-app.desktop).
std::vector<Installed> entries_on_disk() {
    std::vector<Installed> out;
    std::set<std::string> seen;
    for (const auto& folder : data_folders()) {
        std::error_code ec;
        auto root = folder / "applications";
        for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec)) {
            if (it->path().extension() != ".desktop" || !it->is_regular_file(ec))
                continue;
            std::string id = it->path().lexically_relative(root).string();
            std::replace(id.begin(), id.end(), '/', '-');
            if (!seen.insert(id).second)
                continue;
            if (auto* info = g_desktop_app_info_new_from_filename(it->path().c_str()))
                out.push_back({gtk::GObjectPtr<GAppInfo>(G_APP_INFO(info)), id});
        }
    }
    return out;
}

}  // namespace

std::optional<DesktopEntry> find_desktop_entry(std::string_view name) {
    std::string wanted = lower(name);
    if (auto found = first_answering(entries_known(), wanted))
        return found;
    return first_answering(entries_on_disk(), wanted);
}

gtk::GObjectPtr<GAppLaunchContext> launch_context() {
    gtk::GObjectPtr<GAppLaunchContext> context(g_app_launch_context_new());
    for (const auto& [name, value] : procs::variables_for_children()) {
        if (value)
            g_app_launch_context_setenv(context.get(), name.c_str(), value->c_str());
        else
            g_app_launch_context_unsetenv(context.get(), name.c_str());
    }
    return context;
}

}  // namespace pimu::platform::linux_desktop
