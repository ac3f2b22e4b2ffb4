// The main managed state: the live settings behind one mutex and the island's live state.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/settings.hpp"

namespace pimu::island {
struct IslandState;
}

namespace pimu {

// The island's live state (island.hpp), reached only through a shared pointer: Shared holds one
// reference, the setup step hands the other to the island watcher.
using IslandState = island::IslandState;

// A copy of the live settings with the generation that orders it among all copies taken: a copy
// taken later has a higher generation. save_settings_file uses it so that an older copy is never
// written over a newer one.
struct SettingsSnapshot {
    settings::Settings settings;
    std::uint64_t generation = 0;
};

class Shared {
public:
    Shared(settings::Settings loaded, std::shared_ptr<IslandState> island)
        : m_island(std::move(island)), m_settings(std::move(loaded)) {}

    // Holds the settings mutex while it lives. Lock order: this mutex before the never-loaded
    // list's; never hold it across a call that takes it again or waits on the main thread.
    class Locked {
    public:
        explicit Locked(Shared& shared) : m_lock(shared.m_mutex), m_shared(&shared) {}
        settings::Settings& operator*() const { return m_shared->m_settings; }
        settings::Settings* operator->() const { return &m_shared->m_settings; }
        // A copy of the record as it is now, ordered after every copy taken before.
        [[nodiscard]] SettingsSnapshot snapshot() const { return {m_shared->m_settings, settings::next_generation()}; }

    private:
        std::unique_lock<std::mutex> m_lock;
        Shared* m_shared;
    };

    [[nodiscard]] Locked lock_settings() { return Locked(*this); }
    // Locks, copies, unlocks.
    [[nodiscard]] SettingsSnapshot snapshot() { return lock_settings().snapshot(); }

    [[nodiscard]] const std::shared_ptr<IslandState>& island() const { return m_island; }

private:
    std::shared_ptr<IslandState> m_island;
    std::mutex m_mutex;
    settings::Settings m_settings;  // guarded by m_mutex
};

}  // namespace pimu
