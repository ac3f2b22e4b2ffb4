// The application handle: what a command body, a task or a thread needs to reach the shell, the
// runtime and the managed states. Cheap to copy; every copy refers to the same application.
#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>
#include <typeindex>
#include <unordered_map>

namespace pimu::platform {
class Shell;
}
namespace pimu::runtime {
class Runtime;
}

namespace pimu {

// Managed states, looked up by type. Each type is registered once and lives until the application
// has stopped (`clear`).
class States {
public:
    template <class T>
    void manage(std::shared_ptr<T> state) {
        std::lock_guard lock(m_mutex);
        if (!m_states.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(state))).second)
            throw std::logic_error("state registered twice");
    }

    // The state of type T, registering a default-made one first when there is none.
    template <class T>
    std::shared_ptr<T> get_or_make() {
        std::lock_guard lock(m_mutex);
        auto [it, fresh] = m_states.try_emplace(std::type_index(typeid(T)));
        if (fresh)
            it->second = std::make_shared<T>();
        return std::static_pointer_cast<T>(it->second);
    }

    // The state of type T, or null when it is not registered (yet).
    template <class T>
    [[nodiscard]] std::shared_ptr<T> get() const {
        std::lock_guard lock(m_mutex);
        auto it = m_states.find(std::type_index(typeid(T)));
        return it == m_states.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

    // Lets every state go. Some states hold callbacks that hold the application handle, and so this
    // table: only emptying it ends that circle. The states are released outside the lock, since
    // their own ends may look states up.
    void clear() {
        std::unordered_map<std::type_index, std::shared_ptr<void>> released;
        {
            std::lock_guard lock(m_mutex);
            released.swap(m_states);
        }
    }

private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_states;
};

class App {
public:
    App(platform::Shell& shell, runtime::Runtime& runtime, std::shared_ptr<States> states)
        : m_shell(&shell), m_runtime(&runtime), m_states(std::move(states)) {}

    [[nodiscard]] platform::Shell& shell() const { return *m_shell; }
    [[nodiscard]] runtime::Runtime& runtime() const { return *m_runtime; }
    [[nodiscard]] States& states() const { return *m_states; }

    template <class T>
    [[nodiscard]] std::shared_ptr<T> state() const {
        return m_states->get<T>();
    }

private:
    platform::Shell* m_shell;
    runtime::Runtime* m_runtime;
    std::shared_ptr<States> m_states;
};

}  // namespace pimu
