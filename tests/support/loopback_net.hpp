// Moves the calling test process into a network namespace of its own with only the loopback
// interface up, so the real agent programs it starts can reach loopback servers and nothing else.
#pragma once

#include <sched.h>

#include <cstdlib>

namespace pimu::test {

// False when no namespace could be made here (not root, or no support).
inline bool enter_loopback_only_network() {
    if (::unshare(CLONE_NEWNET) != 0)
        return false;
    return std::system("ip link set lo up") == 0;
}

}  // namespace pimu::test
