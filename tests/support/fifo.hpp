// FIFOs put where the program keeps a file of its own, and a bounded wait for code that might be
// caught opening or reading one: a test of that fault must fail, not hang.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

namespace pimu::test {

// A FIFO at `path`, its folders made first. False when it could not be made.
bool make_fifo(const std::filesystem::path& path);

// Runs `fn` on a thread of its own and waits for it at most `limit`. When it is still running
// then (held on one of `fifos`), the FIFOs are opened at their other end until it lets go, and
// the answer is false; true when it ended within the limit.
bool ends_within(const std::function<void()>& fn, std::chrono::milliseconds limit,
                 const std::vector<std::filesystem::path>& fifos);

}  // namespace pimu::test
