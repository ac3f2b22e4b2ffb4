#include "platform/linux/pointer_activity.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace pimu::platform::x11 {

class PointerActivity::Impl {
public:
    Impl(::Display* dpy, int opcode, int stop_fd, int wake_fd)
        : m_dpy(dpy), m_opcode(opcode), m_stop_fd(stop_fd), m_wake_fd(wake_fd) {}
    ~Impl() {
        XCloseDisplay(m_dpy);
        ::close(m_stop_fd);
        ::close(m_wake_fd);
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    bool wait(std::chrono::milliseconds limit, std::stop_token stop) {
        auto deadline = clock::now() + limit;
        std::unique_lock lock(m_mutex);
        std::uint64_t& seen = m_seen[std::this_thread::get_id()];
        // What came before the wait is read at least once, even with no time to wait.
        for (bool read = false;; read = true) {
            if (m_activity != seen) {
                seen = m_activity;
                return true;
            }
            if (read && (stop.stop_requested() || clock::now() >= deadline))
                return false;
            if (m_reading) {
                // Another waiter reads the connection: its reading counts for this one as well.
                (void)m_changed.wait_until(lock, stop, deadline, [&] { return m_activity != seen || !m_reading; });
                continue;
            }
            m_reading = true;
            std::uint64_t since = m_activity;
            lock.unlock();
            bool active = read_until(deadline, stop, since);
            lock.lock();
            m_reading = false;
            if (active)
                ++m_activity;
            m_changed.notify_all();
        }
    }

    void wake() {
        std::lock_guard lock(m_mutex);
        ++m_activity;
        m_changed.notify_all();
        // Ends the reader's wait on the connection.
        std::uint64_t one = 1;
        (void)!::write(m_wake_fd, &one, sizeof one);
    }

private:
    using clock = std::chrono::steady_clock;

    // Reads the connection until pointer activity comes, `deadline` passes, `stop` is requested or
    // a wake counts activity after `since`; true for activity read from the connection.
    bool read_until(clock::time_point deadline, const std::stop_token& stop, std::uint64_t since) {
        std::stop_callback on_stop(stop, [fd = m_stop_fd] {
            std::uint64_t one = 1;
            (void)!::write(fd, &one, sizeof one);
        });
        bool active = drain();
        while (!active && !stop.stop_requested() && m_activity == since) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
            if (left.count() <= 0)
                break;
            pollfd fds[3] = {{ConnectionNumber(m_dpy), POLLIN, 0}, {m_stop_fd, POLLIN, 0}, {m_wake_fd, POLLIN, 0}};
            if (::poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR)
                break;
            // Emptied whenever it is read, so that a request made for an earlier token (one that
            // came after that wait's last read) ends no wait but its own.
            if (fds[1].revents & POLLIN)
                clear_stop();
            active = drain();
        }
        // What this token's request wrote must not end the next wait of a new stop token.
        clear_stop();
        return active;
    }

    void clear_stop() {
        std::uint64_t count = 0;
        (void)!::read(m_stop_fd, &count, sizeof count);
    }

    // Reads every event that came; true when one of them was pointer activity. Wakes are counted
    // by wake() itself: their descriptor is only emptied here.
    bool drain() {
        std::uint64_t woken = 0;
        (void)!::read(m_wake_fd, &woken, sizeof woken);
        bool active = false;
        while (XPending(m_dpy) > 0) {
            XEvent event;
            XNextEvent(m_dpy, &event);
            if (event.xcookie.type == GenericEvent && event.xcookie.extension == m_opcode) {
                active = true;
                if (XGetEventData(m_dpy, &event.xcookie))
                    XFreeEventData(m_dpy, &event.xcookie);
            }
        }
        return active;
    }

    // One waiter at a time reads the connection; the others wait for what it reads. Each thread
    // that waits is told of the activity that came since its own previous wait.
    std::mutex m_mutex;
    std::condition_variable_any m_changed;
    bool m_reading = false;
    std::atomic<std::uint64_t> m_activity = 0;  // how many times activity was read or woken
    std::map<std::thread::id, std::uint64_t> m_seen;
    ::Display* m_dpy;
    int m_opcode;
    int m_stop_fd;
    int m_wake_fd;
};

std::expected<std::unique_ptr<PointerActivity>, std::string> PointerActivity::open(const char* display) {
    ::Display* dpy = XOpenDisplay(display);
    if (!dpy)
        return std::unexpected("cannot connect to the X display");
    // The descriptor must not leak into the programs we start.
    ::fcntl(ConnectionNumber(dpy), F_SETFD, FD_CLOEXEC);
    int opcode = 0, first_event = 0, first_error = 0;
    int major = 2, minor = 2;
    if (!XQueryExtension(dpy, "XInputExtension", &opcode, &first_event, &first_error) ||
        XIQueryVersion(dpy, &major, &minor) != Success || major < 2 || (major == 2 && minor < 2)) {
        XCloseDisplay(dpy);
        return std::unexpected("the X server has no input extension 2.2");
    }
    // Raw events of every device, master and slave: some devices (an XTEST pointer moved by
    // steps) send them only from the slave.
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawMotion);
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
    XIEventMask mask{XIAllDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(dpy, DefaultRootWindow(dpy), &mask, 1);
    XSync(dpy, False);
    int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd < 0 || wake_fd < 0) {
        XCloseDisplay(dpy);
        for (int fd : {stop_fd, wake_fd})
            if (fd >= 0)
                ::close(fd);
        return std::unexpected("cannot make an event descriptor");
    }
    return std::make_unique<PointerActivity>(std::make_unique<Impl>(dpy, opcode, stop_fd, wake_fd));
}

PointerActivity::PointerActivity(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
PointerActivity::~PointerActivity() = default;

bool PointerActivity::wait(std::chrono::milliseconds limit, std::stop_token stop) {
    return m_impl->wait(limit, std::move(stop));
}

void PointerActivity::wake() {
    m_impl->wake();
}

}  // namespace pimu::platform::x11
