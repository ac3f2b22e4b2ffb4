#include "phone_link/discovery.hpp"

#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>

#include <algorithm>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "core/text.hpp"

namespace pimu::phone_link::discovery {

namespace {

constexpr std::string_view local_suffix = ".local.";
constexpr int max_renames = 20;

struct HostAddress {
    int interface = 0;
    AvahiProtocol protocol = AVAHI_PROTO_INET;
    std::string text;
};

// The addresses the host record carries: those of every interface that is up and can multicast,
// which is where the daemon announces.
std::vector<HostAddress> interface_addresses() {
    std::vector<HostAddress> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || !(a->ifa_flags & IFF_UP) || !(a->ifa_flags & IFF_MULTICAST))
            continue;
        char text[INET6_ADDRSTRLEN] = {};
        int family = a->ifa_addr->sa_family;
        const void* raw = nullptr;
        if (family == AF_INET)
            raw = &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
        else if (family == AF_INET6)
            raw = &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
        if (!raw || !::inet_ntop(family, raw, text, sizeof text))
            continue;
        out.push_back({static_cast<int>(::if_nametoindex(a->ifa_name)),
                       family == AF_INET ? AVAHI_PROTO_INET : AVAHI_PROTO_INET6, text});
    }
    ::freeifaddrs(list);
    return out;
}

bool same_host(std::string_view a, std::string_view b) {
    return text::equals_ascii_ignore_case(a, b);
}

void name_thread(AvahiTimeout*, void*) {
    ::pthread_setname_np(::pthread_self(), "mDNS_daemon");
}

}  // namespace

std::expected<Description, std::string> describe(const Announcement& a) {
    Description d;
    d.name = a.instance;
    auto type = SERVICE_TYPE.substr(0, SERVICE_TYPE.size() - local_suffix.size());
    d.type = std::string(type);
    d.domain = "local";
    std::string host = a.host;
    if (host.ends_with(".local.local."))
        host.resize(host.size() - 6);
    if (host.ends_with('.'))
        host.pop_back();
    d.host = std::move(host);
    d.port = a.port;
    std::vector<std::string> keys;
    for (const auto& [key, value] : a.txt) {
        bool ascii = std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x20 && c < 0x7F && c != '='; });
        if (key.empty() || !ascii)
            return std::unexpected(fmt::format("TXT key is not valid: {}", key));
        std::string entry = key + "=" + value;
        if (entry.size() > max_txt_entry_bytes)
            return std::unexpected(fmt::format("TXT entry is longer than {} bytes: {}", max_txt_entry_bytes, key));
        if (std::find(keys.begin(), keys.end(), key) != keys.end())
            continue;
        keys.push_back(key);
        d.txt.push_back(std::move(entry));
    }
    return d;
}

// Everything below runs either under the poll's lock or on the poll's own thread (callbacks),
// which holds that lock while it calls them.
class Discovery::Responder {
public:
    Responder(Description description, std::function<void(const std::string&)> lost)
        : m_description(std::move(description)), m_lost(std::move(lost)) {}
    ~Responder() { shutdown(); }
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    std::expected<void, std::string> start() {
        m_poll = avahi_threaded_poll_new();
        if (!m_poll)
            return std::unexpected("the mDNS client cannot start");
        const AvahiPoll* api = avahi_threaded_poll_get(m_poll);
        timeval now{};
        api->timeout_new(api, avahi_elapse_time(&now, 0, 0), name_thread, nullptr);
        int error = 0;
        m_client = avahi_client_new(api, AvahiClientFlags(0), on_client, this, &error);
        if (!m_client)
            return std::unexpected(avahi_strerror(error));
        if (avahi_threaded_poll_start(m_poll) < 0)
            return std::unexpected("the mDNS client's thread cannot start");
        avahi_threaded_poll_lock(m_poll);
        m_started = true;
        std::expected<void, std::string> registered;
        // Otherwise the daemon is still choosing its own name: the client's callback registers
        // once it runs.
        if (avahi_client_get_state(m_client) == AVAHI_CLIENT_S_RUNNING)
            registered = register_service();
        avahi_threaded_poll_unlock(m_poll);
        return registered;
    }

    // Takes the service back; the daemon sends the goodbyes.
    void unregister() {
        if (!m_poll)
            return;
        avahi_threaded_poll_lock(m_poll);
        m_started = false;
        if (m_group) {
            avahi_entry_group_reset(m_group);
            avahi_entry_group_free(m_group);
            m_group = nullptr;
        }
        avahi_threaded_poll_unlock(m_poll);
    }

    void shutdown() {
        if (!m_poll)
            return;
        avahi_threaded_poll_stop(m_poll);
        if (m_client)
            avahi_client_free(m_client);  // frees the group with it
        avahi_threaded_poll_free(m_poll);
        m_client = nullptr;
        m_group = nullptr;
        m_poll = nullptr;
    }

    std::string name() {
        avahi_threaded_poll_lock(m_poll);
        std::string out = m_description.name;
        avahi_threaded_poll_unlock(m_poll);
        return out;
    }

private:
    std::expected<void, std::string> register_service() {
        if (!m_group)
            m_group = avahi_entry_group_new(m_client, on_group, this);
        if (!m_group)
            return std::unexpected(avahi_strerror(avahi_client_errno(m_client)));
        const auto& d = m_description;
        // Each entry goes in front of the list, and the list reaches the wire from its last entry:
        // added in order, the entries keep their order.
        AvahiStringList* txt = nullptr;
        for (const auto& entry : d.txt)
            txt = avahi_string_list_add(txt, entry.c_str());
        // The daemon's own name needs no record of ours, and it follows the addresses itself.
        const char* own = avahi_client_get_host_name_fqdn(m_client);
        bool own_host = own && same_host(own, d.host);
        int r = 0;
        for (int renamed = 0;; ++renamed) {
            r = avahi_entry_group_add_service_strlst(m_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                     d.name.c_str(), d.type.c_str(), d.domain.c_str(),
                                                     own_host ? nullptr : d.host.c_str(), d.port, txt);
            // Another program on this computer holds the name: the daemon refuses it at once.
            if (r != AVAHI_ERR_COLLISION || renamed == max_renames)
                break;
            rename();
        }
        avahi_string_list_free(txt);
        if (r < 0)
            return fail(r);
        if (!own_host) {
            // The daemon already publishes the reverse entry of each address and refuses a second.
            for (const auto& a : interface_addresses()) {
                AvahiAddress address{};
                if (!avahi_address_parse(a.text.c_str(), a.protocol, &address))
                    continue;
                r = avahi_entry_group_add_address(m_group, a.interface, a.protocol, AVAHI_PUBLISH_NO_REVERSE,
                                                  d.host.c_str(), &address);
                if (r < 0)
                    return fail(r);
            }
        }
        if ((r = avahi_entry_group_commit(m_group)) < 0)
            return fail(r);
        return {};
    }

    std::unexpected<std::string> fail(int code) {
        avahi_entry_group_reset(m_group);
        return std::unexpected(std::string(avahi_strerror(code)));
    }

    // "Desk" becomes "Desk #2", "Desk #2" becomes "Desk #3".
    void rename() {
        char* other = avahi_alternative_service_name(m_description.name.c_str());
        m_description.name = other;
        avahi_free(other);
    }

    void lost(const std::string& error) {
        if (m_lost)
            m_lost(error);
    }

    static void on_client(AvahiClient* client, AvahiClientState state, void* self) {
        auto* r = static_cast<Responder*>(self);
        if (!r->m_started)
            return;  // start() registers, or the client is being taken down
        switch (state) {
            case AVAHI_CLIENT_S_RUNNING:
                if (!r->m_group || avahi_entry_group_is_empty(r->m_group))
                    if (auto done = r->register_service(); !done)
                        r->lost(done.error());
                break;
            case AVAHI_CLIENT_S_COLLISION:
            case AVAHI_CLIENT_S_REGISTERING:
                // The daemon is renaming itself; its records are announced again once it runs.
                if (r->m_group)
                    avahi_entry_group_reset(r->m_group);
                break;
            case AVAHI_CLIENT_FAILURE:
                r->lost(avahi_strerror(avahi_client_errno(client)));
                break;
            case AVAHI_CLIENT_CONNECTING:
                break;
        }
    }

    static void on_group(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self) {
        auto* r = static_cast<Responder*>(self);
        if (state == AVAHI_ENTRY_GROUP_COLLISION) {
            // Another service holds the name on this network: take the daemon's alternative.
            r->rename();
            avahi_entry_group_reset(group);
            if (auto done = r->register_service(); !done)
                r->lost(done.error());
        } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
            r->lost(avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
        }
    }

    Description m_description;
    std::function<void(const std::string&)> m_lost;
    AvahiThreadedPoll* m_poll = nullptr;
    AvahiClient* m_client = nullptr;
    AvahiEntryGroup* m_group = nullptr;
    bool m_started = false;
};

Discovery::Discovery(Options options) : m_options(std::move(options)) {}

Discovery::~Discovery() {
    withdraw({});
}

std::expected<void, std::string> Discovery::announce(const Announcement& announcement) {
    auto description = describe(announcement);
    if (!description)
        return std::unexpected(description.error());
    auto responder = std::make_shared<Responder>(std::move(*description), m_options.lost);
    if (auto started = responder->start(); !started)
        return std::unexpected(started.error());
    std::shared_ptr<Responder> old;
    {
        std::lock_guard lock(m_mutex);
        old = std::exchange(m_responder, std::move(responder));
    }
    // The one replaced goes with its goodbyes, without making the caller wait for them.
    if (old)
        std::thread([old]() mutable { old.reset(); }).detach();
    return {};
}

void Discovery::withdraw(const std::string&) {
    std::shared_ptr<Responder> responder;
    {
        std::lock_guard lock(m_mutex);
        responder = std::move(m_responder);
    }
    if (!responder)
        return;
    // The daemon answers over the bus; one that hangs must not hold the caller for long, so the
    // work runs on a thread of its own that ends whenever the daemon lets it.
    auto unregistered = std::make_shared<std::promise<void>>();
    auto stopped = std::make_shared<std::promise<void>>();
    auto first = unregistered->get_future();
    auto second = stopped->get_future();
    std::thread([responder = std::move(responder), unregistered, stopped]() mutable {
        responder->unregister();
        unregistered->set_value();
        responder.reset();
        stopped->set_value();
    }).detach();
    (void)first.wait_for(m_options.confirm_limit);
    (void)second.wait_for(m_options.confirm_limit);
}

std::optional<std::string> Discovery::registered_name() {
    std::lock_guard lock(m_mutex);
    if (!m_responder)
        return std::nullopt;
    return m_responder->name();
}

Announcer Discovery::announcer(std::shared_ptr<Discovery> discovery) {
    return {
        [discovery](const Announcement& a) { return discovery->announce(a); },
        [discovery](const std::string& instance) { discovery->withdraw(instance); },
    };
}

}  // namespace pimu::phone_link::discovery
