// The application configuration: who the application is, the island window that the shell creates
// by itself, the pages' security policy, which windows may use which of the shell's page operations,
// the icons and where the pages come from. It is written at build time (config/app.json, carried in
// the program by the web build) and read once at start-up; nothing changes it at run time.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pimu::app_config {

struct Version {
    int major = 0, minor = 0, patch = 0;
};

struct Identity {
    std::string product_name;
    std::string version;  // "1.0.0"
    Version semver;
    std::string identifier;
    std::vector<std::string> authors;
    std::string description;
};

// A window the shell creates at start-up. Sizes are logical points.
struct WindowConfig {
    std::string label, url, title;
    double width = 0, height = 0;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool decorations = true, shadow = true, transparent = false;
    bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
    bool skip_taskbar = false, visible = true, focus = true, focusable = true;
    bool fullscreen = false, maximized = false, content_protected = false;
    bool drag_drop_enabled = true, allow_link_preview = true;
};

// One directive of the content security policy, with its sources in order.
struct Directive {
    std::string name;
    std::vector<std::string> sources;
};

// The policy's header text: each directive and its sources joined by blanks, directives by "; ".
[[nodiscard]] std::string policy_text(const std::vector<Directive>& policy);

// The shell's own page operations that the pages of the listed windows may use. The program's
// commands are not listed: every window may invoke every command, and the commands that must come
// from one window check the caller themselves.
struct PagePermissions {
    std::vector<std::string> windows;
    bool local_pages_only = true;  // only the application's own pages, never a remote origin
    std::vector<std::string> operations;

    [[nodiscard]] bool allows(std::string_view window, std::string_view operation) const;
};

struct AppConfig {
    Identity identity;
    std::vector<WindowConfig> windows;
    std::vector<Directive> policy;
    PagePermissions permissions;
    std::vector<std::string> icons;
    std::string scheme;  // the pages' origin: <scheme>://<host>/
    std::string host;

    // The window labelled "island"; the configuration always has it.
    [[nodiscard]] const WindowConfig& island() const;
    // The policy as configured.
    [[nodiscard]] std::string policy_text() const { return app_config::policy_text(policy); }
};

// Reads a configuration document. Fails, naming the first missing or mistyped field.
[[nodiscard]] std::expected<AppConfig, std::string> parse(std::string_view json_text);

// The configuration carried in the program. Start-up stops when this fails.
[[nodiscard]] std::expected<AppConfig, std::string> load();

// The default window icon, decoded: RGBA rows of `size` pixels.
struct Icon {
    std::span<const unsigned char> rgba;
    int size = 0;
};
[[nodiscard]] Icon window_icon();

}  // namespace pimu::app_config
