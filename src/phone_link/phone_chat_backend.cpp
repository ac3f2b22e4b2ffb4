/*
 * Runs a phone's chat turns through the desktop's own providers. A model reference is parsed into
 * a provider and a model, the provider's row in a fixed table decides which code runs the turn,
 * and the result is either the answer or an error text reduced to an ErrorKind. One Backend,
 * shared by the three functions handed out at the end, keeps the single conversation that every
 * turn continues until it is reset. Settings are asked for anew on each call, so a change counts
 * from the next turn or listing on.
 */
#include "phone_link/phone_chat_backend.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "chat/chat.hpp"
#include "chat/openai_compat.hpp"
#include "core/log.hpp"

namespace pimu::phone_link::chat_backend {

namespace {

// The kind picks both the code that runs a turn and the reading of a failure that has no status
// number.
struct ProviderRow {
    std::string_view id, name;
    pimu::chat::ProviderKind kind;
};
constexpr std::array<ProviderRow, 7> k_providers{{
    {"anthropic", "Anthropic", pimu::chat::ProviderKind::Anthropic},
    {"openai", "OpenAI", pimu::chat::ProviderKind::Cloud},
    {"google", "Google", pimu::chat::ProviderKind::Cloud},
    {"openrouter", "OpenRouter", pimu::chat::ProviderKind::Cloud},
    {"ollama", "Ollama", pimu::chat::ProviderKind::Local},
    {"lmstudio", "LM Studio", pimu::chat::ProviderKind::Local},
    {"custom", "Custom server", pimu::chat::ProviderKind::Local},
}};
// Null for an unknown id. The callers that start from a parsed reference use the row unchecked, so
// every provider parse_model_ref accepts needs a row in the table.
const ProviderRow* provider_row(std::string_view id) {
    auto it = std::find_if(k_providers.begin(), k_providers.end(), [&](const ProviderRow& r) { return r.id == id; });
    return it == k_providers.end() ? nullptr : &*it;
}

// The secret a provider's turn needs; none for the local servers.
std::optional<std::string> key_name(const ProviderRow& row) {
    if (row.kind == pimu::chat::ProviderKind::Anthropic)
        return "anthropic-api-key";
    // A local server is expected to have no entry in the cloud table, which is how it ends up
    // without a key.
    if (const auto* cloud = openai_compat::cloud_provider(row.id))
        return cloud->secret_name;
    return std::nullopt;
}

// The saved references that parse, each once, in saved order, the first 50.
std::vector<Model> allowed_models(const settings::Settings& s) {
    std::vector<Model> out;
    // The label is used unchecked, which relies on valid_models returning only references that
    // parse.
    for (const auto& reference : valid_models(s.phoneChatModels))
        out.push_back(*model_label(reference));
    return out;
}

class Backend {
public:
    Backend(WeakApp app, Sources sources) : m_app(std::move(app)), m_sources(std::move(sources)) {}

    std::expected<std::string, ErrorKind> send(const std::string& reference, const std::string& question,
                                               const std::function<void(std::string)>& progress,
                                               const std::atomic<bool>& cancelled) {
        auto ref = parse_model_ref(reference);
        // Held until the turn is over, since the request refers to the application itself. A
        // failed lock means the application is going away.
        auto app = m_app.lock();
        if (!ref || !app)
            return std::unexpected(ErrorKind::Internal);
        const ProviderRow& row = *provider_row(ref->provider);
        // Checked before the request is built, so a missing key is reported as such and not as a
        // provider's refusal. The value itself is not kept.
        if (auto name = key_name(row); name && !m_sources.secret(*name))
            return std::unexpected(ErrorKind::NoKey);

        pimu::chat::TurnRequest request{*app,
                                        m_chat,
                                        ref->provider,
                                        question,
                                        std::nullopt,
                                        ref->model,
                                        pimu::chat::chat_settings(m_sources.settings())};
        // Cancelled (the phone cancels or goes away, or the link stops), the turn ends at its next
        // wait on the network, whichever provider runs it, and nothing is saved.
        request.cancelled = &cancelled;
        request.offer_tools = false;
        pimu::chat::TurnResult result;
        if (row.kind == pimu::chat::ProviderKind::Local) {
            // Only this branch passes `progress` on; the other providers' answers arrive whole, as
            // the return value.
            local_chat::LocalChat local({}, m_sources.local_timing);
            result = local.run(request, {[&](const std::string& visible) { progress(visible); }, &cancelled});
        } else if (auto providers = app->state<pimu::chat::Providers>(); providers && providers->get(row.kind).run) {
            result = providers->get(row.kind).run(request);
        } else {
            // Reached when the providers are not there or have no function for this kind. The text
            // holds no number and the provider is not local, so classify_failure makes it
            // Provider.
            result = std::unexpected(ref->provider + " is not built yet");
        }
        if (result)
            return std::move(*result);
        ErrorKind kind = classify_failure(ref->provider, result.error());
        // A cancelled turn still returns a kind, but it is no failure worth a log line.
        if (!cancelled.load())
            append_log(fmt::format("phone link: chat via {} failed ({})", ref->provider, kind_name(kind)));
        return std::unexpected(kind);
    }

    Status models() {
        // One copy serves both values, so the list and the switch come from the same moment.
        auto s = m_sources.settings();
        return {allowed_models(s), s.phoneChat};
    }
    void reset() { m_chat->reset(); }

private:
    WeakApp m_app;
    Sources m_sources;
    // The phones' conversation, shared by every phone; it has its own lock.
    std::shared_ptr<pimu::chat::Chat> m_chat = std::make_shared<pimu::chat::Chat>();
};

}  // namespace

// The label joins the two with a middle dot, written as its UTF-8 bytes: provider "openai" and
// model "m" give "OpenAI · m". The reference is kept unchanged beside it.
std::optional<Model> model_label(std::string_view reference) {
    auto ref = parse_model_ref(reference);
    if (!ref)
        return std::nullopt;
    return Model{std::string(reference), ref->provider,
                 std::string(provider_row(ref->provider)->name) + " \xc2\xb7 " + ref->model};
}

// Looks at whole runs of digits, so "4010" is not taken for 401. The order of the tests matters: a
// refusal (401 or 403) wins over everything, then the "Network error" prefix, then any other 4xx
// or 5xx number.
ErrorKind classify_failure(std::string_view provider, std::string_view error) {
    std::vector<std::string_view> numbers;
    for (std::size_t i = 0; i < error.size();) {
        // The cast is needed because std::isdigit is undefined for negative values, which bytes of
        // non-ASCII text can be.
        if (!std::isdigit(static_cast<unsigned char>(error[i]))) {
            ++i;
            continue;
        }
        std::size_t from = i;
        while (i < error.size() && std::isdigit(static_cast<unsigned char>(error[i])))
            ++i;
        numbers.push_back(error.substr(from, i - from));
    }
    if (std::any_of(numbers.begin(), numbers.end(), [](std::string_view n) { return n == "401" || n == "403"; }))
        return ErrorKind::Auth;
    // Tested before the general status numbers, since such a text may name a port: with ":443" in
    // it, the next test would answer Provider.
    if (error.starts_with("Network error"))
        return ErrorKind::Unreachable;
    if (std::any_of(numbers.begin(), numbers.end(),
                    [](std::string_view n) { return n.size() == 3 && (n[0] == '4' || n[0] == '5'); }))
        return ErrorKind::Provider;
    // No number to go by: a local server is then taken to be not running, while a cloud or unknown
    // provider is blamed itself.
    const ProviderRow* row = provider_row(provider);
    return row && row->kind == pimu::chat::ProviderKind::Local ? ErrorKind::Unreachable : ErrorKind::Provider;
}

// There is no default label, so compilers that check switches can point out a kind added later.
std::string_view kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::NoKey:
            return "NoKey";
        case ErrorKind::Unreachable:
            return "Unreachable";
        case ErrorKind::Auth:
            return "Auth";
        case ErrorKind::Provider:
            return "Provider";
        case ErrorKind::Internal:
            break;
    }
    return "Internal";
}

// Each function holds the same Backend, which therefore lives as long as the last of them and
// gives them one conversation.
std::shared_ptr<ChatBackend> phone_chat_backend(const WeakApp& app, Sources sources) {
    auto backend = std::make_shared<Backend>(app, std::move(sources));
    auto out = std::make_shared<ChatBackend>();
    out->models = [backend] { return backend->models(); };
    out->send = [backend](const std::string& model, const std::string& question,
                          const std::function<void(std::string)>& progress, const std::atomic<bool>& cancelled) {
        return backend->send(model, question, progress, cancelled);
    };
    out->reset = [backend] { backend->reset(); };
    return out;
}

}  // namespace pimu::phone_link::chat_backend
