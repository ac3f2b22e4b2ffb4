#include "agent/remembered.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "chat/files.hpp"
#include "core/data_dir.hpp"

namespace pimu::agent {

namespace fs = std::filesystem;

namespace {

// Level 1 tools whose argument is the whole action: a remembered answer would let any text be
// typed, any key or button pressed (a terminal brought forward is then a shell), any address or
// file opened, or anything written or deleted.
constexpr std::array<std::string_view, 12> kWholeActionTools = {
    "type_text",   "press_keys",      "click_on",     "focus_app",     "open_url", "open_file",
    "create_note", "create_reminder", "create_event", "set_clipboard", "forget",   "run_shortcut"};

// Claude Code's tools that only read or search; everything else it asks about (fetching an
// address, a connector's tools) is asked every time.
constexpr std::array<std::string_view, 7> kReadingClaudeTools = {"Read",         "Glob",      "Grep",     "LS",
                                                                 "NotebookRead", "WebSearch", "TodoWrite"};

// A coding agent's tools that write what their arguments hold: a rule for the path would let any
// later text be written there, so their cards offer no "Always".
constexpr std::array<std::string_view, 4> kWritingAgentTools = {"Edit", "Write", "MultiEdit", "NotebookEdit"};

// An empty text, one longer than this, or one over several lines, is no path.
constexpr std::size_t kLongestPath = 4096;

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

fs::path real(const fs::path& p) {
    std::error_code ec;
    fs::path out = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : out;
}

// The path a text names, or none when it cannot be one.
std::optional<fs::path> as_path(std::string_view text, const fs::path& base, const fs::path& home) {
    if (text.empty() || text.size() > kLongestPath || text.find_first_of("\n\r") != std::string_view::npos ||
        text.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::string s(text);
    if (s.starts_with("file://"))
        s.erase(0, 7);
    // A pattern reaches wherever the folder before its first wildcard does.
    if (auto wild = s.find_first_of("*?[{"); wild != std::string::npos) {
        auto slash = s.rfind('/', wild);
        s = slash == std::string::npos ? std::string() : s.substr(0, slash + 1);
    }
    if (s == "~")
        return real(home);
    if (s.starts_with("~/"))
        return real(home / s.substr(2));
    if (s.starts_with('/'))
        return real(fs::path(s));
    return real(base / s);
}

bool reaches(const fs::path& p, const std::vector<fs::path>& places, const fs::path& data, const fs::path& inbox) {
    for (const auto& place : places) {
        if (place == data && path_within(p, inbox))
            continue;
        if (path_within(p, place) || path_within(place, p))
            return true;
    }
    return false;
}

bool any_text_reaches(const Json& value, const fs::path& base, const fs::path& home,
                      const std::vector<fs::path>& places, const fs::path& data, const fs::path& inbox) {
    if (value.is_string()) {
        auto p = as_path(value.get_ref<const std::string&>(), base, home);
        return p && reaches(*p, places, data, inbox);
    }
    if (value.is_structured())
        for (const auto& child : value)
            if (any_text_reaches(child, base, home, places, data, inbox))
                return true;
    return false;
}

}  // namespace

bool path_within(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty() && std::next(f) == folder.end())
            break;  // a trailing separator
        if (p == path.end() || *p != *f)
            return false;
    }
    return true;
}

std::vector<fs::path> protected_places() {
    const fs::path home = home_dir();
    std::vector<fs::path> places = {data_dir(), home / ".ssh", home / ".gnupg"};
    std::vector<fs::path> shares = {home / ".local/share"};
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/')
        shares.emplace_back(xdg);
    for (const auto& share : shares) {
        places.push_back(share / "keyrings");
        places.push_back(share / "kwalletd");
    }
    for (auto& p : places)
        p = real(p);
    return places;
}

bool reaches_protected_place(const Json& args, const fs::path& base) {
    const fs::path data = real(data_dir());
    const fs::path inbox = real(files::inbox_dir());
    return any_text_reaches(args, real(base), home_dir(), protected_places(), data, inbox);
}

bool tool_offers_always(std::string_view tool) {
    if (const ToolSpec* row = find_tool(tool))
        return row->level == 1 && !listed(kWholeActionTools, tool);
    return listed(kReadingClaudeTools, tool);
}

bool hook_tool_offers_always(std::string_view tool) {
    return !listed(kWritingAgentTools, tool);
}

bool always_covers(std::string_view tool, const Json& args, const fs::path& base) {
    return tool_offers_always(tool) && !reaches_protected_place(args, base);
}

}  // namespace pimu::agent
