// The pages' files carried inside the program (the asset table) and how they are served to the web
// views under the application's own origin.
//
// Each file is one Brotli stream in the program's read-only data, decoded only when asked for. HTML
// pages are served with their content security policy: the configured policy plus the nine script
// hashes, and a fresh nonce for every style-nonce placeholder of the page, drawn anew on every load.
//
// Everything here may be called from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pages/app_config.hpp"

namespace pimu::assets {

struct Entry {
    std::string_view path;          // "/index.html"
    std::string_view content_type;  // "text/html; charset=utf-8"
    std::size_t size = 0;           // decoded bytes
    std::size_t stored = 0;         // compressed bytes
};

// Every entry of the table (46).
[[nodiscard]] std::vector<Entry> entries();

// The entry at exactly this path, if any.
[[nodiscard]] std::optional<Entry> find(std::string_view path);

// The decoded bytes of the entry at this path. Fails for a path not in the table, or for a stream
// that does not decode to its recorded size.
[[nodiscard]] std::expected<std::string, std::string> read(std::string_view path);

// "'sha256-<base64>'" of each script module, sorted by text.
[[nodiscard]] std::vector<std::string_view> script_hashes();

// The placeholders the server replaces with fresh nonces in a page.
inline constexpr std::string_view style_nonce_placeholder = "__PIMU_STYLE_NONCE__";
inline constexpr std::string_view script_nonce_placeholder = "__PIMU_SCRIPT_NONCE__";

struct Response {
    int status = 200;  // 200, or 404 for a path not in the table
    std::string content_type;
    std::string body;
    std::string policy;  // the Content-Security-Policy header; empty for files that are not pages
};

// Draws one nonce. The default reads the system's secure random source.
using NonceSource = std::function<std::uint64_t()>;

class Server {
public:
    explicit Server(std::vector<app_config::Directive> policy, NonceSource nonce = {});

    // Answers a request for `path`, the path of the request's address (no query or fragment).
    [[nodiscard]] Response serve(std::string_view path) const;

private:
    std::vector<app_config::Directive> m_policy;
    NonceSource m_nonce;
};

}  // namespace pimu::assets
