// A small page for each window, served until the real pages are plugged in: the island shows a
// dark pill at the top centre, the other windows a line of text.
#include <map>
#include <string>

#include "platform/linux/gtk_shell.hpp"

namespace pimu::platform::gtk {

namespace {

// The two HTML pages are sent with this policy, while the stylesheet goes out with an empty one.
// Under 'self' the pages may load /builtin.css from their own origin, and inline styles are
// allowed but inline scripts are not.
constexpr const char* policy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "media-src 'self' blob:; connect-src 'self'";

constexpr const char* island_html = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>Pimu</title><link rel="stylesheet" href="/builtin.css"></head>
<body class="island"><div id="pill">Pimu</div></body></html>
)";

constexpr const char* window_html = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>Pimu</title><link rel="stylesheet" href="/builtin.css"></head>
<body class="plain"><p>Pimu — the pages are not built yet.</p></body></html>
)";

// The selectors depend on the class and id names in the two pages above, so rename them together.
// The pill's radius rounds just its lower corners, because it sits flush with the top edge.
constexpr const char* css = R"(html, body { margin: 0; background: transparent; font: 14px sans-serif; }
body.island { display: flex; justify-content: center; align-items: flex-start; height: 100vh; overflow: hidden; }
#pill { margin-top: 0; padding: 10px 28px; border-radius: 0 0 22px 22px; background: #0b0c0e; color: #f5f6f8; }
body.plain { background: #0b0c0e; color: #f5f6f8; padding: 24px; }
)";

}  // namespace

// The returned function captures nothing and reads only constants, so it can outlive this call.
// Paths are compared whole: "/index.html" matches, while "/" or "index.html" gets none.
AssetServer builtin_pages() {
    return [](std::string_view path) -> std::optional<ServedAsset> {
        std::string html = "text/html; charset=utf-8";
        if (path == "/index.html")
            return ServedAsset{html, island_html, policy};
        if (path == "/settings.html" || path == "/pudlet.html" || path == "/overlay.html")
            return ServedAsset{html, window_html, policy};
        if (path == "/builtin.css")
            return ServedAsset{"text/css; charset=utf-8", css, ""};
        return std::nullopt;
    };
}

}  // namespace pimu::platform::gtk
