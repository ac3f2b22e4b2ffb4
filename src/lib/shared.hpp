// The main managed state: the live settings behind one mutex and the island's live state.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "settings.hpp"

namespace pimu::island {

// An open flag behind a mutex with a condition variable: it parks the island watcher while the
// island is collapsed. Its lock is held only while the flag is read, written or waited on.
class Gate {
public:
    // Stores the flag and wakes every thread waiting on the gate.
    void set(bool open);
    // Blocks until the flag is true.
    void wait_open();
    [[nodiscard]] bool is_open() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

// The island's drawn area inside its window, in points from the window's top-left corner.
struct IslandRect {
    double x = 0, y = 0, width = 0, height = 0;
};

}  // namespace pimu::island

namespace pimu {

// Reached only through a shared pointer: Shared holds one reference, the setup step hands the
// other to the island watcher.
struct IslandState {
    island::Gate gate;  // closed when created
    std::mutex rect_mutex;
    island::IslandRect rect;  // guarded by rect_mutex
    std::atomic<bool> collapsed{true};
    std::atomic<bool> click_through{false};
};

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
        [[nodiscard]] SettingsSnapshot snapshot() const {
            return {m_shared->m_settings, settings::next_generation()};
        }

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
