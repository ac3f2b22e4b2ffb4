// How the desktop shell gets the pages it serves under pimu://: a lookup by path. The embedded
// asset table provides the real one; until then the shell serves a small built-in page.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pimu::platform {

struct ServedAsset {
    std::string content_type;     // "text/html; charset=utf-8", ...
    std::string body;             // the decoded bytes
    std::string security_policy;  // sent as Content-Security-Policy when not empty
};

// Takes the request path ("/index.html"); nothing for a path that is not served.
using AssetServer = std::function<std::optional<ServedAsset>(std::string_view path)>;

}  // namespace pimu::platform
