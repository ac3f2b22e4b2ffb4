// The one way a test waits: for an event it can observe, up to a limit that leaves room for a busy
// machine. A test never sleeps for a fixed time in the hope that something has happened.
#pragma once

#include <chrono>
#include <functional>

namespace pimu::test {

// Polls `pred` every few milliseconds until it holds; false when `timeout` passed first.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace pimu::test
