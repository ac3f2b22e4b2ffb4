/*
 * Searches three home folders by file name and hands folders or files to xdg-open. find_files
 * trims the query and runs find_in_folder once for each folder, so every walk has its own limits,
 * then joins the paths with newlines. open_folder accepts only "home" or a word of a fixed table,
 * while open_file takes a free path, resolves it to its real location and tests that location
 * before starting anything. An opener that can't be started is reported with the error text from
 * the Computer.
 */
#include "agent/tools_files.hpp"

#include <deque>

#include <fmt/format.h>
#include <sys/stat.h>

#include "agent/remembered.hpp"
#include "core/data_dir.hpp"
#include "core/text.hpp"

namespace pimu::agent::mac {

namespace fs = std::filesystem;

namespace {

bool ascii(std::string_view s) {
    // The bytes are read as unsigned: with a signed char, those from 0x80 up would be negative and
    // would pass as ASCII.
    for (unsigned char c : s)
        if (c >= 0x80)
            return false;
    return true;
}

// Lower-casing through ICU costs about a microsecond; most names are ASCII and need none of it.
std::string fold(std::string_view s) {
    if (!ascii(s))
        return text::lower(s);
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_program(const fs::path& path) {
    // The extension is tested before the mode bits, so a desktop entry counts as a program even
    // without an execute bit.
    if (text::lower(path.extension().string()) == ".desktop")
        return true;
    struct stat st {};
    // Folders usually carry execute bits too, where they mean permission to enter, so only regular
    // files are judged by them. One bit for owner, group or others is enough.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

struct Folder {
    std::string_view word, name;
};
constexpr Folder kFolders[] = {
    {"desktop", "Desktop"}, {"documents", "Documents"}, {"downloads", "Downloads"}, {"pictures", "Pictures"},
    {"photos", "Pictures"}, {"music", "Music"},         {"movies", "Videos"},       {"videos", "Videos"},
};

}  // namespace

std::vector<std::string> find_in_folder(const fs::path& folder, std::string_view query, const FindLimits& limits) {
    std::vector<std::string> found;
    // Query and names go through the same fold, or they could not match. An empty query would
    // match every name; find_files refuses it beforehand.
    std::string needle = fold(query);
    // Taking folders from the front and adding them at the back walks level by level, which puts
    // shallow matches first and lets them use up the limit before deep ones.
    std::deque<fs::path> pending{folder};
    std::size_t visits = 0;
    while (!pending.empty() && found.size() < limits.per_folder && visits < limits.visits_per_folder) {
        fs::path dir = std::move(pending.front());
        pending.pop_front();
        std::error_code ec;
        // A folder that can't be opened, such as a missing Desktop, sets ec; the loop below is
        // then skipped and the walk goes on with the next pending folder.
        fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            // Hidden entries count as visits too. Once either limit is reached here, the outer
            // loop's condition fails as well, so the whole walk ends.
            if (++visits > limits.visits_per_folder || found.size() >= limits.per_folder)
                break;
            std::string name = it->path().filename().string();
            if (name.starts_with('.'))
                continue;
            if (fold(name).find(needle) != std::string::npos)
                found.push_back(it->path().string());
            // A separate error code keeps one unreadable entry from ending the loop over its
            // folder. is_directory follows links, so links are excluded explicitly; otherwise a
            // link to a parent could send the walk in circles.
            std::error_code type_ec;
            if (it->is_directory(type_ec) && !it->is_symlink(type_ec))
                pending.push_back(it->path());
        }
    }
    return found;
}

ToolResult find_files(std::string_view query, const FindLimits& limits) {
    std::string_view q = text::trim(query);
    if (q.empty())
        return ToolResult::fail("Find what?");
    std::string lines;
    for (const char* folder : {"Desktop", "Documents", "Downloads"})
        for (const auto& path : find_in_folder(home_dir() / folder, q, limits))
            lines += (lines.empty() ? "" : "\n") + path;
    if (lines.empty())
        return ToolResult::ok(fmt::format("No file named like “{}” in Desktop, Documents or Downloads.", q));
    return ToolResult::ok(lines);
}

ToolResult open_folder(platform::Computer& computer, std::string_view folder) {
    std::string word = text::lower(folder);
    fs::path path = home_dir();
    std::string answer = "your home folder";
    if (word != "home") {
        const Folder* match = nullptr;
        for (const auto& f : kFolders)
            if (f.word == word)
                match = &f;
        if (!match)
            return ToolResult::fail(
                fmt::format("I can open Desktop, Documents, Downloads, Pictures, Music or Movies, not “{}”.", word));
        path /= match->name;
        answer = match->name;
    }
    if (auto started = computer.start({"xdg-open", path.string()}); !started)
        return ToolResult::fail(started.error());
    return ToolResult::ok(fmt::format("Opened {}.", answer));
}

ToolResult open_file(platform::Computer& computer, std::string_view path) {
    std::string given(text::trim(path));
    // "~/a/b.txt" loses its first two characters and is joined to the home folder. Another
    // relative path is resolved against the process's working directory.
    fs::path target = given.starts_with("~/") ? home_dir() / given.substr(2) : fs::path(given);
    std::error_code ec;
    fs::path real = fs::canonical(target, ec);
    if (ec || given.empty())
        return ToolResult::fail(fmt::format("There's no {}.", given));
    // The home folder itself may be reached through a link: compare real paths with real paths.
    fs::path home = fs::weakly_canonical(home_dir(), ec);
    // The test uses the resolved path, so "~/../x" or a link leading out of the home folder is
    // judged by where it ends.
    if (ec || !path_within(real, home))
        return ToolResult::fail("Pimu only opens files in your home folder.");
    // Also judged after links are resolved: a link called notes.txt that leads to a script is
    // refused.
    if (is_program(real))
        return ToolResult::fail("Pimu opens documents, not programs: to start an app, use open_app.");
    if (auto started = computer.start({"xdg-open", real.string()}); !started)
        return ToolResult::fail(started.error());
    return ToolResult::ok(fmt::format("Opened {}.", real.filename().string()));
}

}  // namespace pimu::agent::mac
