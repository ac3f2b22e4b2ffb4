// The six service fetchers against loopback stand-ins of their services: the requests byte for
// byte, the snapshots built from scripted answers, the error texts, the notifications of a new
// newest item, and what each does when the service cannot be reached.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "core/flags.hpp"
#include "core/net.hpp"
#include "integrations/fetchers.hpp"
#include "integrations/pollers.hpp"
#include "support/env_scope.hpp"
#include "support/integrations_fixture.hpp"
#include "support/stand_ins.hpp"

using Json = nlohmann::ordered_json;
namespace integrations = pimu::integrations;
using namespace pimu::test;

namespace {

using FetchFn = void (*)(const pimu::App&);

// One row of the table-driven tests: the fetcher to call and the secrets it needs in the store
// first. `use()` writes the secrets, then the test calls `fetch(app)`. The name goes into
// SCOPED_TRACE, so that a failure inside a loop says which service it belongs to.
struct Service {
    const char* name;
    FetchFn fetch;
    std::vector<std::pair<const char*, const char*>> secrets;
};

// n8n has no entry here, because its address comes from the secret store and differs per test. It
// goes through `use_n8n` instead.
const Service k_calcom{"cal.com", integrations::fetch_calcom, {{"calcom-api-key", "cal-key"}}};
const Service k_notion{"Notion", integrations::fetch_notion, {{"notion-api-key", "ntn-key"}}};
const Service k_resend{"Resend", integrations::fetch_resend, {{"resend-api-key", "re-key"}}};
const Service k_vercel{"Vercel", integrations::fetch_vercel, {{"vercel-token", "vc-token"}}};
// Stripe gets its key as the user name of HTTP Basic, not as a Bearer token like the four above,
// so the expected header is built from "sk_test_1:" further down.
const Service k_stripe{"Stripe", integrations::fetch_stripe, {{"stripe-api-key", "sk_test_1"}}};

// The log's lines without their time stamps.
std::vector<std::string> log_lines(const TempHome& home) {
    std::vector<std::string> out;
    std::string text = read_text(home.data() / "pimu.log");
    // Walks the text newline by newline. `at` moves past the newline found, so an empty line in
    // between still becomes an entry, while a newline at the very end adds none.
    for (std::size_t at = 0; at < text.size();) {
        auto end = text.find('\n', at);
        // A last line without a newline ends at the end of the text. `at` then becomes size + 1,
        // which stops the loop.
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        // The first 20 characters are taken as the time stamp. A line of 20 characters or fewer is
        // kept whole, since there would be nothing left of it to compare.
        out.push_back(line.size() > 20 ? line.substr(20) : line);
        at = end + 1;
    }
    return out;
}

// A loopback port with nothing listening on it.
std::uint16_t closed_port() {
    // The socket is bound but `listen` is not called, and it is closed before the port is handed
    // out, so a connection to it is refused at once instead of waiting for a timeout.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0 from the zero initialisation, which makes `bind` choose a free one.
    // `getsockname` below reads back which one it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // The kernel fills the port in network byte order, so it has to be turned round before it is
    // put into an address as text.
    return ntohs(addr.sin_port);
}

}  // namespace

class FetchersTest : public IntegrationsFixture {
protected:
    // Must run before the fetch: without its secret a fetcher sends no request at all, and a test
    // that expects an empty result would then pass for the wrong reason.
    void use(const Service& s) {
        for (const auto& [name, value] : s.secrets)
            set_secret(name, value);
    }
    // Stores both the key and the address, since n8n is not asked with the key alone. Tests pass
    // the address with or without trailing slashes, or one where nothing listens.
    void use_n8n(const std::string& url) {
        set_secret("n8n-api-key", "n8n-key");
        set_secret("n8n-url", url);
    }
    std::string get(const std::string& target, const std::vector<std::string>& headers) {
        std::string raw = "GET " + target + " HTTP/1.1\r\nHost: " + service.host() + "\r\n";
        for (const auto& h : headers)
            raw += h + "\r\n";
        return raw + "\r\n";
    }
};

// Compares what went over the wire, not what came back. Header order, spelling and the number of
// requests are part of the expectation; for Stripe that means the balance first and the charges
// second.
TEST_F(FetchersTest, RequestsAreSentByteForByte) {
    // The member order matters here because the body is compared as text. Its length is written
    // out as "Content-Length: 80" in the expected request, so a change to this text needs that
    // number changed too.
    const std::string notion_body =
        R"({"sort":{"direction":"descending","timestamp":"last_edited_time"},"page_size":3})";
    struct Case {
        Service service;
        std::vector<std::string> want;
    };
    // The colon after the key separates user name and password in Basic credentials; the password
    // is empty. Without the colon the encoded value would be a different one.
    const std::string basic = "Authorization: Basic " + pimu::net::base64_encode("sk_test_1:");
    const std::vector<Case> cases = {
        {k_calcom,
         {get("/v2/bookings?status=upcoming", {"Authorization: Bearer cal-key", "cal-api-version: 2024-08-13"})}},
        {k_notion,
         {"POST /v1/search HTTP/1.1\r\nHost: " + service.host() +
          "\r\nAuthorization: Bearer ntn-key\r\nNotion-Version: 2022-06-28\r\nContent-Type: application/json\r\n"
          "Content-Length: 80\r\n\r\n" +
          notion_body}},
        {k_resend, {get("/emails?limit=100", {"Authorization: Bearer re-key", "Accept: application/json"})}},
        {k_vercel, {get("/v6/deployments?limit=5", {"Authorization: Bearer vc-token", "Accept: application/json"})}},
        {k_stripe, {get("/v1/balance", {basic}), get("/v1/charges?limit=3", {basic})}},
    };
    // Stripe's case expects two requests, so the balance gets a usable answer and the fetch goes
    // on to the charges. The other targets can stay unscripted, as their answers play no part in
    // the comparison.
    service.script("/v1/balance", 200, "{}");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.service.name);
        const auto before = service.requests().size();
        use(c.service);
        c.service.fetch(app);
        auto all = service.requests();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.want);
    }
    // Ties the literal 80 in the expected Notion header to the real size of the body, so that an
    // edit to one without the other shows up here.
    EXPECT_EQ(notion_body.size(), 80u);
}

// Covers the two shapes a list may have, `{"data":[…]}` with a text id and a bare array with a
// number id, and the order in which the detail addresses are tried.
TEST_F(FetchersTest, N8nRequestsCarryTheKeyAndAskTheListThenTheDetails) {
    use_n8n(service.base() + "//");  // both trailing slashes go
    service.script("/api/v1/executions?limit=1&includeData=false", 200, R"({"data":[{"id":"41","status":"success"}]})");
    integrations::fetch_n8n(app);  // the first execution seen is stored, not announced
    // Scripting the same target again replaces its answer. Execution 42 differs from the
    // remembered 41, so this second fetch takes it for new and asks for its details.
    service.script("/api/v1/executions?limit=1&includeData=false", 200, R"([{"id":42,"status":"error"}])");
    integrations::fetch_n8n(app);
    const std::vector<std::string> headers = {"X-N8N-API-KEY: n8n-key", "Accept: application/json"};
    // One request from the first fetch and five from the second: the list, then the /api/v1
    // address with and without data, then the same two under /rest. The first fetch asks for no
    // details because it announces nothing.
    EXPECT_EQ(service.requests(), (std::vector<std::string>{
                                      get("/api/v1/executions?limit=1&includeData=false", headers),
                                      get("/api/v1/executions?limit=1&includeData=false", headers),
                                      get("/api/v1/executions/42?includeData=true", headers),
                                      get("/api/v1/executions/42", headers),
                                      get("/rest/executions/42?includeData=true", headers),
                                      get("/rest/executions/42", headers),
                                  }));
    // All four detail addresses failed: the name stays "Workflow", no detail.
    EXPECT_EQ(raw_updates(),
              (std::vector<std::string>{
                  R"({"id":"integration_n8n","data":{"workflow":"Workflow","status":"error"},"error":null,)"
                  R"("event":{"success":false,"label":"Workflow","detail":null}})"}));
}

// Runs the fetchers over answers with missing, mistyped and oversized fields. A bad field gives a
// default, null or a left-out entry, but the update itself still comes, with no error.
TEST_F(FetchersTest, SnapshotsFromScriptedAnswers) {
    struct Case {
        const char* name;
        Service service;
        std::vector<std::pair<std::string, std::string>> answers;  // target → 200 body
        const char* want;                                          // the update's "data"
    };
    // The notes are present but empty, so the result is null and "D" is not used. The description
    // counts only where the notes are missing, as a later case shows.
    const std::string notes_empty =
        R"({"data":[{"id":5,"start":"S","responses":{"notes":{"value":""}},"description":"D"}]})";
    // Some results need working out. Resend cuts to five before it drops entries without an id, so
    // e6 does not move up. The Stripe balance is 1000 + 500 = 1500 under "usd", the first entry's
    // currency, though the 500 are "eur". `created` is in seconds and `createdAt` in milliseconds:
    // 1700000000 gives 1700000000000, while the fractional 1.5 gives 0. Charges of 1.5 and of
    // 9223372036854775808, one more than a signed 64-bit number holds, are left out; in a balance
    // such amounts add 0.
    const std::vector<Case> cases = {
        {"cal.com: a full booking, number id",
         k_calcom,
         {{"/v2/bookings?status=upcoming",
           R"({"data":[{"id":123,"title":"Intro","start":"2026-12-14T10:00:00Z","status":"accepted",)"
           R"("attendees":[{"name":"Ada","email":"ada@x.test"},{"name":"Bo"}],)"
           R"("responses":{"notes":{"value":"Bring notes"}},"description":"desc"}]})"}},
         R"({"bookings":[{"id":"123","title":"Intro","start":"2026-12-14T10:00:00Z","status":"accepted",)"
         R"("attendeeName":"Ada","attendeeEmail":"ada@x.test","attendeeNotes":"Bring notes"}]})"},
        {"cal.com: a text id keeps its quotes; defaults; startTime",
         k_calcom,
         {{"/v2/bookings?status=upcoming", R"({"data":[{"id":"abc","startTime":"S2","title":7,"attendees":[]}]})"}},
         R"({"bookings":[{"id":"\"abc\"","title":"Meeting","start":"S2","status":"accepted",)"
         R"("attendeeName":null,"attendeeEmail":null,"attendeeNotes":null}]})"},
        {"cal.com: start present but not a text wins over startTime; no object; no start",
         k_calcom,
         {{"/v2/bookings?status=upcoming", R"({"data":[{"id":1,"start":9,"startTime":"S"},"x",{"id":2}]})"}},
         R"({"bookings":[]})"},
        {"cal.com: an empty notes value gives null even with a description",
         k_calcom,
         {{"/v2/bookings?status=upcoming", notes_empty}},
         R"({"bookings":[{"id":"5","title":"Meeting","start":"S","status":"accepted",)"
         R"("attendeeName":null,"attendeeEmail":null,"attendeeNotes":null}]})"},
        {"cal.com: the description when there are no notes; first attendee not an object",
         k_calcom,
         {{"/v2/bookings?status=upcoming",
           R"({"data":[{"start":"S","status":"cancelled","description":"D","attendees":["Ada"]}]})"}},
         R"({"bookings":[{"id":"","title":"Meeting","start":"S","status":"cancelled",)"
         R"("attendeeName":null,"attendeeEmail":null,"attendeeNotes":"D"}]})"},
        {"cal.com: a body that is not JSON",
         k_calcom,
         {{"/v2/bookings?status=upcoming", "<html>"}},
         R"({"bookings":[]})"},
        {"Notion: a page titled by its title property, with an emoji",
         k_notion,
         {{"/v1/search",
           R"({"results":[{"object":"page","id":"p1","icon":{"type":"emoji","emoji":"📝"},"last_edited_time":"T1",)"
           R"("url":"https://notion.test/p1","properties":{"Tags":{"type":"multi_select"},)"
           R"("Empty":{"type":"title","title":[{"plain_text":""}]},"Name":{"type":"title","title":[{"plain_text":"Plan"}]}}}]})"}},
         R"({"pages":[{"id":"p1","title":"Plan","emoji":"📝","lastEditedAt":"T1","url":"https://notion.test/p1"}]})"},
        {"Notion: untitled, no url, an icon that is no emoji; a database; pages left out",
         k_notion,
         {{"/v1/search",
           R"({"results":[{"id":"p2","last_edited_time":"T2","icon":{"type":"external","emoji":"x"},)"
           R"("properties":{"Name":{"type":"title","title":[]}}},)"
           R"({"object":"database","id":"d1","title":[{"plain_text":"Tasks DB"}],"last_edited_time":"T3",)"
           R"("properties":{"Name":{"type":"title","title":[{"plain_text":"not this"}]}}},)"
           R"({"id":"p4","properties":{}},{"last_edited_time":"T5"}]})"}},
         R"({"pages":[{"id":"p2","title":"Untitled","emoji":null,"lastEditedAt":"T2","url":"https://notion.test/"},)"
         R"({"id":"d1","title":"Tasks DB","emoji":null,"lastEditedAt":"T3","url":"https://notion.test/"}]})"},
        {"Resend: seven e-mails give five; to as text, list or missing; total",
         k_resend,
         {{"/emails?limit=100",
           R"({"total":12,"count":99,"data":[{"id":"e1","to":"a@x.test","subject":"Hi","created_at":"C1","last_event":"delivered"},)"
           R"({"id":"e2","to":["b@x.test","c@x.test"]},{"id":"e3","to":5},{"id":"e4"},{"id":"e5"},{"id":"e6"},{"id":"e7"}]})"}},
         R"({"emails":[{"id":"e1","to":["a@x.test"],"subject":"Hi","createdAt":"C1","lastEvent":"delivered"},)"
         R"({"id":"e2","to":["b@x.test","c@x.test"],"subject":"","createdAt":"","lastEvent":""},)"
         R"({"id":"e3","to":[],"subject":"","createdAt":"","lastEvent":""},)"
         R"({"id":"e4","to":[],"subject":"","createdAt":"","lastEvent":""},)"
         R"({"id":"e5","to":[],"subject":"","createdAt":"","lastEvent":""}],"total":12})"},
        {"Resend: one of the first five without an id gives four; count when there is no total",
         k_resend,
         {{"/emails?limit=100",
           R"({"count":3,"data":[{"id":"e1"},{"subject":"no id"},{"id":"e3"},{"id":"e4"},{"id":"e5"},{"id":"e6"}]})"}},
         R"({"emails":[{"id":"e1","to":[],"subject":"","createdAt":"","lastEvent":""},)"
         R"({"id":"e3","to":[],"subject":"","createdAt":"","lastEvent":""},)"
         R"({"id":"e4","to":[],"subject":"","createdAt":"","lastEvent":""},)"
         R"({"id":"e5","to":[],"subject":"","createdAt":"","lastEvent":""}],"total":3})"},
        {"Resend: a total that is text gives null and count is not asked",
         k_resend,
         {{"/emails?limit=100", R"({"total":"12","count":3,"data":[]})"}},
         R"({"emails":[],"total":null})"},
        {"Resend: a body that is not JSON", k_resend, {{"/emails?limit=100", "nope"}}, R"({"emails":[],"total":null})"},
        {"Vercel: finished deployments only, meta of each host",
         k_vercel,
         {{"/v6/deployments?limit=5",
           R"({"deployments":[{"uid":"d0","name":"web","state":"BUILDING"},)"
           R"({"uid":"d1","name":"web","url":"web-1.vercel.app","state":"READY","createdAt":1700000000000,)"
           R"("meta":{"githubCommitMessage":"Fix","githubCommitRef":"main"}},)"
           R"({"uid":"d2","name":"api","state":"ERROR","createdAt":12.5,"meta":{"gitlabCommitMessage":"Break","bitbucketBranch":"dev"}},)"
           R"({"name":"no uid","state":"READY"},{"uid":"d4","state":"READY"},{"uid":"d5","name":"x","state":"ready"},)"
           R"({"uid":"d3","name":"x","state":"CANCELED","meta":"not an object"}]})"}},
         R"({"deployments":[{"id":"d1","projectName":"web","url":"web-1.vercel.app","state":"READY","createdAt":1700000000000.0,)"
         R"("commitMessage":"Fix","branch":"main"},)"
         R"({"id":"d2","projectName":"api","url":"","state":"ERROR","createdAt":12.5,"commitMessage":"Break","branch":"dev"},)"
         R"({"id":"d3","projectName":"x","url":"","state":"CANCELED","createdAt":0.0,"commitMessage":null,"branch":null}]})"},
        {"Vercel: no deployments member", k_vercel, {{"/v6/deployments?limit=5", "[]"}}, R"({"deployments":[]})"},
        {"Stripe: balance over both lists in the first entry's currency; payments",
         k_stripe,
         {{"/v1/balance",
           R"({"available":[{"amount":1000,"currency":"usd"}],"pending":[{"amount":500,"currency":"eur"}]})"},
          {"/v1/charges?limit=3",
           R"({"data":[{"id":"ch_1","amount":1999,"currency":"usd","billing_details":{"name":"Ann"},"created":1700000000,"status":"failed"},)"
           R"({"id":"ch_2","amount":1.5,"currency":"usd"},{"id":"ch_4","amount":9223372036854775808,"currency":"usd"},)"
           R"({"id":"ch_3","amount":-100,"currency":"eur","description":"Book","created":1.5}]})"}},
         R"({"balance":1500,"currency":"usd","payments":[)"
         R"({"id":"ch_1","amount":1999,"currency":"usd","description":"Ann","createdAt":1700000000000,"status":"failed"},)"
         R"({"id":"ch_3","amount":-100,"currency":"eur","description":"Book","createdAt":0,"status":"succeeded"}]})"},
        {"Stripe: floating and too large amounts count 0, negative ones subtract",
         k_stripe,
         {{"/v1/balance",
           R"({"available":[{"amount":10.5,"currency":"gbp"},{"amount":-300}],"pending":[{"amount":9223372036854775808},{}]})"},
          {"/v1/charges?limit=3", "{}"}},
         R"({"balance":-300,"currency":"gbp","payments":[]})"},
        {"Stripe: a first entry that is no object leaves eur",
         k_stripe,
         {{"/v1/balance", R"({"available":[5,{"amount":7,"currency":"usd"}],"pending":"x"})"},
          {"/v1/charges?limit=3", "not json"}},
         R"({"balance":7,"currency":"eur","payments":[]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The script and the recorded events outlive a case. Without clearing both, an answer
        // scripted earlier could serve this case, and an earlier update would be counted with this
        // one's.
        service.clear_script();
        shell.clear_events();
        for (const auto& [target, body] : c.answers)
            service.script(target, 200, body);
        use(c.service);
        c.service.fetch(app);
        auto got = updates();
        // ASSERT, not EXPECT: `got[0]` below is valid only when there is an update. A failure here
        // ends the whole test, so later cases do not run.
        ASSERT_EQ(got.size(), 1u);
        // Parsing and dumping `want` evens out its formatting but keeps the member order, as
        // `Json` is the ordered variant. Comparing the dumps also keeps 1700000000000.0 apart from
        // 1700000000000, which would be equal as JSON numbers.
        EXPECT_EQ(got[0]["data"].dump(), Json::parse(c.want).dump());
        EXPECT_TRUE(got[0]["error"].is_null());
    }
}

// Each refusal gives exactly one update, with an empty object as data, the text as error and no
// event. 401 and other codes share their wording across the five services; the text for 403
// belongs to the service.
TEST_F(FetchersTest, StatusesOutside2xxAreReportedWithTheirTexts) {
    struct Target {
        Service service;
        const char* target;
        const char* id;
        const char* forbidden;
    };
    // For Stripe the refused request is the balance. A refusal of the charges alone is not
    // reported, which has a test of its own.
    const std::vector<Target> targets = {
        {k_calcom, "/v2/bookings?status=upcoming", "integration_calcom", "Key lacks access"},
        {k_notion, "/v1/search", "integration_notion", "Integration lacks access"},
        {k_resend, "/emails?limit=100", "integration_resend", "Key lacks access"},
        {k_vercel, "/v6/deployments?limit=5", "integration_vercel", "Token lacks access"},
        {k_stripe, "/v1/balance", "integration_stripe",
         "Use a secret key (sk_live_…), not a publishable key (pk_live_…)."},
    };
    for (const auto& t : targets) {
        use(t.service);
        // 302 is in the list because a redirect is not followed but reported by its number like
        // any other status outside 2xx.
        for (auto [status, text] : std::vector<std::pair<int, std::string>>{
                 {401, "Invalid API key (401)"}, {403, t.forbidden}, {500, "API error 500"}, {302, "API error 302"}}) {
            SCOPED_TRACE(std::string(t.service.name) + " " + std::to_string(status));
            shell.clear_events();
            // The body would be a readable answer for a service that lists under "data", so the
            // error has to come from the status alone.
            service.script(t.target, status, R"({"data":[]})");
            t.service.fetch(app);
            // Compared as raw text, so the order id, data, error, event is checked along with the
            // values.
            Json want = {{"id", t.id}, {"data", Json::object()}, {"error", text}, {"event", nullptr}};
            EXPECT_EQ(raw_updates(), std::vector<std::string>{want.dump()});
        }
    }
}

// A broken transfer must not be read as an empty list, which would replace good figures on the
// page with nothing. The body sent is short, while the announced length promises more.
TEST_F(FetchersTest, ABodyThatDoesNotArriveInFullIsNoSnapshot) {
    // A valid start of each answer; the rest never comes, or the whole would be too large.
    struct Failure {
        const char* name;
        std::uint64_t announced;
    };
    // 4096 bytes are announced and 10 arrive, so the answer ends early. 9 * 1024 * 1024 is 9437184
    // bytes, announced to exceed the size limit.
    const std::vector<Failure> failures = {{"cut off", 4096}, {"over the size limit", 9 * 1024 * 1024}};
    struct Target {
        Service service;
        const char* target;
    };
    const std::vector<Target> targets = {
        {k_calcom, "/v2/bookings?status=upcoming"}, {k_notion, "/v1/search"},          {k_resend, "/emails?limit=100"},
        {k_vercel, "/v6/deployments?limit=5"},      {k_stripe, "/v1/charges?limit=3"},
    };
    for (const auto& f : failures) {
        // Belongs inside the outer loop: the end of each round replaces the balance with a broken
        // answer, and the next round needs a whole one again, so that Stripe gets as far as its
        // charges.
        service.script("/v1/balance", 200, R"({"available":[{"amount":700,"currency":"usd"}]})");
        for (const auto& t : targets) {
            SCOPED_TRACE(std::string(t.service.name) + ", " + f.name);
            shell.clear_events();
            use(t.service);
            // The fields are status, body, extra headers and announced length. The status is 200,
            // so the missing rest of the body is the one thing wrong with the answer.
            service.script(t.target, {200, R"({"data":[])", {}, f.announced});
            t.service.fetch(app);
            EXPECT_TRUE(raw_updates().empty());
        }
        // Stripe's balance reports it as the connection failure it is, without figures.
        SCOPED_TRACE(std::string("Stripe balance, ") + f.name);
        shell.clear_events();
        // Now the balance itself breaks off. Unlike the charges above this does give an update,
        // because a failed balance is reported to the user.
        service.script("/v1/balance", {200, R"({"available":[)", {}, f.announced});
        integrations::fetch_stripe(app);
        auto got = updates();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]["data"], Json::object());
        EXPECT_TRUE(got[0]["error"].get<std::string>().starts_with("No connection: ")) << got[0].dump();
    }
}

// The balance alone would be enough for figures, yet no update goes out: a snapshot without its
// payments would look like an account that has none.
TEST_F(FetchersTest, StripeSendsNothingWhenOnlyItsChargesFail) {
    use(k_stripe);
    service.script("/v1/balance", 200, R"({"available":[{"amount":1,"currency":"usd"}]})");
    service.script("/v1/charges?limit=3", 500, "{}");
    integrations::fetch_stripe(app);
    // Shows that the charges were really asked for, so the silence below comes from their failure
    // and not from a fetch that stopped after the balance.
    EXPECT_EQ(service.targets(), (std::vector<std::string>{"/v1/balance", "/v1/charges?limit=3"}));
    EXPECT_TRUE(raw_updates().empty());
}

// An unreachable service leaves the last snapshot as it is. Stripe differs: its balance failure is
// sent as an error text with empty data.
TEST_F(FetchersTest, AClosedPortIsSilentExceptForStripe) {
    const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port());
    // Writes through the pointer into the Endpoints object that the app's states already hold, so
    // the fetchers see the new addresses without a new registration. n8n is not in it; it gets the
    // closed address as its stored secret below.
    integrations::Endpoints where;
    where.calcom = where.notion = where.resend = where.vercel = where.stripe = closed;
    *states->get<integrations::Endpoints>() = where;
    for (const auto& s : {k_calcom, k_notion, k_resend, k_vercel})
        use(s);
    use_n8n(closed);
    for (auto fetch : {integrations::fetch_calcom, integrations::fetch_notion, integrations::fetch_resend,
                       integrations::fetch_vercel, integrations::fetch_n8n})
        fetch(app);
    EXPECT_TRUE(raw_updates().empty());

    // Stripe comes last and on its own, so that the check for no updates above covers just the
    // five silent services.
    use(k_stripe);
    integrations::fetch_stripe(app);
    auto got = updates();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["id"], "integration_stripe");
    EXPECT_EQ(got[0]["data"], Json::object());
    // The conversion throws if the error is null or another type, so a missing text fails the test
    // here.
    const std::string error = got[0]["error"];
    // The prefix is 15 characters long. A size above 15 means that a reason follows it; the
    // reason's wording depends on the system and is not compared.
    EXPECT_TRUE(error.starts_with("No connection: ") && error.size() > 15) << error;
    EXPECT_TRUE(got[0]["event"].is_null());
}

// A service that was not set up is left alone: no request without credentials, and no error update
// either.
TEST_F(FetchersTest, AMissingSecretSendsNoRequestAndNoUpdate) {
    for (auto fetch : {integrations::fetch_calcom, integrations::fetch_notion, integrations::fetch_resend,
                       integrations::fetch_vercel, integrations::fetch_stripe, integrations::fetch_n8n})
        fetch(app);
    // With the key stored but no address there is nowhere to send it, so the fetch ends as quietly
    // as with neither.
    set_secret("n8n-api-key", "only the key");  // n8n needs its address too
    integrations::fetch_n8n(app);
    EXPECT_TRUE(service.requests().empty());
    EXPECT_TRUE(raw_updates().empty());
}

// Follows one remembered id through a series of fetches. An event appears when the newest finished
// deployment has another id than the remembered one, except for the first one seen.
TEST_F(FetchersTest, VercelAnnouncesOnlyANewNewestFinishedDeployment) {
    use(k_vercel);
    // Runs one fetch and returns its event as text. "null" means that an update came without an
    // event; a missing or doubled update gives its own text, so the two cannot be mixed up.
    const auto answer = [&](const std::string& deployments) {
        shell.clear_events();
        service.script("/v6/deployments?limit=5", 200, R"({"deployments":[)" + deployments + "]}");
        integrations::fetch_vercel(app);
        auto got = updates();
        return got.size() == 1 ? got[0]["event"].dump() : std::string("no single update");
    };
    const std::string ready = R"({"uid":"d1","name":"web","state":"READY"})";
    EXPECT_EQ(answer(ready), "null");  // the first seen after start-up
    EXPECT_EQ(answer(ready), "null");
    // d2 is skipped while it builds and d1 stays the remembered one. That is why d2 can still be
    // announced in the next step, once it has finished.
    EXPECT_EQ(answer(R"({"uid":"d2","name":"web","state":"BUILDING"},)" + ready), "null");  // still building
    // CANCELED counts as finished but not as a success, the same as ERROR below.
    EXPECT_EQ(answer(R"({"uid":"d2","name":"api","state":"CANCELED"},)" + ready),
              R"({"success":false,"label":"api","detail":null})");
    EXPECT_EQ(answer(R"({"uid":"d3","name":"api","state":"ERROR"})"),
              R"({"success":false,"label":"api","detail":null})");
    EXPECT_EQ(answer(R"({"uid":"d4","name":"site","state":"READY"})"),
              R"({"success":true,"label":"site","detail":null})");
    EXPECT_EQ(answer(""), "null");  // an empty list keeps the key
    EXPECT_EQ(answer(R"({"uid":"d4","name":"site","state":"READY"})"), "null");
}

// The label is taken from the description or the payer's name, and from the amount when both are
// missing. An event also needs an id that differs from the remembered one.
TEST_F(FetchersTest, StripeAnnouncesANewNewestPayment) {
    use(k_stripe);
    service.script("/v1/balance", 200, "{}");
    // Same pattern as the Vercel test: one charge in, the event of the single update out. The
    // balance scripted above stays in force for each call.
    const auto answer = [&](const std::string& charge) {
        shell.clear_events();
        service.script("/v1/charges?limit=3", 200, R"({"data":[)" + charge + "]}");
        integrations::fetch_stripe(app);
        auto got = updates();
        return got.size() == 1 ? got[0]["event"].dump() : std::string("no single update");
    };
    EXPECT_EQ(answer(R"({"id":"ch_1","amount":500,"currency":"eur","description":"First"})"), "null");
    EXPECT_EQ(answer(R"({"id":"ch_2","amount":500,"currency":"eur","billing_details":{"name":"Ann"}})"),
              R"({"success":true,"label":"Ann","detail":null})");
    // No description and no name, so the amount becomes the label: 1999 in the smallest unit is
    // written as 19.99.
    EXPECT_EQ(answer(R"({"id":"ch_3","amount":1999,"currency":"eur"})"),
              R"({"success":true,"label":"19.99","detail":null})");
    // An empty description is still a description: the label stays empty and does not fall back to
    // 0.07.
    EXPECT_EQ(answer(R"({"id":"ch_4","amount":7,"currency":"eur","description":""})"),
              R"({"success":true,"label":"","detail":null})");
    EXPECT_EQ(answer(R"({"id":"","amount":7,"currency":"eur"})"), "null");  // no key: nothing stored
    // ch_1 was seen at the start and is announced all the same. Just the last id is compared, not
    // a history of them.
    EXPECT_EQ(answer(R"({"id":"ch_1","amount":5,"currency":"eur"})"),
              R"({"success":true,"label":"0.05","detail":null})");
}

// Stripe counts in the currency's smallest unit, which has 2, 0 or 3 decimals by currency.
TEST_F(FetchersTest, StripeWritesAPaymentWithItsCurrencysOwnDecimals) {
    use(k_stripe);
    service.script("/v1/balance", 200, "{}");
    struct Case {
        std::string_view currency;
        std::int64_t amount;
        std::string_view label;
    };
    // The expected labels need exact integer work. -5 eur must give "-0.05", although -5 / 100 is
    // 0 in whole numbers and loses the sign. 5 bhd needs its zeros: "0.005". 9007199254740993 is
    // 2^53 + 1, which a double cannot hold, so a detour through floating point would change the
    // last digit. Upper-case "JPY" is treated like "jpy", and the unknown codes "xyz" and "e" get
    // two decimals.
    const Case cases[] = {
        {"eur", 1999, "19.99"},
        {"usd", 5, "0.05"},
        {"jpy", 1000, "1000"},
        {"JPY", 7, "7"},
        {"krw", 15000, "15000"},
        {"clp", 990, "990"},
        {"vnd", 20000, "20000"},
        {"kwd", 1999, "1.999"},
        {"bhd", 5, "0.005"},
        {"omr", 1000, "1.000"},
        {"tnd", 123456, "123.456"},
        {"eur", -1999, "-19.99"},
        {"jpy", -5, "-5"},
        {"eur", -5, "-0.05"},
        {"xyz", 1999, "19.99"},
        {"e", 1999, "19.99"},
        {"eur", 9007199254740993, "90071992547409.93"},
    };
    // Shared by the calls of the lambda below, which counts it up before use: the warm-up payment
    // is ch_1 and the first table case ch_2. With a repeated id there would be no event and so no
    // label to compare.
    int n = 0;
    const auto newest_label = [&](std::string_view currency, std::int64_t amount) {
        // Each payment is a new newest one: its own id.
        Json charge = {{"id", "ch_" + std::to_string(++n)}, {"amount", amount}, {"currency", currency}};
        shell.clear_events();
        service.script("/v1/charges?limit=3", 200, R"({"data":[)" + charge.dump() + "]}");
        integrations::fetch_stripe(app);
        auto got = updates();
        if (got.size() != 1)
            return std::string("no single update");
        // Returns "no event" or "no label" instead of failing, so that the comparison in the loop
        // prints what went wrong next to the case's trace.
        return got[0]["event"].is_object() ? got[0]["event"].value("label", "no label") : "no event";
    };
    (void)newest_label("eur", 1);  // the first seen after start-up is no notification
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.amount) + " " + std::string(c.currency));
        EXPECT_EQ(newest_label(c.currency, c.amount), c.label);
    }
}

// n8n sends an update just for a newly finished execution, so here an empty list of updates is the
// normal result, not a sign of failure.
TEST_F(FetchersTest, N8nAnnouncesFinishedExecutionsWithTheirDetail) {
    use_n8n(service.base());
    const std::string list = "/api/v1/executions?limit=1&includeData=false";
    // Puts one execution at the head of the list and returns the updates of that one fetch.
    // Details have to be scripted before the call, because the same fetch asks for them.
    const auto newest = [&](const std::string& execution) {
        service.script(list, 200, R"({"data":[)" + execution + "]}");
        shell.clear_events();
        integrations::fetch_n8n(app);
        return raw_updates();
    };
    EXPECT_TRUE(newest(R"({"id":"1","status":"success"})").empty());  // the first seen
    EXPECT_TRUE(newest(R"({"id":"1","status":"success"})").empty());
    // Execution 2 must not be remembered while it runs. It is announced further down once its
    // status is "success", which could not happen if its id had been stored here.
    EXPECT_TRUE(newest(R"({"id":"2","status":"running"})").empty());  // not finished: not stored either
    EXPECT_TRUE(newest(R"({"id":"2","status":7})").empty());
    EXPECT_TRUE(newest(R"({"id":{"x":1},"status":"success"})").empty());

    // The preview cuts a text at 50 characters: "ééé" and 60 x make 63, so 3 + 47 remain. Counted
    // in bytes the three é would take up six, and fewer x would be left.
    const std::string long_text(60, 'x');
    service.script(
        "/api/v1/executions/2?includeData=true", 200,
        R"({"workflowData":{"name":"Nightly\nsync"},"data":{"resultData":{"lastNodeExecuted":"Send","runData":{"Send":[)"
        R"({"data":{"main":[[{"json":{"id":1,"text":"ééé)" +
            long_text + R"(","tags":[1,2],"meta":{"a":1},"extra":true}},{"json":{}}]]}}]}}}})");
    // The detail names the last node and its number of items, 2, then previews the first item: its
    // first four members, so "extra" is left out. The line break in the workflow's name is kept in
    // the update.
    EXPECT_EQ(newest(R"({"id":"2","status":"success"})"),
              std::vector<std::string>{
                  R"({"id":"integration_n8n","data":{"workflow":"Nightly\nsync","status":"success"},"error":null,)"
                  R"("event":{"success":true,"label":"Nightly\nsync","detail":"→ Send · 2 items\nid: 1\ntext: ééé)" +
                  std::string(47, 'x') + R"(\ntags: [2]\nmeta: {…}"}})"});
    // The name from outside stays on one line of the log.
    EXPECT_EQ(log_lines(home).back(), "n8n execution 2 success · Nightly sync");

    struct Case {
        const char* name;
        const char* detail_body;  // at /rest/executions/<id> (the last of the four addresses)
        const char* status;
        const char* want_event;
    };
    // The name comes from `workflowData`, then from the top-level `name`, then "Workflow"; an
    // empty name is kept as it is. For a failure the run's own error comes first, otherwise the
    // first node with an error in document order, so B and not C. An error without a message gives
    // an empty detail, while a body without usable data gives null.
    const std::vector<Case> cases = {
        {"one item, no preview for an empty json",
         R"({"name":"Own name","data":{"resultData":{"lastNodeExecuted":"N","runData":{"N":[{"data":{"main":[[{"json":{}}]]}}]}}}})",
         "success", R"({"success":true,"label":"Own name","detail":"→ N · 1 item"})"},
        {"no items",
         R"({"workflowData":{"name":""},"data":{"resultData":{"lastNodeExecuted":"N","runData":{"N":[{"data":{"main":[[]]}}]}}}})",
         "success", R"({"success":true,"label":"","detail":"→ N · 0 items"})"},
        {"a run path that does not hold", R"({"data":{"resultData":{"lastNodeExecuted":"N","runData":{"N":[]}}}})",
         "success", R"({"success":true,"label":"Workflow","detail":null})"},
        {"an error naming its node", R"({"data":{"resultData":{"error":{"message":"Boom","node":{"name":"HTTP"}}}}})",
         "error", R"({"success":false,"label":"Workflow","detail":"HTTP\nBoom"})"},
        {"an error without a node name", R"({"data":{"resultData":{"error":{"message":"Boom","node":{"name":""}}}}})",
         "crashed", R"({"success":false,"label":"Workflow","detail":"Boom"})"},
        {"an error without a message", R"({"data":{"resultData":{"error":{}}}})", "failed",
         R"({"success":false,"label":"Workflow","detail":""})"},
        {"the first node whose run holds an error",
         R"({"data":{"resultData":{"runData":{"A":[{"ok":1}],"B":[{"error":{"message":"bad"}}],"C":[{"error":{"message":"later"}}]}}}})",
         "canceled", R"({"success":false,"label":"Workflow","detail":"B\nbad"})"},
        {"a body that is no object", R"([1,2])", "error", R"({"success":false,"label":"Workflow","detail":null})"},
    };
    // Starts above the ids used earlier and goes up by one per case, 11 for the first. A repeated
    // id would not be announced, and the case would get no update.
    int id = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sid = std::to_string(++id);
        // Only the fourth address is scripted, so the fetcher has to go on past the three before
        // it to find the details.
        service.script("/rest/executions/" + sid, 200, c.detail_body);
        auto got = newest(R"({"id":)" + sid + R"(,"status":")" + c.status + R"("})");
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(Json::parse(got[0])["event"].dump(), c.want_event);
    }
}

// The list is asked at /api/v1 first and at /rest when that is refused. Execution 5 is the first
// one seen, so even the successful fetch sends no update.
TEST_F(FetchersTest, N8nFallsBackToTheSecondListAndLogsTheRefusal) {
    use_n8n(service.base() + "/");
    service.script("/api/v1/executions?limit=1&includeData=false", 401, "<html>Unauthorized</html>");
    service.script("/rest/executions?limit=1&includeData=false", 200, R"([{"id":"5","status":"success"}])");
    integrations::fetch_n8n(app);
    EXPECT_EQ(service.targets(), (std::vector<std::string>{"/api/v1/executions?limit=1&includeData=false",
                                                           "/rest/executions?limit=1&includeData=false"}));
    EXPECT_EQ(log_lines(home).back(), "n8n list HTTP 401");
    // Neither list usable: nothing at all, never an error update.
    service.script("/rest/executions?limit=1&includeData=false", 500, "{}");
    // /api/v1 still answers 401 from before and /rest now answers 500. The last log line names the
    // status of the second list, the one asked last.
    integrations::fetch_n8n(app);
    EXPECT_EQ(log_lines(home).back(), "n8n list HTTP 500");
    EXPECT_TRUE(raw_updates().empty());
}

TEST_F(FetchersTest, N8nSendsItsKeyOnlyToTheUsersAddress) {
    ServiceStandIn elsewhere;
    // A usable list on purpose: if the redirect were followed, the fetch would look successful,
    // and the recorded request would be what gives it away.
    elsewhere.script("/x", 200, R"([{"id":"1","status":"success"}])");
    use_n8n(service.base());
    service.script("/api/v1/executions?limit=1&includeData=false", {302, "", {"Location: " + elsewhere.base() + "/x"}});
    integrations::fetch_n8n(app);
    EXPECT_TRUE(elsewhere.requests().empty());
    // The 302 counts as a failed list like any other refusal, so the second list address is tried,
    // again on the server the user entered.
    EXPECT_EQ(service.targets().size(), 2u);  // both list addresses, on the user's server only
}

TEST_F(FetchersTest, ItemPreviewTable) {
    // 50 characters but 100 bytes in UTF-8. A cut at 50 bytes would leave 25 of them, so the
    // expected text shows that characters are counted.
    std::string alphas;  // 50 two-byte characters
    for (int i = 0; i < 50; ++i)
        alphas += "α";
    struct Case {
        const char* name;
        std::optional<std::string> item;  // none: no item
        std::optional<std::string> want;
    };
    // "No item" and "an item without members" stay apart: the first gives no preview, the second
    // an empty one. Of five members the fifth, "late", is left out, and the order is that of the
    // document, not the alphabet.
    const std::vector<Case> cases = {
        {"none", std::nullopt, std::nullopt},
        {"no members", "{}", ""},
        {"first four members in document order", R"({"z":null,"a":false,"n":1.5,"s":"t","late":1})",
         "z: null\na: false\nn: 1.5\ns: t"},
        {"arrays and objects", R"({"list":[],"obj":{"k":1}})", "list: [0]\nobj: {…}"},
        {"text cut at 50 characters, never inside one", R"({"t":")" + alphas + R"(ββ"})", "t: " + alphas},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Json> item;
        if (c.item)
            item = Json::parse(*c.item);
        // The item is passed by pointer so that null can stand for "no item"; `item` lives until
        // the call returns.
        EXPECT_EQ(integrations::n8n_item_preview(item ? &*item : nullptr), c.want);
    }
}

TEST_F(FetchersTest, RefreshRunsOneFetchWhatever) {
    use(k_vercel);
    service.script("/v6/deployments?limit=5", 200, R"({"deployments":[]})");
    // The flag is global to the process, so it is set just around the one call and put back at
    // once. Left on, it would reach into the tests that run after this one.
    pimu::PAUSED = true;  // a refresh ignores the pause and the active list
    integrations::refresh_integration(app, "integration_vercel");
    pimu::PAUSED = false;
    EXPECT_EQ(updates().size(), 1u);
    // Ids for which a refresh has nothing to fetch here, the empty one included. They are ignored:
    // the counts below stay at the one request and one update from Vercel.
    for (auto id : {"activity", "integration_github", "integration_spotify", ""})
        integrations::refresh_integration(app, id);
    EXPECT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(updates().size(), 1u);
}

TEST_F(FetchersTest, OpenN8nOpensOnlyAWebAddress) {
    StandIns stand_ins(home.path());
    stand_ins.add("xdg-open");
    EnvScope env;
    env.set("PATH", stand_ins.bin().string());
    integrations::open_n8n(app);  // no address stored: nothing
    // Another scheme, a local file, no scheme at all, and "http:/x", which lacks the second slash.
    // Each one overwrites the address stored before it.
    for (auto refused : {"ftp://n8n.test", "file:///etc/passwd", "n8n.test", "http:/x"}) {
        set_secret("n8n-url", refused);
        integrations::open_n8n(app);
    }
    // The valid address comes last. Had a refused one been opened before it, that call would be
    // recorded too and the comparison with a single call would fail.
    set_secret("n8n-url", "https://n8n.test/home");
    integrations::open_n8n(app);
    // The one address that was opened is the web address, the last one asked for.
    EXPECT_EQ(stand_ins.wait_calls(1), (std::vector<std::vector<std::string>>{{"xdg-open", "https://n8n.test/home"}}));
}
