/*
 * Reads the embedded configuration, checks the asset table and assembles the context on a
 * short-lived thread. The caller lends that thread a Job on its own stack and joins it before
 * reading the result, so the two need no lock. Failures come back as error text, whether they were
 * returned or thrown.
 */
#include "app/app_context.hpp"

#include <pthread.h>

#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "pages/assets_data.hpp"

namespace pimu::app_context {

namespace {

constexpr std::size_t stack_bytes = 8 * 1024 * 1024;

std::expected<AppContext, std::string> build() {
    auto config = app_config::load();
    if (!config)
        return std::unexpected(config.error());
    // Every stream must lie inside the blob; decoding waits for the first request.
    for (std::size_t i = 0; i < assets::data::entry_count; ++i) {
        const auto& e = assets::data::entries[i];
        // A stream may end exactly where the blob ends: with a blob of 100 bytes, offset 90 passes
        // with 10 stored bytes and fails with 11.
        if (e.offset + e.stored > assets::data::blob_size()) {
            return std::unexpected(fmt::format("asset table: {} lies outside the table", e.path));
        }
    }
    if (assets::data::entry_count == 0 || assets::data::script_hash_count == 0) {
        return std::unexpected("asset table: empty");
    }
    // The server needs the policy, so it is built before the next line moves the configuration
    // away.
    assets::Server server(config->policy);
    return AppContext{std::move(*config), std::move(server), app_config::window_icon()};
}

struct Job {
    std::optional<std::expected<AppContext, std::string>> result;
};

void* run(void* arg) {
    auto* job = static_cast<Job*>(arg);
    // An exception that left the thread's start routine would end the whole process.
    try {
        job->result = build();
    } catch (const std::exception& e) {
        job->result = std::unexpected(std::string("application context: ") + e.what());
    }
    return nullptr;
}

}  // namespace

std::expected<AppContext, std::string> build_app_context() {
    Job job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, run, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return std::unexpected(fmt::format("application context: no thread: {}", std::strerror(rc)));
    pthread_join(thread, nullptr);
    return std::move(*job.result);
}

}  // namespace pimu::app_context
