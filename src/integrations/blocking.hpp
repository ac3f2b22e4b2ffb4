// Awaiting blocking work from a task on the io context: the work runs on the runtime's blocking
// pool, and the awaiting task resumes on its own executor when it ends. Include in .cpp files only.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app_handle.hpp"
#include "app/runtime.hpp"
#include "core/log.hpp"

namespace pimu::integrations {

// Runs `work` on the blocking pool and answers its result. An exception that escapes `work` is
// logged under `what` and answers `fallback`, so the awaiting task always resumes.
template <typename T>
boost::asio::awaitable<T> on_blocking_pool(App app, std::function<T()> work, T fallback, std::string_view what) {
    namespace asio = boost::asio;
    auto initiate = [app, work = std::move(work), fallback, what](auto handler) mutable {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        app.runtime().spawn_blocking([work = std::move(work), fallback, what, shared] {
            T value = fallback;
            try {
                value = work();
            } catch (const std::exception& e) {
                append_log(fmt::format("integrations: {} failed: {}", what, e.what()));
            }
            auto executor = asio::get_associated_executor(*shared);
            asio::post(executor,
                       [shared, value = std::move(value)]() mutable { std::move (*shared)(std::move(value)); });
        });
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(T)>(std::move(initiate),
                                                                                    asio::use_awaitable);
}

}  // namespace pimu::integrations
