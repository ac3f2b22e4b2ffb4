/*
 * Logs a start line, prints one notice and returns exit code 0.
 */
#include "lib/app.hpp"

#include <cstdio>

#include "log.hpp"

namespace pimu::app {

int main(int, char**) {
    append_log("--- Pimu 1.0.0 started ---");
    std::puts("Pimu: the application frame is not built yet.");
    return 0;
}

}  // namespace pimu::app
