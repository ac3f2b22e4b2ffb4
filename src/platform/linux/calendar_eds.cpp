/*
 * Adds events and tasks to the user's default calendar and task list, and reads them back from
 * every enabled one, through blocking libecal calls. Each public method passes a small function to
 * write or read_all, which get the source registry, connect a client and then run that function's
 * part. A Deadline limits the blocking calls by cancelling them from a second thread, and failure
 * turns the outcome into a sentence for the caller. The registry is opened on first use and then
 * shared by later calls under a mutex. Times cross the interface as Unix seconds and are written
 * in UTC.
 */
#include "platform/linux/calendar_eds.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <libecal/libecal.h>
#include <libedataserver/libedataserver.h>

#include "core/log.hpp"
#include "platform/linux/gobject_ptr.hpp"

namespace pimu::platform::linux_desktop {

namespace {

using gtk::GCharPtr;
using gtk::GObjectPtr;

template <class T>
using Result = std::expected<T, std::string>;

using ErrorPtr = gtk::GErrorPtr;

// Cancels the operations given its cancellable once the time limit has passed.
class Deadline {
public:
    // The thread holds its own reference to the cancellable and waits on a condition variable that
    // nobody notifies. It therefore wakes for one of two reasons: the limit has passed, or the
    // jthread's destructor has asked it to stop.
    explicit Deadline(std::chrono::milliseconds limit) : m_cancel(g_cancellable_new()) {
        m_thread = std::jthread([cancel = gtk::retain(m_cancel.get()), limit](std::stop_token stop) {
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            // The predicate is always false, so a spurious wake-up does not end the wait early.
            cv.wait_for(lock, stop, limit, [] { return false; });
            // A stop request means the Deadline is going away because the work is over, so nothing
            // is cancelled then.
            if (!stop.stop_requested())
                g_cancellable_cancel(cancel.get());
        });
    }
    GCancellable* cancellable() const { return m_cancel.get(); }
    bool expired() const { return g_cancellable_is_cancelled(m_cancel.get()); }

private:
    GObjectPtr<GCancellable> m_cancel;
    std::jthread m_thread;  // declared last: stopped and joined first
};

// The deadline is looked at first: a cancelled call also sets an error, whose text would speak of
// cancellation instead of time. `error` may be null, and then the general sentence is used.
std::string failure(const Deadline& deadline, GError* error, std::string_view doing) {
    if (deadline.expired())
        return fmt::format("The calendar did not answer in time ({}).", doing);
    return error && error->message ? std::string(error->message) : fmt::format("The calendar failed ({}).", doing);
}

// Picks the zone in order: UTC when the time is marked so, then the time's own zone, then
// `fallback` for a time that carries none. For example, a zoneless 09:00 with a fallback two hours
// ahead of UTC counts as 07:00 UTC.
std::int64_t seconds_of(ICalTime* t, ICalTimezone* fallback) {
    ICalTimezone* zone = i_cal_time_is_utc(t) ? i_cal_timezone_get_utc_timezone() : i_cal_time_get_timezone(t);
    return static_cast<std::int64_t>(i_cal_time_as_timet_with_zone(t, zone ? zone : fallback));
}

ICalTimezone* local_zone() {
    ICalTimezone* zone = e_cal_util_get_system_timezone();
    return zone ? zone : i_cal_timezone_get_utc_timezone();
}

class EdsCalendar final : public Calendar {
public:
    explicit EdsCalendar(CalendarTiming timing) : m_timing(timing) {}

    Result<void> add_event(std::string_view title, std::int64_t start, std::int64_t end) override {
        return write(E_CAL_CLIENT_SOURCE_TYPE_EVENTS, [&] {
            ICalComponent* c = i_cal_component_new_vevent();
            i_cal_component_set_summary(c, std::string(title).c_str());
            set_time(c, &i_cal_component_set_dtstart, start);
            set_time(c, &i_cal_component_set_dtend, end);
            return c;
        });
    }

    // Without `due` the task gets no due date at all, and open_tasks_due_before will then never
    // list it.
    Result<void> add_task(std::string_view title, std::optional<std::int64_t> due) override {
        return write(E_CAL_CLIENT_SOURCE_TYPE_TASKS, [&] {
            ICalComponent* c = i_cal_component_new_vtodo();
            i_cal_component_set_summary(c, std::string(title).c_str());
            i_cal_component_set_status(c, I_CAL_STATUS_NEEDSACTION);
            if (due)
                set_time(c, &i_cal_component_set_due, *due);
            return c;
        });
    }

    // Gathers the instances of all calendars in `out`, one calendar after another, so the result
    // is not sorted by start. The range is half open: with from 1000 and to 2000, a start at 1000
    // is kept, while 900 and 2000 are dropped.
    Result<std::vector<CalendarEvent>> events(std::int64_t from, std::int64_t to) override {
        std::vector<CalendarEvent> out;
        auto each = [&](ECalClient* client, const Deadline& deadline) -> Result<void> {
            // The callback below has to be a plain C function and cannot capture, so what it needs
            // travels through its data pointer. The struct may live on the stack because the call
            // returns only after the last callback.
            struct Collect {
                std::vector<CalendarEvent>* out;
                ICalTimezone* zone;
            } collect{&out, local_zone()};
            e_cal_client_set_default_timezone(client, collect.zone);
            // Recurring events are expanded here, one callback for each occurrence. The call
            // returns no status, which is why the deadline is checked after it.
            e_cal_client_generate_instances_sync(
                client, static_cast<time_t>(from), static_cast<time_t>(to), deadline.cancellable(),
                [](ICalComponent* comp, ICalTime* start, ICalTime*, gpointer data, GCancellable*,
                   GError**) -> gboolean {
                    auto* c = static_cast<Collect*>(data);
                    const char* summary = i_cal_component_get_summary(comp);
                    c->out->push_back({seconds_of(start, c->zone), summary ? summary : ""});
                    // TRUE asks for the next instance; FALSE would end the enumeration.
                    return TRUE;
                },
                &collect);
            if (deadline.expired())
                return std::unexpected(failure(deadline, nullptr, "reading events"));
            return {};
        };
        if (auto read = read_all(E_CAL_CLIENT_SOURCE_TYPE_EVENTS, each); !read)
            return std::unexpected(read.error());
        // The instances may begin before `from` when an event spans it; only starts inside count.
        std::erase_if(out, [&](const CalendarEvent& e) { return e.start < from || e.start >= to; });
        return out;
    }

    // The limit is exclusive: with `before` 5000, a task due at 4999 is listed and one due at 5000
    // is not. Tasks without a due date are left out.
    Result<std::vector<std::string>> open_tasks_due_before(std::int64_t before) override {
        std::vector<std::string> out;
        auto each = [&](ECalClient* client, const Deadline& deadline) -> Result<void> {
            GSList* comps = nullptr;
            GError* raw = nullptr;
            // The query "#t" matches every object, so the selection happens in the loop below.
            if (!e_cal_client_get_object_list_as_comps_sync(client, "#t", &comps, deadline.cancellable(), &raw)) {
                ErrorPtr error(raw);
                return std::unexpected(failure(deadline, error.get(), "reading tasks"));
            }
            ICalTimezone* zone = local_zone();
            for (GSList* l = comps; l; l = l->next) {
                ICalComponent* ic = e_cal_component_get_icalcomponent(E_CAL_COMPONENT(l->data));
                // A task counts as done by either of two marks, the status here or a completion
                // time below, since one can be present without the other.
                if (i_cal_component_get_status(ic) == I_CAL_STATUS_COMPLETED)
                    continue;
                if (GObjectPtr<ICalProperty> done{i_cal_component_get_first_property(ic, I_CAL_COMPLETED_PROPERTY)})
                    continue;
                GObjectPtr<ICalTime> due{i_cal_component_get_due(ic)};
                if (!due || i_cal_time_is_null_time(due.get()) || seconds_of(due.get(), zone) >= before)
                    continue;
                const char* summary = i_cal_component_get_summary(ic);
                out.emplace_back(summary ? summary : "");
            }
            // Frees the list together with the reference it holds on each component, so `ic` and
            // `summary` must not be used after this.
            g_slist_free_full(comps, g_object_unref);
            return {};
        };
        if (auto read = read_all(E_CAL_CLIENT_SOURCE_TYPE_TASKS, each); !read)
            return std::unexpected(read.error());
        return out;
    }

private:
    using Setter = void (*)(ICalComponent*, ICalTime*);

    // Writes the moment as a date with time in UTC, so seconds_of takes its UTC branch when
    // reading it back and the local zone plays no part.
    static void set_time(ICalComponent* c, Setter setter, std::int64_t at) {
        GObjectPtr<ICalTime> t{
            i_cal_time_new_from_timet_with_zone(static_cast<time_t>(at), FALSE, i_cal_timezone_get_utc_timezone())};
        setter(c, t.get());
    }

    // The source registry, opened once it answers; none while no service is on the bus.
    GObjectPtr<ESourceRegistry> registry() {
        // The lock is held during the opening too, so callers arriving together wait for one
        // attempt instead of each opening a registry.
        std::lock_guard lock(m_mutex);
        if (m_registry)
            return gtk::retain(m_registry.get());
        Deadline deadline(m_timing.call);
        GError* raw = nullptr;
        GObjectPtr<ESourceRegistry> made{e_source_registry_new_sync(deadline.cancellable(), &raw)};
        ErrorPtr error(raw);
        if (!made) {
            // The detailed reason goes to the log alone; callers see null and answer
            // calendar_unavailable. Nothing is stored, so the next call tries again.
            append_log("calendar: no calendar service: " + failure(deadline, error.get(), "opening"));
            return nullptr;
        }
        // Takes a second reference: one stays in the member and the other goes to the caller.
        m_registry = gtk::retain(made.get());
        return made;
    }

    Result<GObjectPtr<ECalClient>> connect(ESource* source, ECalClientSourceType type, const Deadline& deadline) {
        // No wait for the backend to come online ((guint32) -1; 0 would wait without end): a local
        // calendar never reports it, and a remote one that is still offline answers from its cache.
        constexpr guint32 no_wait = static_cast<guint32>(-1);
        GError* raw = nullptr;
        GObjectPtr<ECalClient> client{reinterpret_cast<ECalClient*>(
            e_cal_client_connect_sync(source, type, no_wait, deadline.cancellable(), &raw))};
        // Takes ownership of the error right after the call, so it is freed on every way out,
        // including success, where it is null.
        ErrorPtr error(raw);
        if (!client)
            return std::unexpected(failure(deadline, error.get(), "opening"));
        return client;
    }

    template <class Make>
    Result<void> write(ECalClientSourceType type, Make make) {
        auto reg = registry();
        if (!reg)
            return std::unexpected(std::string(calendar_unavailable));
        GObjectPtr<ESource> source{type == E_CAL_CLIENT_SOURCE_TYPE_EVENTS
                                       ? e_source_registry_ref_default_calendar(reg.get())
                                       : e_source_registry_ref_default_task_list(reg.get())};
        if (!source)
            return std::unexpected(std::string(calendar_unavailable));
        // One limit covers both connecting and saving: with the default 10 seconds, an opening
        // that takes 7 leaves 3 for the save. Opening the registry had its own limit before this.
        Deadline deadline(m_timing.call);
        auto client = connect(source.get(), type, deadline);
        if (!client)
            return std::unexpected(client.error());
        // The component is built only once the client is connected, so the earlier returns have
        // nothing to release.
        GObjectPtr<ICalComponent> comp{make()};
        // Each call gets a fresh uid, so adding the same title twice makes two entries.
        GCharPtr uid{e_util_generate_uid()};
        i_cal_component_set_uid(comp.get(), uid.get());
        GError* raw = nullptr;
        gchar* stored = nullptr;
        bool ok = e_cal_client_create_object_sync(client->get(), comp.get(), E_CAL_OPERATION_FLAG_NONE, &stored,
                                                  deadline.cancellable(), &raw);
        // The uid reported by the store is not used, but it belongs to this call and has to be
        // freed.
        GCharPtr stored_uid(stored);
        ErrorPtr error(raw);
        if (!ok)
            return std::unexpected(failure(deadline, error.get(), "saving"));
        return {};
    }

    // Runs `each` on every enabled calendar (or task list); one that cannot be opened is skipped,
    // as a calendar app skips an account that is offline.
    template <class Each>
    Result<void> read_all(ECalClientSourceType type, Each each) {
        auto reg = registry();
        if (!reg)
            return std::unexpected(std::string(calendar_unavailable));
        const char* extension =
            type == E_CAL_CLIENT_SOURCE_TYPE_EVENTS ? E_SOURCE_EXTENSION_CALENDAR : E_SOURCE_EXTENSION_TASK_LIST;
        GList* sources = e_source_registry_list_enabled(reg.get(), extension);
        for (GList* l = sources; l; l = l->next) {
            // Each source starts with a full limit, so a slow one does not use up the time of the
            // next. The total grows with their number: three calendars may take up to about 30
            // seconds at the default.
            Deadline deadline(m_timing.call);
            auto client = connect(E_SOURCE(l->data), type, deadline);
            if (!client)
                continue;
            (void)each(client->get(), deadline);
        }
        // Reached after skipped sources as well; it releases the list and its reference on each
        // source.
        g_list_free_full(sources, g_object_unref);
        return {};
    }

    CalendarTiming m_timing;
    std::mutex m_mutex;
    // Guarded by m_mutex, and null until an opening has succeeded.
    GObjectPtr<ESourceRegistry> m_registry;
};

}  // namespace

std::shared_ptr<Calendar> make_calendar(CalendarTiming timing) {
    return std::make_shared<EdsCalendar>(timing);
}

}  // namespace pimu::platform::linux_desktop
