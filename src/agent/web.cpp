/*
 * Builds search addresses and hands web addresses to a browser process. open_in_browser checks the
 * scheme, lets browser_command choose the program, and starts it detached. search_url only joins a
 * site's prefix to the encoded query and opens nothing. browser_command receives the PATH lookup
 * as a parameter, so its choice can be exercised without any browser installed.
 */
#include "agent/web.hpp"

#include <array>

#include "core/procs.hpp"
#include "core/text.hpp"
#include "platform/opener.hpp"

namespace pimu::agent {

namespace {

struct Site {
    std::string_view name, prefix;
};
// Each prefix ends right where the query's value begins, because search_url appends the encoded
// text with nothing in between.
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
    std::string_view name;
    std::array<std::string_view, 3> programs;  // the first one on PATH is started
};
// Programs are listed in order of preference; shorter lists are filled up with empty names, which
// browser_command skips.
constexpr Browser kBrowsers[] = {
    {"chrome", {"google-chrome", "google-chrome-stable", "chromium"}},
    {"edge", {"microsoft-edge", "microsoft-edge-stable", ""}},
    {"firefox", {"firefox", "firefox-esr", ""}},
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
            // The high half of the byte comes first: "&" is 0x26 and becomes "%26", so it can't
            // begin a new parameter, and the two UTF-8 bytes of "é" become "%C3%A9". The unsigned
            // type keeps both indexes within 0 to 15.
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

std::vector<std::string> browser_command(std::string_view browser, std::string_view url, const ProgramCheck& on_path) {
    std::string name = text::lower(browser);
    for (const auto& b : kBrowsers) {
        if (b.name != name)
            continue;
        // A known browser with no program on PATH falls out of this loop, matches no other entry
        // and ends at xdg-open.
        for (std::string_view program : b.programs)
            if (!program.empty() && on_path(program))
                return {std::string(program), std::string(url)};
    }
    return {"xdg-open", std::string(url)};
}

bool is_browser_address(std::string_view url) {
    return url.starts_with("http://") || url.starts_with("https://");
}

std::expected<void, std::string> open_in_browser(std::string_view browser, std::string_view url) {
    if (!is_browser_address(url))
        return std::unexpected("Only http:// and https:// addresses can be opened.");
    auto on_path = [](std::string_view program) { return procs::find_program(program).has_value(); };
    std::vector<std::string> command = browser_command(browser, url, on_path);
    // The command holds at least a program and the address, so front() and begin() + 1 are valid.
    return platform::start_detached(command.front(), {command.begin() + 1, command.end()});
}

}  // namespace pimu::agent
