// An in-memory sound system for the tests of what uses one: devices the test lists, removes and
// configures, whose open streams the test feeds with bytes or fails.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio.hpp"

namespace pimu::test {

// Plays both the input devices and the output volume, with all state behind one mutex. Code under
// test uses the platform overrides, while the test steers the same state through the other
// methods. Open streams live in m_open under their device's name, apart from the device list.
// Streams refer back to this object, so it must outlive them.
class MemoryAudio : public platform::AudioInput, public platform::OutputVolume {
public:
    // A set config_error makes input_config fail with it, and a set open_error does the same for
    // open_input. Devices are looked up by name, and the first match counts.
    struct Device {
        std::string name;
        platform::InputConfig config;
        std::optional<std::string> config_error;
        std::optional<platform::StreamError> open_error;
    };

    void add(Device device) {
        std::lock_guard lock(m_mutex);
        m_devices.push_back(std::move(device));
    }
    void remove(const std::string& name) {
        std::lock_guard lock(m_mutex);
        // Only the listing goes: streams already open stay in m_open and can still be fed or
        // failed.
        std::erase_if(m_devices, [&](const Device& d) { return d.name == name; });
    }
    void set_default(std::optional<std::string> name) {
        std::lock_guard lock(m_mutex);
        m_default = std::move(name);
    }
    void set_list_fails(bool fails) {
        std::lock_guard lock(m_mutex);
        m_list_fails = fails;
    }

    // Delivers samples to every open stream of the device, as its sound thread would.
    template <typename T>
    void deliver(const std::string& name, const std::vector<T>& samples) {
        // The callbacks are copied under the lock but called without it, so one may call back into
        // this object or close its stream, which takes the same mutex. They run on the caller's
        // thread and are done when deliver returns. Sizes are in bytes: 480 samples of 2 bytes
        // arrive as 960.
        auto callbacks = open_callbacks(name);
        for (auto& c : callbacks)
            c.data(samples.data(), samples.size() * sizeof(T));
    }
    // The stream stays open after the error until its owner destroys it.
    void fail(const std::string& name, const std::string& error) {
        for (auto& c : open_callbacks(name))
            c.error(error);
    }
    [[nodiscard]] std::size_t open_streams(const std::string& name) {
        std::lock_guard lock(m_mutex);
        return m_open.count(name);
    }
    // Counts successful opens and never goes down, unlike open_streams, so a reopened stream shows
    // up here.
    [[nodiscard]] std::size_t opened_total() {
        std::lock_guard lock(m_mutex);
        return m_opened_total;
    }
    // The block length last asked of the device's streams; none when never asked.
    [[nodiscard]] std::optional<std::chrono::milliseconds> block(const std::string& name) {
        std::lock_guard lock(m_mutex);
        auto it = m_blocks.find(name);
        return it == m_blocks.end() ? std::nullopt : std::optional(it->second);
    }

    std::expected<std::vector<platform::AudioDevice>, std::string> input_devices() override {
        std::lock_guard lock(m_mutex);
        // Affects only this listing; default_input and input_config still answer.
        if (m_list_fails)
            return std::unexpected(std::string("no sound server"));
        std::vector<platform::AudioDevice> out;
        for (const auto& d : m_devices)
            out.push_back({d.name, d.name});
        return out;
    }
    std::expected<platform::AudioDevice, std::string> default_input() override {
        std::lock_guard lock(m_mutex);
        // The default is not checked against the device list, so a test can name one that is not
        // there.
        if (!m_default)
            return std::unexpected(std::string("no default input"));
        return platform::AudioDevice{*m_default, *m_default};
    }
    std::expected<platform::InputConfig, std::string> input_config(const platform::AudioDevice& device) override {
        std::lock_guard lock(m_mutex);
        const Device* d = find(device.name);
        if (!d)
            return std::unexpected(std::string("no such device"));
        if (d->config_error)
            return std::unexpected(*d->config_error);
        return d->config;
    }
    std::expected<std::unique_ptr<platform::AudioStream>, platform::StreamError> open_input(
        const platform::AudioDevice& device, const platform::InputConfig&,
        platform::InputCallbacks callbacks) override {
        std::lock_guard lock(m_mutex);
        const Device* d = find(device.name);
        // Refused opens return before the counter and leave no entry in m_open.
        if (d && d->open_error)
            return std::unexpected(*d->open_error);
        ++m_opened_total;
        // A multimap lets one device have several streams. Its iterators survive other insertions
        // and removals, so each Stream can keep one to its own entry.
        auto it = m_open.emplace(device.name, std::move(callbacks));
        return std::make_unique<Stream>(*this, it);
    }

    std::optional<unsigned> volume() override {
        std::lock_guard lock(m_mutex);
        return m_volume;
    }
    bool set_volume(unsigned percent) override {
        std::lock_guard lock(m_mutex);
        m_volume = percent;
        // Only changes made through the platform interface are recorded; put_volume leaves no
        // trace. After put_volume(50), set_volume(20) and set_volume(50) the history is 20, 50.
        m_volume_history.push_back(percent);
        return true;
    }
    void put_volume(std::optional<unsigned> v) {
        std::lock_guard lock(m_mutex);
        m_volume = v;
    }
    [[nodiscard]] std::vector<unsigned> volume_history() {
        std::lock_guard lock(m_mutex);
        return m_volume_history;
    }

private:
    using Open = std::multimap<std::string, platform::InputCallbacks>;
    class Stream : public platform::AudioStream {
    public:
        Stream(MemoryAudio& owner, Open::iterator it) : m_owner(owner), m_it(it) {}
        ~Stream() override {
            std::lock_guard lock(m_owner.m_mutex);
            m_owner.m_open.erase(m_it);
        }
        void set_block(std::chrono::milliseconds length) override {
            std::lock_guard lock(m_owner.m_mutex);
            // Kept by device name, so the last request wins among its streams and the value
            // outlives them.
            m_owner.m_blocks[m_it->first] = length;
        }

    private:
        MemoryAudio& m_owner;
        Open::iterator m_it;
    };

    // Call it with m_mutex held and use the pointer only under that lock, since add and remove can
    // move or erase the devices.
    const Device* find(const std::string& name) const {
        for (const auto& d : m_devices)
            if (d.name == name)
                return &d;
        return nullptr;
    }
    // Takes the lock itself, so call it without holding m_mutex.
    std::vector<platform::InputCallbacks> open_callbacks(const std::string& name) {
        std::lock_guard lock(m_mutex);
        std::vector<platform::InputCallbacks> out;
        auto [a, b] = m_open.equal_range(name);
        for (auto it = a; it != b; ++it)
            out.push_back(it->second);
        return out;
    }

    std::mutex m_mutex;
    std::vector<Device> m_devices;
    std::optional<std::string> m_default;
    bool m_list_fails = false;
    Open m_open;
    std::size_t m_opened_total = 0;
    std::map<std::string, std::chrono::milliseconds> m_blocks;
    // Empty until set_volume or put_volume gives a value.
    std::optional<unsigned> m_volume;
    std::vector<unsigned> m_volume_history;
};

}  // namespace pimu::test
