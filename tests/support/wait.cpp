/*
 * Polls a condition against the steady clock, which changes to the system time do not move.
 */
#include "support/wait.hpp"

#include <thread>

namespace pimu::test {

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A last check catches an event during the final sleep, and gives a zero timeout one try.
    return pred();
}

}  // namespace pimu::test
