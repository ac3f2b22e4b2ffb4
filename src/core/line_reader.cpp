/*
 * Carries a child's output from its pipe to another thread, either as a queue of lines or as one
 * capped text. A detached thread runs read_lines or CappedText::collect, both built on read_block,
 * while the caller's side takes lines with receive or text with copy. Each object's mutex guards
 * what the two threads share, and a condition variable reports news. Both loops drain the pipe
 * after they stop keeping text, and the shared pointer held by the thread keeps its target alive
 * until then.
 */
#include "core/line_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include <fstream>

#include <pthread.h>
#include <unistd.h>

#include "core/text.hpp"

namespace pimu::line_reader {

bool Channel::send(std::string line) {
    {
        std::lock_guard lock(m_mutex);
        if (m_left)
            return false;
        m_lines.push_back(std::move(line));
    }
    m_changed.notify_all();
    return true;
}

void Channel::close() {
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    m_changed.notify_all();
}

Channel::Got Channel::receive(std::string& line, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(m_mutex);
    // The condition is tested before the clock matters, so a queued line is delivered even when
    // `deadline` has already passed.
    if (!m_changed.wait_until(lock, deadline, [&] { return !m_lines.empty() || m_closed; }))
        return Got::TimedOut;
    // Woken with an empty queue can only mean closed; lines queued before close are handed out
    // first.
    if (m_lines.empty())
        return Got::End;
    line = std::move(m_lines.front());
    m_lines.pop_front();
    return Got::Line;
}

// Drops what is queued, since nobody will take it. Nothing is notified: the only one who waits is
// the receiver, and it is the one leaving.
void Channel::leave() {
    std::lock_guard lock(m_mutex);
    m_left = true;
    m_lines.clear();
}

namespace {

// Reads one block; 0 at the end of the stream or on a read error.
std::size_t read_block(int fd, char* block) {
    for (;;) {
        ssize_t n = ::read(fd, block, block_bytes);
        // A signal that interrupts the read is not the end of the stream, so the read is tried
        // again.
        if (n < 0 && errno == EINTR)
            continue;
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
}

void discard_rest(int fd) {
    char block[block_bytes];
    while (read_block(fd, block) > 0) {
    }
}

// Takes off at most one "\n" and then one "\r": "ok\r\n" gives "ok", and "a\r\r\n" keeps one "\r".
std::string without_line_end(std::string line) {
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

}  // namespace

void read_lines(sys::UniqueFd stream, std::shared_ptr<Channel> channel, Limits limits) {
    char block[block_bytes];
    std::string pending;  // the line being read
    std::size_t total = 0;
    bool reading = true;
    while (reading) {
        std::size_t n = read_block(stream.get(), block);
        if (n == 0) {
            // The last line needs no line feed.
            if (!pending.empty() && text::valid_utf8(pending))
                channel->send(without_line_end(std::move(pending)));
            break;
        }
        std::string_view got(block, n);
        while (!got.empty()) {
            std::size_t nl = got.find('\n');
            std::size_t take = nl == std::string_view::npos ? got.size() : nl + 1;
            // Subtracting from the cap, not adding to `total`, cannot overflow with the default
            // maximum. With max_total 10 and total 8, a take of 3 exceeds the 2 left and ends the
            // reading; the unfinished line is dropped.
            if (take > limits.max_total - std::min(total, limits.max_total) ||
                pending.size() + take > limits.max_line) {
                reading = false;
                break;
            }
            total += take;
            pending.append(got.substr(0, take));
            got.remove_prefix(take);
            if (nl == std::string_view::npos)
                break;
            // Checked only on a whole line, because a block may end in the middle of a multibyte
            // character.
            if (!text::valid_utf8(pending)) {
                reading = false;
                break;
            }
            if (!channel->send(without_line_end(std::move(pending)))) {
                reading = false;
                break;
            }
            // The string was moved from; clearing gives it a known state before the next line.
            pending.clear();
        }
    }
    // Closed before the draining, so the receiver gets End at once and need not wait for the child
    // to finish.
    channel->close();
    discard_rest(stream.get());
}

std::string CappedText::copy() const {
    std::lock_guard lock(m_mutex);
    return m_text;
}

void CappedText::collect(sys::UniqueFd stream) {
    char block[block_bytes];
    std::string pending;
    std::size_t room = m_cap;
    bool keeping = true;
    auto keep = [&](std::string line) {
        if (!text::valid_utf8(line)) {
            keeping = false;
            return;
        }
        std::lock_guard lock(m_mutex);
        m_text += line;
    };
    for (;;) {
        std::size_t n = read_block(stream.get(), block);
        if (n == 0)
            break;
        if (!keeping)
            continue;
        // With a cap of 10, "hello\nworld" is cut to "hello\nworl": the first line is kept in the
        // loop, "worl" by the cap branch below.
        std::string_view got(block, std::min(n, room));
        room -= got.size();
        while (keeping && !got.empty()) {
            std::size_t nl = got.find('\n');
            if (nl == std::string_view::npos) {
                pending.append(got);
                break;
            }
            pending.append(got.substr(0, nl + 1));
            got.remove_prefix(nl + 1);
            keep(std::move(pending));
            pending.clear();
        }
        if (room == 0 && keeping) {
            // The cap cuts the last line short; what was read of it still counts.
            if (!pending.empty())
                keep(std::move(pending));
            keeping = false;
        }
    }
    if (keeping && !pending.empty())
        keep(std::move(pending));
    {
        // Set under the mutex, so a waiter cannot miss the notification between testing m_done and
        // going to sleep.
        std::lock_guard lock(m_mutex);
        m_done = true;
    }
    m_finished.notify_all();
}

// Returns nothing about which came first, the end or the timeout; copy gives whatever has been
// kept so far.
void CappedText::wait_done(std::chrono::milliseconds wait) const {
    std::unique_lock lock(m_mutex);
    m_finished.wait_for(lock, wait, [&] { return m_done; });
}

namespace {

// Starts `body` on a detached thread that carries the program's own name, not the name of the
// thread that started it (a named thread's children would otherwise inherit its name).
template <typename Body>
bool start_unnamed(Body body) {
    static const std::string program_name = [] {
        std::string name;
        std::getline(std::ifstream("/proc/self/comm"), name);
        // Linux thread names hold 15 characters and a NUL; pthread_setname_np refuses longer ones.
        return name.substr(0, 15);
    }();
    std::thread thread(std::move(body));
    if (!program_name.empty())
        pthread_setname_np(thread.native_handle(), program_name.c_str());
    thread.detach();
    return true;
}

}  // namespace

bool start_line_reader(sys::UniqueFd stream, std::shared_ptr<Channel> channel, Limits limits) {
    try {
        return start_unnamed([stream = std::move(stream), channel, limits]() mutable {
            read_lines(std::move(stream), channel, limits);
        });
    } catch (const std::system_error&) {
        // Without a reader nobody else would close the channel, and the receiver would wait out
        // its deadlines.
        channel->close();
        return false;
    }
}

// On false, collect never runs and m_done stays unset, so wait_done would use up its whole wait.
bool start_text_collector(sys::UniqueFd stream, std::shared_ptr<CappedText> text) {
    try {
        return start_unnamed([stream = std::move(stream), text]() mutable { text->collect(std::move(stream)); });
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace pimu::line_reader
