// The application handle: what a command body, a task or a thread needs to reach the shell, the
// runtime and the managed states. Cheap to copy; every copy refers to the same application.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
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

class WeakApp;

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

    // A reference that does not keep the managed states alive, for a state that must reach its
    // own application: holding an App there would make the states own themselves.
    [[nodiscard]] WeakApp weak() const;

private:
    friend class WeakApp;
    platform::Shell* m_shell;
    runtime::Runtime* m_runtime;
    std::shared_ptr<States> m_states;
};

class WeakApp {
public:
    // The application, or none once its managed states are gone.
    [[nodiscard]] std::optional<App> lock() const {
        auto states = m_states.lock();
        if (!states)
            return std::nullopt;
        return App(*m_shell, *m_runtime, std::move(states));
    }

private:
    friend class App;
    WeakApp(platform::Shell* shell, runtime::Runtime* runtime, std::weak_ptr<States> states)
        : m_shell(shell), m_runtime(runtime), m_states(std::move(states)) {}
    platform::Shell* m_shell;
    runtime::Runtime* m_runtime;
    std::weak_ptr<States> m_states;
};

inline WeakApp App::weak() const {
    return WeakApp(m_shell, m_runtime, m_states);
}

// Registered by the setup step once the hook server has started. The code that acts without being
// asked by a page (the agent's tools and its overlay) treats an application without it as not
// ready yet.
struct Ready {};

inline void mark_ready(States& states) {
    (void)states.get_or_make<Ready>();  // a second mark changes nothing
}

[[nodiscard]] inline bool is_ready(const App& app) {
    return app.state<Ready>() != nullptr;
}

}  // namespace pimu
