// The installed applications a name may open: shown desktop entries of the XDG data folders,
// matched by Name or desktop id (GIO reads and launches them).
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/gobject_ptr.hpp"

namespace pimu::platform::linux_desktop {

struct DesktopEntry {
    std::string name;
    std::vector<std::string> window_classes;  // the WM_CLASS names its windows go by, lower-cased
    gtk::GObjectPtr<GAppInfo> info;
};

// The first shown entry whose Name or id answers to `name` (case aside; org.gnome.Nautilus also
// to "nautilus"). Entries installed since the process started are found too.
[[nodiscard]] std::optional<DesktopEntry> find_desktop_entry(std::string_view name);

// A context to launch programs with that gives them the user's environment, not the variables
// this process set for itself alone (procs::set_own_variable).
[[nodiscard]] gtk::GObjectPtr<GAppLaunchContext> launch_context();

}  // namespace pimu::platform::linux_desktop
