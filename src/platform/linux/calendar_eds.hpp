// The user's calendar and task list over Evolution Data Server (libecal): the store that GNOME
// Calendar, Evolution and the desktop shell share, reached on the session bus. Events go into the
// default calendar and tasks into the default task list; reading covers every enabled one. Each
// operation is cut off after its time limit; without the service every one answers
// calendar_unavailable.
#pragma once

#include <chrono>
#include <memory>

#include "platform/calendar.hpp"

namespace pimu::platform::linux_desktop {

struct CalendarTiming {
    // Opening the source registry or one calendar, and each read or write.
    std::chrono::milliseconds call{10'000};
};

[[nodiscard]] std::shared_ptr<Calendar> make_calendar(CalendarTiming timing = {});

}  // namespace pimu::platform::linux_desktop
