// Serves the program's asset table over HTTP on the loopback interface, exactly as the desktop shell
// serves it to the web views (same bytes, same content types, same page policy with fresh nonces),
// so that the browser tests load the real pages. Prints "listening <port>" once ready and stops
// when its standard input closes.
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "pages/app_config.hpp"
#include "pages/assets.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

void session(tcp::socket socket, const pimu::assets::Server& server) {
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> request;
        beast::error_code ec;
        http::read(socket, buffer, request, ec);
        if (ec)
            return;
        std::string target(request.target());
        auto cut = target.find_first_of("?#");
        auto answer = server.serve(std::string_view(target).substr(0, cut));
        http::response<http::string_body> response{answer.status == 200 ? http::status::ok : http::status::not_found,
                                                   request.version()};
        response.set(http::field::content_type, answer.content_type);
        if (!answer.policy.empty())
            response.set("Content-Security-Policy", answer.policy);
        response.set(http::field::cache_control, "no-store");
        response.keep_alive(request.keep_alive());
        if (request.method() != http::verb::head)
            response.body() = std::move(answer.body);
        response.prepare_payload();
        http::write(socket, response, ec);
        if (ec || !response.keep_alive())
            return;
    }
}

}  // namespace

int main() {
    auto config = pimu::app_config::load();
    if (!config) {
        std::cerr << config.error() << "\n";
        return 1;
    }
    pimu::assets::Server server(config->policy);
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::printf("listening %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    std::fflush(stdout);

    std::thread([] {
        // The test harness owns this process: when it goes away, so do we.
        while (std::getchar() != EOF) {
        }
        std::_Exit(0);
    }).detach();

    for (;;) {
        beast::error_code ec;
        tcp::socket socket(io);
        acceptor.accept(socket, ec);
        if (ec)
            continue;
        std::thread(session, std::move(socket), std::cref(server)).detach();
    }
}
