#include "agent/memory.hpp"

namespace pimu::agent::memory {

std::vector<Entry> load_memory() {
    return {};
}

}  // namespace pimu::agent::memory
