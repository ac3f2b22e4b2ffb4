/*
 * Turns English messages into the text shown in the language in effect. A message is looked up by
 * its English wording in a catalog merged from JSON documents, stands for itself on a miss, then
 * has product words renamed and placeholders filled, in that order. The language comes from the
 * stored request if that is a supported code, else from a list of system candidates, else it is
 * English. Request, candidates and result sit in one process-wide record: both setters recompute
 * the result under its exclusive lock, and readers copy it out under a shared one.
 */
#include "core/i18n.hpp"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/text.hpp"

namespace pimu::i18n {

namespace embedded {
extern const std::string_view main_document;
extern const std::string_view second_document;
}  // namespace embedded

using json::Json;

// The transparent std::less<> lets lookup and contains search with a string_view without building
// a std::string. from_documents stores nothing but JSON objects here, and lookup relies on that
// when it searches inside an entry.
struct Catalog::Impl {
    std::map<std::string, Json, std::less<>> entries;
};

Catalog::Catalog() : m_impl(std::make_unique<Impl>()) {}
Catalog::~Catalog() = default;
// A move hands over m_impl and leaves the source holding null, so a moved-from catalog may only be
// assigned to or destroyed; the accessors dereference the pointer unchecked.
Catalog::Catalog(Catalog&&) noexcept = default;
Catalog& Catalog::operator=(Catalog&&) noexcept = default;

Catalog Catalog::from_documents(std::span<const std::string_view> documents) {
    Catalog catalog;
    for (std::string_view text : documents) {
        auto document = json::parse(text);
        if (!document || !document->is_object())
            continue;
        auto strings = document->find("strings");
        if (strings == document->end() || !strings->is_object())
            continue;
        for (auto& [key, entry] : strings->items()) {
            // The entry can be moved out because the parsed document is local to this pass of the
            // loop and is dropped afterwards.
            if (entry.is_object())
                catalog.m_impl->entries.insert_or_assign(key, std::move(entry));
        }
    }
    return catalog;
}

std::size_t Catalog::size() const {
    return m_impl->entries.size();
}

bool Catalog::contains(std::string_view key) const {
    return m_impl->entries.contains(key);
}

std::optional<std::string> Catalog::lookup(std::string_view key, std::string_view language) const {
    auto entry = m_impl->entries.find(key);
    if (entry == m_impl->entries.end())
        return std::nullopt;
    auto member = entry->second.find(language);
    if (member == entry->second.end())
        return std::nullopt;
    const Json* value = &*member;
    if (value->is_object()) {
        // No count reaches the back end's messages, so a plural entry shows its general form.
        if (value->empty())
            return std::nullopt;
        auto other = value->find("other");
        // With the forms one = "file" and other = "files" this picks "files". front() is valid
        // because an empty object has already returned.
        value = other != value->end() ? &*other : &value->front();
    }
    if (!value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

std::array<std::string_view, 2> embedded_documents() {
    // The order settles conflicts: from_documents lets the second document win for a key that both
    // hold.
    return {embedded::main_document, embedded::second_document};
}

const Catalog& load_string_catalog() {
    // A function-local static is initialised once even when several threads arrive together; the
    // late ones wait until the catalog is complete.
    static const Catalog catalog = [] {
        auto documents = embedded_documents();
        return Catalog::from_documents(documents);
    }();
    return catalog;
}

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // An empty search text matches at every position, so the loop below would never end.
    if (from.empty())
        return;
    // The search resumes behind the inserted text, so a replacement containing the search text is
    // not replaced again: "a" to "aa" turns "aba" into "aabaa" and stops.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

bool is_code(std::string_view text) {
    return std::find(languages.begin(), languages.end(), text) != languages.end();
}

}  // namespace

std::string rename_product_words(std::string text) {
    replace_all(text, "Nimbar", "Pimu");
    replace_all(text, "nimbar", "pimu");
    replace_all(text, "Pudlet", "Pimu");
    replace_all(text, arabic_second_product_word, arabic_product_name);
    return text;
}

std::string fill_placeholders(std::string text, std::span<const Pair> pairs) {
    for (const auto& [name, value] : pairs) {
        std::string placeholder = "{";
        placeholder.append(name).append("}");
        replace_all(text, placeholder, value);
    }
    return text;
}

std::string translate_with(const Catalog& catalog, std::string_view language, std::string_view message,
                           std::span<const Pair> pairs) {
    std::string text;
    if (language == "en")
        text = message;
    else
        text = catalog.lookup(message, language).value_or(std::string(message));
    // The lookup uses the message as written, because renaming it first could make it miss its
    // key. Placeholders come last so that inserted values, such as a path containing "nimbar",
    // keep their spelling.
    return fill_placeholders(rename_product_words(std::move(text)), pairs);
}

// ---- Language choice ------------------------------------------------------------------------------

std::string pick_language(std::string_view requested, std::span<const std::string> candidates) {
    if (is_code(requested))
        return std::string(requested);
    for (const std::string& candidate : candidates) {
        // Brings locale names and language tags to one shape: "pt_PT.UTF-8" loses its encoding,
        // becomes "pt-pt", and its primary part "pt" selects "pt-BR".
        std::string tag = text::ascii_lower(candidate.substr(0, candidate.find('.')));
        std::replace(tag.begin(), tag.end(), '_', '-');
        std::string primary = tag.substr(0, tag.find('-'));
        if (primary.empty())
            continue;
        if (primary == "zh") {
            bool traditional = tag.starts_with("zh-hant") || tag.starts_with("zh-tw") || tag.starts_with("zh-hk") ||
                               tag.starts_with("zh-mo");
            // The supported codes hold no Traditional Chinese, so the next candidate decides:
            // "zh_TW" followed by "fr_FR" gives "fr", not "zh-Hans".
            if (traditional)
                continue;
            return "zh-Hans";
        }
        if (primary == "pt")
            return "pt-BR";
        // Compares the primary part with whole codes, which is why zh and pt, whose codes carry a
        // suffix, are handled above.
        for (std::string_view code : languages) {
            if (primary == text::ascii_lower(code))
                return std::string(code);
        }
    }
    return "en";
}

namespace {

// Environment values are used only when they are valid UTF-8 text.
std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !text::valid_utf8(value))
        return std::nullopt;
    return std::string(value);
}

struct LanguageState {
    std::shared_mutex lock;
    std::string requested;
    std::vector<std::string> candidates;
    std::string effective;
};

LanguageState& language_state() {
    // The environment is read once, on first use; later changes to it reach the record only
    // through set_system_languages.
    static LanguageState* state = [] {
        auto* s = new LanguageState;  // lives for the whole process, also during static destruction
        Detected detected = detect_language();
        s->candidates = std::move(detected.candidates);
        s->effective = std::move(detected.effective);
        return s;
    }();
    return *state;
}

}  // namespace

Detected detect_language() {
    Detected detected;
    if (auto language = env_text("LANGUAGE")) {
        std::string_view rest = *language;
        while (!rest.empty()) {
            std::size_t colon = rest.find(':');
            std::string_view piece = rest.substr(0, colon);
            // Skips the gap in a list such as "es::fr", which yields "es" and "fr".
            if (!piece.empty())
                detected.candidates.emplace_back(piece);
            if (colon == std::string_view::npos)
                break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        auto value = env_text(name);
        // "C.UTF-8" passes this check but matches no code in pick_language, so it does not affect
        // the choice.
        if (value && !value->empty() && *value != "C" && *value != "POSIX")
            detected.candidates.push_back(std::move(*value));
    }
    detected.effective = pick_language("", detected.candidates);
    return detected;
}

std::string current_language() {
    LanguageState& state = language_state();
    std::shared_lock lock(state.lock);
    return state.effective;
}

bool set_requested_language(std::string_view requested) {
    LanguageState& state = language_state();
    std::unique_lock lock(state.lock);
    // Kept even when it is not a supported code; pick_language then goes by the candidates.
    // Keeping it lets set_system_languages honour the request when the candidates change later.
    state.requested = requested;
    std::string effective = pick_language(state.requested, state.candidates);
    bool changed = effective != state.effective;
    state.effective = std::move(effective);
    return changed;
}

bool set_system_languages(std::vector<std::string> candidates) {
    LanguageState& state = language_state();
    std::unique_lock lock(state.lock);
    if (!candidates.empty())
        state.candidates = std::move(candidates);
    std::string effective = pick_language(state.requested, state.candidates);
    bool changed = effective != state.effective;
    state.effective = std::move(effective);
    return changed;
}

std::string translate(std::string_view message, std::span<const Pair> pairs) {
    // Works on a copy, so a language change during the call cannot mix two languages in one
    // message.
    std::string language = current_language();
    // English never needs the catalog, so it is only built once another language is in effect.
    if (language == "en")
        return fill_placeholders(rename_product_words(std::string(message)), pairs);
    return translate_with(load_string_catalog(), language, message, pairs);
}

std::string translate(std::string_view message, std::initializer_list<Pair> pairs) {
    return translate(message, std::span<const Pair>(pairs.begin(), pairs.size()));
}

}  // namespace pimu::i18n
