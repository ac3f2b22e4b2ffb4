// Web pages open in the user's browser; the agent never fetches them itself. These are the search
// address of a site for a query, the query encoding, and the opener for a named or the default
// browser.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace pimu::agent {

// ASCII letters, digits and "-._~" pass, a space becomes "+", every other byte "%XX" (upper case).
[[nodiscard]] std::string encode_query(std::string_view query);

// The https search address of the site for the query. Site names are compared exactly: "bing",
// "duckduckgo", "youtube", "wikipedia", "amazon", "flipkart"; any other name gives Google.
[[nodiscard]] std::string search_url(std::string_view site, std::string_view query);

// The program and arguments that open `url` in the browser (ASCII case ignored): "chrome",
// "edge" and "firefox" start that browser; every other name, "default" and "" included, goes to
// the desktop's default browser through xdg-open.
[[nodiscard]] std::vector<std::string> browser_command(std::string_view browser, std::string_view url);

// Starts the opener in a session of its own and does not wait for the browser: a browser started
// directly keeps running after the call. The error is the system's text when the opener cannot be
// started; what the browser does afterwards is not looked at.
[[nodiscard]] std::expected<void, std::string> open_in_browser(std::string_view browser, std::string_view url);

}  // namespace pimu::agent
