// What start-up builds before the application: the configuration, the server of the embedded
// pages and the default window icon.
#pragma once

#include <expected>
#include <string>

#include "pages/app_config.hpp"
#include "pages/assets.hpp"

namespace pimu::app_context {

struct AppContext {
    app_config::AppConfig config;
    assets::Server assets;
    app_config::Icon window_icon;
};

// Builds it on a thread of its own with an 8 MiB stack and waits for it. Fails when the embedded
// configuration cannot be read or the asset table is not whole; start-up then stops.
[[nodiscard]] std::expected<AppContext, std::string> build_app_context();

}  // namespace pimu::app_context
