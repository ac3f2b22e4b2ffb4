/*
 * Runs a function on the main loop for any thread, passing its exception back to the caller.
 */
#include "platform/shell.hpp"

#include <future>

namespace pimu::platform {

void run_main_sync(Shell& shell, const std::function<void()>& fn) {
    if (shell.is_main_thread()) {
        fn();
        return;
    }
    std::promise<void> done;
    // Capturing by reference works because this frame waits for the promise.
    shell.post_main([&] {
        try {
            fn();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    done.get_future().get();
}

}  // namespace pimu::platform
