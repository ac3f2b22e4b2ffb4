// The phone link's hub and line on loopback.
//
// BM_PublishSessions: the island publishes 16 sessions (each with 20 steps and 20 files) that
// changed, to 64 subscribed phones spread over the four (details, diffs) views; the phones' queues
// are emptied between publications. Goal: under 5 ms.
//
// BM_LineRoundTrip: one phone over TLS 1.3 on loopback sends {"type":"ping"} and reads the pong;
// the real listener, connection task and writer are between. Goal: under 1 ms median.
//
// BM_IslandChangeToPhoneLine: what follows the island's 250 ms gathering of store changes: the
// page's 16 session records (as JSON) are read, cleaned and published, and the phone reads the
// "sessions" line over TLS on loopback. Goal: under 5 ms, so that a change reaches the phone within
// 300 ms with the gathering.
//
// BM_SilentPeerDropped: a peer connects to a started link and says nothing; the time until the link
// closes that connection, nothing written. Goal: the hello time-out, 10 s (at least 9 s, so that a
// slow phone on a busy network still gets its turn, and not much more than 10 s).
#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <map>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "phone_link/link.hpp"
#include "phone_link/publishing.hpp"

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
        return {[this](std::string_view n) -> std::expected<std::optional<std::string>, std::string> {
                    auto it = values.find(n);
                    return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
                },
                [this](std::string_view n, std::string_view v) -> std::expected<void, std::string> {
                    values[std::string(n)] = v;
                    return {};
                }};
    }
};

// A phone connected over TLS to a started link, its welcome and snapshot read.
struct LinkedPhone {
    explicit LinkedPhone(const std::string& caps)
        : link(runtime.io(), secrets.store(), std::make_shared<hub::Hub>(), settings(), options()) {
        if (!link.start())
            return;
        phone.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), link.status(true).port});
        phone.next_layer().set_option(boost::asio::ip::tcp::no_delay(true));
        phone.handshake(boost::asio::ssl::stream_base::client);
        std::string hello =
            R"({"type":"hello","token":")" + secrets.values["phone-link-token"] + R"(","v":1,"caps":)" + caps + "}\n";
        boost::asio::write(phone, boost::asio::buffer(hello));
        boost::asio::read_until(phone, in, "\n");  // welcome
        boost::asio::read_until(phone, in, "\n");  // sessions
        in.consume(in.size());
        connected = true;
    }
    ~LinkedPhone() { link.stop(); }
    static LinkOptions options() {
        LinkOptions o;
        o.port = 0;  // whatever the system picks: never the product's port on this machine
        return o;
    }
    static server::SettingsView settings() {
        auto on = [] { return true; };
        return {on, on, on, on, on, [] { return std::vector<std::string>{}; }};
    }
    std::size_t read_line() {
        auto n = boost::asio::read_until(phone, in, "\n");
        in.consume(n);
        return n;
    }

    pimu::runtime::Runtime runtime{2, 1};
    Secrets secrets;
    PhoneLink link;
    boost::asio::io_context io;
    boost::asio::ssl::context tls{boost::asio::ssl::context::tls_client};
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> phone{io, tls};
    boost::asio::streambuf in;
    bool connected = false;
};

void BM_LineRoundTrip(benchmark::State& state) {
    LinkedPhone p("[]");
    if (!p.connected) {
        state.SkipWithError("the link did not start");
        return;
    }
    const std::string ping = "{\"type\":\"ping\"}\n";
    for (auto _ : state) {
        boost::asio::write(p.phone, boost::asio::buffer(ping));
        p.read_line();
    }
}
BENCHMARK(BM_LineRoundTrip)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The page's records as JSON, as the island sends them with phone_link_publish.
pimu::json::Json page_sessions(int generation) {
    auto list = pimu::json::Json::array();
    for (const auto& s : sessions(generation)) {
        pimu::json::Json files = pimu::json::Json::array();
        for (const auto& f : s.files)
            files.push_back({{"id", f.id}, {"name", "src/" + f.name}, {"added", f.added}, {"removed", f.removed}});
        list.push_back({{"pillId", s.pillId},
                        {"agent", s.agent},
                        {"state", s.state},
                        {"statusText", s.statusText},
                        {"stepIndex", 19},
                        {"stepCount", s.stepCount},
                        {"steps", s.steps},
                        {"project", "/home/me/pimu"},
                        {"color", "#A1B2C3"},
                        {"files", files}});
    }
    return list;
}

void BM_IslandChangeToPhoneLine(benchmark::State& state) {
    LinkedPhone p(R"(["details","diffs"])");
    if (!p.connected) {
        state.SkipWithError("the link did not start");
        return;
    }
    int generation = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto page = page_sessions(++generation);
        state.ResumeTiming();
        std::vector<publishing::SessionIn> read;
        for (const auto& v : page)
            read.push_back(publishing::read_session(v).value());
        p.link.hub()->publish_sessions(publishing::normalize_sessions(read), std::nullopt,
                                       static_cast<std::uint64_t>(generation));
        bytes = p.read_line();
    }
    state.counters["line_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_IslandChangeToPhoneLine)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_SilentPeerDropped(benchmark::State& state) {
    pimu::runtime::Runtime runtime{2, 1};
    Secrets secrets;
    PhoneLink link(runtime.io(), secrets.store(), std::make_shared<hub::Hub>(), LinkedPhone::settings(),
                   LinkedPhone::options());
    if (!link.start()) {
        state.SkipWithError("the link did not start");
        return;
    }
    bool closed = true;
    for (auto _ : state) {
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket silent(io);
        silent.connect({boost::asio::ip::make_address("127.0.0.1"), link.status(true).port});
        char byte;
        boost::system::error_code error;
        closed =
            closed && silent.read_some(boost::asio::buffer(&byte, 1), error) == 0 && error == boost::asio::error::eof;
    }
    link.stop();
    if (!closed)
        state.SkipWithError("the link wrote to the silent peer or did not close it");
}
BENCHMARK(BM_SilentPeerDropped)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
