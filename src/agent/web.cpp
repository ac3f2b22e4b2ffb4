#include "agent/web.hpp"

#include <cstring>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "agent/text.hpp"

extern char** environ;

namespace pimu::agent {

namespace {

struct Site {
    std::string_view name, prefix;
};
constexpr Site kSites[] = {
    {"bing", "https://www.bing.com/search?q="},
    {"duckduckgo", "https://duckduckgo.com/?q="},
    {"youtube", "https://www.youtube.com/results?search_query="},
    {"wikipedia", "https://en.wikipedia.org/w/index.php?search="},
    {"amazon", "https://www.amazon.in/s?k="},
    {"flipkart", "https://www.flipkart.com/search?q="},
};
constexpr std::string_view kGoogle = "https://www.google.com/search?q=";

struct Browser {
    std::string_view name, program;
};
constexpr Browser kBrowsers[] = {
    {"chrome", "google-chrome"},
    {"edge", "microsoft-edge"},
    {"firefox", "firefox"},
};

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

}  // namespace

std::string encode_query(std::string_view query) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(query.size());
    for (unsigned char c : query) {
        if (unreserved(c)) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0f];
        }
    }
    return out;
}

std::string search_url(std::string_view site, std::string_view query) {
    std::string_view prefix = kGoogle;
    for (const auto& s : kSites)
        if (s.name == site)
            prefix = s.prefix;
    return std::string(prefix) + encode_query(query);
}

std::vector<std::string> browser_command(std::string_view browser, std::string_view url) {
    std::string name = text::lower(browser);
    for (const auto& b : kBrowsers)
        if (b.name == name)
            return {std::string(b.program), std::string(url)};
    return {"xdg-open", std::string(url)};
}

std::expected<void, std::string> open_in_browser(std::string_view browser, std::string_view url) {
    std::vector<std::string> command = browser_command(browser, url);
    std::vector<char*> argv;
    for (auto& a : command)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0)
        rc = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (rc == 0)
        rc = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (rc == 0)
        rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // A session of its own: the browser outlives us and never gets our terminal's signals.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    if (rc == 0)
        rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0)
        rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0)
        rc = posix_spawnattr_setsigdefault(&attr, &all);
    pid_t pid = 0;
    if (rc == 0)
        rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return std::unexpected(std::string(std::strerror(rc)));
    // Reaped whenever it ends; the caller does not wait for a browser that may run for hours.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

}  // namespace pimu::agent
