// Reading a child's output line by line on a thread of its own, for the command-line tools the
// chat and the plan usage talk to. A reader always reads its pipe to the end, also after it has
// stopped passing lines on (a cap, a bad line, a receiver that left): closing the pipe early would
// end the tool with SIGPIPE, or block it on a full pipe, in the middle of its work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "core/sys.hpp"

namespace pimu::line_reader {

// An unbounded queue of lines from one reader to one receiver, ended by the reader.
class Channel {
public:
    enum class Got { Line, TimedOut, End };

    // False when the receiver has left.
    bool send(std::string line);
    // No more lines; those queued are still received.
    void close();
    // The next line, TimedOut once `deadline` passes, End once closed and drained.
    Got receive(std::string& line, std::chrono::steady_clock::time_point deadline);
    // The receiver leaves: later sends are refused.
    void leave();

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::string> m_lines;
    bool m_closed = false;
    bool m_left = false;
};

struct Limits {
    // A line longer than this (its line feed included) ends the reading.
    std::size_t max_line = std::numeric_limits<std::size_t>::max();
    // More bytes than this in all end the reading.
    std::size_t max_total = std::numeric_limits<std::size_t>::max();
};

// Bytes read per block.
inline constexpr std::size_t block_bytes = 8192;

// Sends each line of `stream` without its line end ("\n" or "\r\n") until the end of the stream,
// a read error, a line that is not valid UTF-8 or a limit; then closes the channel and reads the
// rest of the stream without keeping it.
void read_lines(sys::UniqueFd stream, std::shared_ptr<Channel> channel, Limits limits = {});

// Text collected from a stream under a mutex, at most `cap` bytes.
class CappedText {
public:
    explicit CappedText(std::size_t cap) : m_cap(cap) {}
    [[nodiscard]] std::string copy() const;
    // Appends whole lines of the first `cap` bytes of `stream`, each with its line feed, stopping
    // at the first line that is not valid UTF-8; then reads the rest without keeping it.
    void collect(sys::UniqueFd stream);
    // Waits until collect has read its stream to the end, at most `wait`.
    void wait_done(std::chrono::milliseconds wait) const;

private:
    const std::size_t m_cap;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_finished;
    std::string m_text;
    bool m_done = false;
};

// Starts an unnamed thread running read_lines; false when no thread could be started (the
// channel is closed then).
bool start_line_reader(sys::UniqueFd stream, std::shared_ptr<Channel> channel, Limits limits = {});
// Starts an unnamed thread collecting `stream` into `text`.
bool start_text_collector(sys::UniqueFd stream, std::shared_ptr<CappedText> text);

}  // namespace pimu::line_reader
