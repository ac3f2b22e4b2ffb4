// Web pages open in the user's browser; the agent never fetches them itself. These are the search
// address of a site for a query, the query encoding, and the opener for a named or the default
// browser.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pimu::agent {

// ASCII letters, digits and "-._~" pass, a space becomes "+", every other byte "%XX" (upper case).
[[nodiscard]] std::string encode_query(std::string_view query);

// The https search address of the site for the query. Site names are compared exactly: "bing",
// "duckduckgo", "youtube", "wikipedia", "amazon", "flipkart"; any other name gives Google.
[[nodiscard]] std::string search_url(std::string_view site, std::string_view query);

// Whether a program of that name is on PATH.
using ProgramCheck = std::function<bool(std::string_view name)>;

// The program and arguments that open `url` in the browser (the name lower-cased): "chrome",
// "edge" and "firefox" start that browser when one of its programs is on PATH; every other name
// ("default", "", "safari", a browser not installed) goes to the desktop's default browser
// through xdg-open.
[[nodiscard]] std::vector<std::string> browser_command(std::string_view browser, std::string_view url,
                                                       const ProgramCheck& on_path);

// Only "http://" and "https://" addresses ever reach a browser: browsers read other texts as
// options ("--flag") or local files.
[[nodiscard]] bool is_browser_address(std::string_view url);

// Starts the opener in a session of its own and does not wait for the browser: a browser started
// directly keeps running after the call. The error is the system's text when the opener cannot be
// started, or "Only http:// and https:// addresses can be opened."; what the browser does
// afterwards is not looked at.
[[nodiscard]] std::expected<void, std::string> open_in_browser(std::string_view browser, std::string_view url);

}  // namespace pimu::agent
