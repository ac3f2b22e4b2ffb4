// The phone link's hub and line on loopback.
//
// BM_PublishSessions: the island publishes 16 sessions (each with 20 steps and 20 files) that
// changed, to 64 subscribed phones spread over the four (details, diffs) views; the phones' queues
// are emptied between publications. Goal: under 5 ms.
//
// BM_LineRoundTrip: one phone over TLS 1.3 on loopback sends {"type":"ping"} and reads the pong;
// the real listener, connection task and writer are between. Goal: under 1 ms median.
#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <map>

#include "app/runtime.hpp"
#include "core/log.hpp"
#include "phone_link/link.hpp"

namespace {

using namespace pimu::phone_link;

std::vector<hub::Session> sessions(int generation) {
    std::vector<hub::Session> out;
    for (int i = 0; i < 16; ++i) {
        hub::Session s;
        s.pillId = "pill-" + std::to_string(i);
        s.agent = "claude";
        s.state = "working";
        s.statusText = "Editing the parser, pass " + std::to_string(generation);
        s.stepCount = 20;
        for (int j = 0; j < 20; ++j)
            s.steps.push_back("Read src/phone_link/server.cpp and changed line " + std::to_string(j));
        for (std::uint64_t f = 0; f < 20; ++f)
            s.files.push_back({f, "file_" + std::to_string(f) + ".cpp", 12, 3, false, f == 0});
        s.project = "pimu";
        out.push_back(std::move(s));
    }
    return out;
}

void BM_PublishSessions(benchmark::State& state) {
    boost::asio::io_context io;
    hub::Hub hub;
    std::vector<std::shared_ptr<server::Queue>> queues;
    for (int i = 0; i < 64; ++i) {
        queues.push_back(std::make_shared<server::Queue>(io.get_executor()));
        (void)hub.subscribe(0, server::Sender(queues.back()), hub::Grant{{}, i % 2 == 0, false, false, i % 4 < 2});
    }
    int generation = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto next = sessions(++generation);
        for (auto& q : queues)
            while (q->try_pop()) {
            }
        state.ResumeTiming();
        hub.publish_sessions(std::move(next), std::nullopt, static_cast<std::uint64_t>(generation));
    }
    if (hub.subscriber_count() != 64)
        state.SkipWithError("a phone was dropped");
}
BENCHMARK(BM_PublishSessions)->Unit(benchmark::kMicrosecond);

struct Secrets {
    std::map<std::string, std::string, std::less<>> values;
    SecretStore store() {
        return {[this](std::string_view n) -> std::optional<std::string> {
                    auto it = values.find(n);
                    return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
                },
                [this](std::string_view n, std::string_view v) -> std::expected<void, std::string> {
                    values[std::string(n)] = v;
                    return {};
                }};
    }
};

void BM_LineRoundTrip(benchmark::State& state) {
    pimu::runtime::Runtime runtime(2, 1);
    Secrets secrets;
    LinkOptions options;
    options.port = 0;  // whatever the system picks: never the product's port on this machine
    PhoneLink link(runtime.io(), secrets.store(), std::make_shared<hub::Hub>(), {}, options);
    if (!link.start()) {
        state.SkipWithError("the link did not start");
        return;
    }
    auto port = link.status(true).port;

    boost::asio::io_context io;
    boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> phone(io, tls);
    phone.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    phone.next_layer().set_option(boost::asio::ip::tcp::no_delay(true));
    phone.handshake(boost::asio::ssl::stream_base::client);
    boost::asio::streambuf in;
    std::string hello = R"({"type":"hello","token":")" + secrets.values["phone-link-token"] +
                        R"(","v":1})"
                        "\n";
    boost::asio::write(phone, boost::asio::buffer(hello));
    boost::asio::read_until(phone, in, "\n");  // welcome
    boost::asio::read_until(phone, in, "\n");  // sessions
    in.consume(in.size());
    const std::string ping = "{\"type\":\"ping\"}\n";
    for (auto _ : state) {
        boost::asio::write(phone, boost::asio::buffer(ping));
        auto n = boost::asio::read_until(phone, in, "\n");
        in.consume(n);
    }
    link.stop();
}
BENCHMARK(BM_LineRoundTrip)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
