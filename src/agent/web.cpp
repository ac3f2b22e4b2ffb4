#include "agent/web.hpp"

#include "agent/text.hpp"
#include "platform/opener.hpp"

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
    return platform::start_detached(command.front(), {command.begin() + 1, command.end()});
}

}  // namespace pimu::agent
