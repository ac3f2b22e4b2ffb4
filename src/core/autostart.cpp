/*
 * Switches launch at login by writing or removing one desktop entry; no setting is kept beside
 * that file. enable and refresh both build the text with entry_text, which relies on exec_argument
 * for the program's path, and store it through write_file_atomic. Errors come back as texts for
 * the caller to show or log.
 */
#include "core/autostart.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "core/data_dir.hpp"

namespace pimu::autostart {

namespace fs = std::filesystem;

fs::path entry_path() {
    fs::path config;
    // A relative or empty value is ignored, as the XDG rules ask.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && fs::path(xdg).is_absolute())
        config = xdg;
    else
        config = home_dir() / ".config";
    return config / "autostart" / "pimu.desktop";
}

fs::path program_path() {
    // Inside an AppImage, /proc/self/exe points into a mount that vanishes when the program ends,
    // so the image's own path has to win.
    if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage)
        return appimage;
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    // Without a readable link the bare name is used, which the login session looks up in its PATH.
    return ec ? fs::path("pimu") : exe;
}

std::expected<std::string, std::string> exec_argument(std::string_view argument) {
    // Quoting rule of the Exec key: inside double quotes, " ` $ and \ take a backslash; "%"
    // would start a field code and is doubled.
    std::string quoted = "\"";
    for (char c : argument) {
        // The cast matters where char is signed: bytes of non-ASCII UTF-8 letters would be
        // negative and pass for control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return std::unexpected("the program path holds a control character");
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // The key's value is a string, whose own escape rule is undone first: every backslash is doubled.
    std::string value;
    // With both passes, $ becomes \$ and then \\$, while a single backslash ends up as four.
    for (char c : quoted) {
        if (c == '\\')
            value += '\\';
        value += c;
    }
    return value;
}

// The text depends on `program` alone, which lets refresh detect a changed entry by comparing
// whole texts.
std::expected<std::string, std::string> entry_text(const fs::path& program) {
    auto exec = exec_argument(program.string());
    if (!exec)
        return std::unexpected(exec.error());
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Pimu\n"
           "Exec=" +
           *exec +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::expected<void, std::string> enable(const fs::path& program) {
    // Built first, so a path that cannot be quoted fails before any folder is created.
    auto text = entry_text(program);
    if (!text)
        return std::unexpected(text.error());
    auto path = entry_path();
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec)
        return std::unexpected("cannot create " + path.parent_path().string() + ": " + ec.message());
    return write_file_atomic(path, *text);
}

std::expected<void, std::string> disable() {
    auto path = entry_path();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return std::unexpected("cannot remove " + path.string() + ": " + std::generic_category().message(errno));
    return {};
}

std::expected<void, std::string> set_enabled(bool on) {
    return on ? enable(program_path()) : disable();
}

std::expected<bool, std::string> refresh(const fs::path& program) {
    auto path = entry_path();
    auto current = read_file(path);
    // Only a missing file means "nothing to do"; other read failures are reported.
    if (!current)
        return current.error().missing ? std::expected<bool, std::string>(false)
                                       : std::unexpected(current.error().message);
    auto text = entry_text(program);
    if (!text)
        return std::unexpected(text.error());
    // An entry that already matches is not written again.
    if (*current == *text)
        return false;
    if (auto written = write_file_atomic(path, *text); !written)
        return std::unexpected("cannot write " + path.string() + ": " + written.error());
    return true;
}

bool is_enabled() {
    // With the error code, a failed lookup answers false instead of throwing.
    std::error_code ec;
    return fs::exists(entry_path(), ec);
}

}  // namespace pimu::autostart
