// The string catalog and translation of the program's own messages. Every user-facing message is
// written in English in the code and passed through `translate`; log lines never are.
//
// Thread safety: every function may be called from any thread. The catalog is built once on first
// use and read without a lock afterwards; the language state is one process-wide record behind a
// read-write lock.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pimu::i18n {

// The supported UI languages, in menu order. English is the language of the keys.
inline constexpr std::array<std::string_view, 10> languages = {"en", "zh-Hans", "hi",    "es", "ar",
                                                               "fr", "bn",      "pt-BR", "ru", "id"};

inline constexpr std::string_view product_name = "Pimu";
// The Arabic-script forms that the rename pass exchanges: the second product word and the product name.
inline constexpr std::string_view arabic_second_product_word = "نمبر";
inline constexpr std::string_view arabic_product_name = "بيمو";

// One placeholder: "{name}" in the text is replaced by value.
using Pair = std::pair<std::string_view, std::string_view>;

// The merged catalog: English key to its entry (language code to a text or a plural object).
// Immutable once built.
class Catalog {
public:
    Catalog();
    ~Catalog();
    Catalog(Catalog&&) noexcept;
    Catalog& operator=(Catalog&&) noexcept;

    // Merges the documents in order; an entry of a later document replaces one with the same key.
    // A document that does not parse, or whose "strings" is missing or not an object, adds nothing;
    // members of "strings" that are not objects are skipped.
    [[nodiscard]] static Catalog from_documents(std::span<const std::string_view> documents);

    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] bool contains(std::string_view key) const;

    // The text the entry holds for `language`: a text member as it stands; a plural object's "other"
    // form, else its first form. Nothing when there is no entry, no member for the language, or the
    // member (or the chosen form) is not a text.
    [[nodiscard]] std::optional<std::string> lookup(std::string_view key, std::string_view language) const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// The two documents compiled into the program: strings.json, then strings-extra.json.
[[nodiscard]] std::array<std::string_view, 2> embedded_documents();

// The catalog of the embedded documents, built on the first call.
[[nodiscard]] const Catalog& load_string_catalog();

// Replaces the product's other names by its name: "Nimbar" → "Pimu", "nimbar" → "pimu",
// "Pudlet" → "Pimu", and the Arabic-script second product word → the Arabic-script product name.
[[nodiscard]] std::string rename_product_words(std::string text);

// Replaces every "{name}" by its value, pair after pair in the order given; placeholders without
// a pair stay as written.
[[nodiscard]] std::string fill_placeholders(std::string text, std::span<const Pair> pairs);

// Translation against a given catalog and language: the catalog's text (or the message itself
// for English and every miss), then the rename pass, then the placeholders.
[[nodiscard]] std::string translate_with(const Catalog& catalog, std::string_view language, std::string_view message,
                                         std::span<const Pair> pairs = {});

// The text to show for an English message in the current language.
[[nodiscard]] std::string translate(std::string_view message, std::span<const Pair> pairs);
[[nodiscard]] std::string translate(std::string_view message, std::initializer_list<Pair> pairs = {});

// One of the ten codes: the requested code when it is one of them exactly, else the first
// candidate (a locale or language tag) that maps onto one, else "en".
[[nodiscard]] std::string pick_language(std::string_view requested, std::span<const std::string> candidates);

struct Detected {
    std::vector<std::string> candidates;
    std::string effective;
};
// The system's preferred languages from LANGUAGE, LC_ALL, LC_MESSAGES and LANG, and the language
// they select when nothing is requested.
[[nodiscard]] Detected detect_language();

// The effective language code.
[[nodiscard]] std::string current_language();

// Stores the `language` setting (empty: the system decides). True when the effective language changed.
bool set_requested_language(std::string_view requested);

// Replaces the system's preferred languages with those a page reports; an empty list keeps the
// ones held. True when the effective language changed; the caller then re-labels native texts.
bool set_system_languages(std::vector<std::string> candidates);

}  // namespace pimu::i18n
