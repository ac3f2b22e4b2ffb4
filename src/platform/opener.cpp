/*
 * Starts programs detached from this process and builds the desktop's open requests on top of
 * that. Each start goes through one spawn step, which finds the program, prepares its arguments,
 * streams, signals and environment, and returns the child's pid. Whoever gets that pid must see
 * that it is waited for once: by a detached thread straight away, or by polling for a verdict
 * first and leaving a child that still runs to such a thread. The editor functions check their
 * path, try `code`, and only then turn to the opener.
 */
#include "platform/opener.hpp"

#include <fcntl.h>
#include <cerrno>
#include <cstring>
#include <thread>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/i18n.hpp"
#include "core/log.hpp"
#include "core/procs.hpp"

namespace pimu::platform {

namespace {

// A program in the search folders. Relative folders (an empty or "." PATH entry) are skipped:
// they would run whatever the working folder holds under that name.
std::optional<std::filesystem::path> find_absolute_program(std::string_view name) {
    for (const auto& folder : procs::search_folders()) {
        if (!folder.is_absolute())
            continue;
        auto candidate = folder / name;
        struct stat st {};
        // Folders carry execute bits too, so the regular-file test is needed. Any one of the three
        // execute bits is enough, and the first folder with a match wins.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0)
            return candidate;
    }
    return std::nullopt;
}

bool is_folder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::expected<pid_t, std::string> spawn_detached(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args) {
    std::filesystem::path path = program;
    // Only a bare name such as "code" is searched for; a path with a folder part is used as given.
    if (!program.has_parent_path()) {
        auto found = find_absolute_program(program.string());
        if (!found)
            return std::unexpected(std::string(std::strerror(ENOENT)));
        path = std::move(*found);
    }
    // The spawn call wants an array of mutable char pointers ended by a null. These point into the
    // strings held here, so `owned` must stay unchanged and alive until the spawn returns.
    std::vector<std::string> owned;
    owned.reserve(args.size() + 1);
    owned.push_back(path.string());
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : owned)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // Standard streams on /dev/null and nothing else of ours open: the program may outlive us.
    int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // `rc` keeps the first error: every later step is skipped once it is set, while both spawn
    // objects are still destroyed below.
    if (rc == 0)
        rc = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (rc == 0)
        rc = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // File actions run in the order they were added, so descriptors 0 to 2 are already in place
    // when everything from 3 up is closed.
    if (rc == 0)
        rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // A session of its own, so it never gets our terminal's signals; no blocked signals and every
    // signal at its default, whatever this process has set for itself.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    if (rc == 0)
        rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0)
        rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0)
        rc = posix_spawnattr_setsigdefault(&attr, &all);
    std::vector<std::string> entries = procs::environment_for_children();
    std::vector<char*> envp;
    for (auto& entry : entries)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (rc == 0)
        rc = ::posix_spawn(&pid, owned.front().c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The posix_spawn family returns its error number rather than setting errno, so the text is
    // made from `rc`.
    if (rc != 0)
        return std::unexpected(std::string(std::strerror(rc)));
    return pid;
}

// Reaped whenever it ends; nobody waits for a program that may run for hours.
void reap_later(pid_t pid) {
    std::thread([pid] {
        int status = 0;
        // A signal can interrupt the wait, which is then repeated; a child nobody waits for would
        // stay behind as a zombie.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

// True means only that the program started, not that it accepted its arguments.
bool start_program(std::string_view name, const std::vector<std::string>& args) {
    auto program = find_absolute_program(name);
    return program && start_detached(*program, args).has_value();
}

}  // namespace

std::expected<void, std::string> start_detached(const std::filesystem::path& program,
                                                const std::vector<std::string>& args) {
    auto pid = spawn_detached(program, args);
    if (!pid)
        return std::unexpected(pid.error());
    reap_later(*pid);
    return {};
}

bool start_answered(std::string_view name, const std::vector<std::string>& args, std::chrono::milliseconds limit) {
    auto pid = spawn_detached(std::filesystem::path(name), args);
    if (!pid)
        return false;
    // Polls every 10 ms on the steady clock, so a change of the system time cannot stretch or cut
    // the limit. The child is checked before the deadline, so even a limit of zero looks at it
    // once.
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(*pid, &status, WNOHANG);
        // The child is reaped at this point. An end by a signal counts as a failure, like a
        // nonzero exit code.
        if (done == *pid)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (done < 0 && errno != EINTR)
            return false;
        if (std::chrono::steady_clock::now() >= deadline) {
            // Not reaped yet, so the duty to wait passes to the thread.
            reap_later(*pid);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void open_path(std::string_view target) {
    (void)start_program("xdg-open", {std::string(target)});
}

bool open_path_answered(std::string_view target, std::chrono::milliseconds limit) {
    return start_answered("xdg-open", {std::string(target)}, limit);
}

bool is_web_url(std::string_view text) {
    return (text.size() >= 7 && text.starts_with("http://")) || text.starts_with("https://");
}

void open_web_url(std::string_view text) {
    if (is_web_url(text))
        open_path(text);
}

EditorOpen open_in_editor(const std::optional<std::string>& folder, std::chrono::milliseconds limit) {
    std::optional<std::string> target;
    // An empty text counts as no folder, and the editor then starts without an argument.
    if (folder && !folder->empty()) {
        if (!folder->starts_with('/') || !is_folder(*folder))
            return EditorOpen::Refused;
        target = *folder;
    }
    // `limit` plays no part here: a started editor counts at once. A `code` that is found but
    // fails to start leads to the opener, just as a missing one does.
    if (start_program("code", target ? std::vector<std::string>{*target} : std::vector<std::string>{}))
        return EditorOpen::Editor;
    return target && open_path_answered(*target, limit) ? EditorOpen::Opener : EditorOpen::Nothing;
}

EditorOpen open_file_in_editor(std::string_view path, std::chrono::milliseconds limit) {
    std::string file(path);
    // Checked before anything starts. The leading slash also keeps the argument from being read as
    // an option.
    if (file.empty() || !file.starts_with('/') || !is_regular_file(file))
        return EditorOpen::Refused;
    if (start_program("code", {file}))
        return EditorOpen::Editor;
    // For "/home/a/x.txt" the opener gets "/home/a".
    auto parent = std::filesystem::path(file).parent_path().string();
    return is_folder(parent) && open_path_answered(parent, limit) ? EditorOpen::Opener : EditorOpen::Nothing;
}

// Only logs and words the failure; the caller has already tried the opener.
std::string nothing_answered(const std::string& folder) {
    append_log("open: no file manager answered for " + folder);
    return i18n::translate("No file manager answered. The folder is {path}", {{"path", folder}});
}

}  // namespace pimu::platform
