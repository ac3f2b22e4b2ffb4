/*
 * Checks how the program chooses its interface language and turns English messages into translated
 * text. The tests move from pure functions to shared state: first the choice from a request and a
 * list of locale names, then the reading of that list from environment variables, then merging and
 * translating with a small catalog built in memory. The later tests use the process-wide language
 * state and the documents compiled into the program. Because that state outlives a test, the test
 * that changes it sets its own starting point and ends by requesting English.
 */
#include "core/i18n.hpp"
#include "support/env_scope.hpp"

#include <array>
#include <cstdlib>
#include <optional>
#include <regex>
#include <set>

#include "core/json.hpp"
#include "support/temp_home.hpp"
#include "support/tree_paths.hpp"

namespace i18n = pimu::i18n;
using pimu::json::Json;

namespace {

using pimu::test::EnvScope;

// A pointer to a literal's pointer cannot become a std::string, so the braces pick the vector's
// range constructor and copy each literal into a string of its own.
std::vector<std::string> list(std::initializer_list<const char*> items) {
    return {items.begin(), items.end()};
}

}  // namespace

// A request counts only if it matches a supported code exactly, including case: "FR" and "zh-hans"
// are passed over. Candidates are matched loosely, by their primary part without regard to case,
// and the first usable one wins. English is the result when neither gives a language.
TEST(PickLanguage, ChoosesFromRequestThenCandidates) {
    struct Case {
        const char* name;
        std::string requested;
        std::vector<std::string> candidates;
        std::string expected;
    };
    // Chinese is the one language here where the rest of the name matters. For "zh-Hant-HK",
    // "pt_PT" the traditional script rules out the first candidate, since only simplified Chinese
    // is offered, and the second gives "pt-BR". "zh_SG" and a bare "zh" both give "zh-Hans". In
    // "-fr" nothing stands before the separator, so it is skipped and not read as French.
    const Case cases[] = {
        {"request wins", "fr", list({"ru_RU.UTF-8"}), "fr"},
        {"request with region code kept", "pt-BR", {}, "pt-BR"},
        {"request in capitals ignored", "FR", list({"ru"}), "ru"},
        {"request in lower case not matched", "zh-hans", {}, "en"},
        {"unsupported request ignored", "de", list({"es_MX"}), "es"},
        {"encoding and region dropped", "", list({"fr_CA.UTF-8"}), "fr"},
        {"first usable candidate", "", list({"de_DE", "", "id-ID"}), "id"},
        {"traditional Chinese skipped", "", list({"zh_TW.UTF-8"}), "en"},
        {"traditional script skipped, next used", "", list({"zh-Hant-HK", "pt_PT"}), "pt-BR"},
        {"Hong Kong and Macau skipped", "", list({"zh_HK", "zh-MO"}), "en"},
        {"other Chinese is simplified", "", list({"zh_SG"}), "zh-Hans"},
        {"bare Chinese is simplified", "", list({"zh"}), "zh-Hans"},
        {"any Portuguese is Brazilian", "", list({"pt_PT"}), "pt-BR"},
        {"Arabic", "", list({"ar_EG.UTF-8"}), "ar"},
        {"mixed case candidate", "", list({"RU-ru"}), "ru"},
        {"empty primary skipped", "", list({"-fr", ".UTF-8", "bn_IN"}), "bn"},
        {"nothing matches", "", list({"de", "ja_JP"}), "en"},
        {"no candidates", "", {}, "en"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(i18n::pick_language(c.requested, c.candidates), c.expected);
    }
}

TEST(DetectLanguage, ReadsLanguageThenLocaleVariables) {
    struct Case {
        const char* name;
        // An empty optional and an empty string are different inputs: the first goes to
        // EnvScope::set as no value, the second as a variable whose value is "". Neither may add a
        // candidate.
        std::optional<std::string> language, lc_all, lc_messages, lang;
        std::vector<std::string> candidates;
        std::string effective;
    };
    // The candidates are the raw names in order of precedence, unsupported ones included; choosing
    // comes afterwards. With LANGUAGE "fr_CA:de" and LANG "en_US.UTF-8", the first is split at the
    // colon and the second is added whole, giving three candidates, of which "fr_CA" decides. A
    // value with invalid UTF-8 is dropped whole: "ar_SA\xc3" is not trimmed to "ar_SA", so the
    // result is "en".
    const Case cases[] = {
        {"LANGUAGE list before LANG", "fr_CA:de", std::nullopt, std::nullopt, "en_US.UTF-8",
         list({"fr_CA", "de", "en_US.UTF-8"}), "fr"},
        {"empty pieces dropped", ":ru::", std::nullopt, std::nullopt, std::nullopt, list({"ru"}), "ru"},
        {"variables in order", std::nullopt, "es_ES.UTF-8", "hi_IN", "bn_BD", list({"es_ES.UTF-8", "hi_IN", "bn_BD"}),
         "es"},
        {"traditional Chinese alone", std::nullopt, std::nullopt, std::nullopt, "zh_TW.UTF-8", list({"zh_TW.UTF-8"}),
         "en"},
        {"Singapore Chinese", std::nullopt, std::nullopt, std::nullopt, "zh_SG", list({"zh_SG"}), "zh-Hans"},
        {"Portugal", std::nullopt, std::nullopt, std::nullopt, "pt_PT", list({"pt_PT"}), "pt-BR"},
        {"C and POSIX give nothing", std::nullopt, "C", "POSIX", "", {}, "en"},
        {"nothing set", std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}, "en"},
        {"invalid UTF-8 ignored", "fr\xff", std::nullopt, std::nullopt, "ar_SA\xc3", {}, "en"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row passes all four variables through the scope before detection runs, so neither
        // the machine's own locale nor the previous row can decide the outcome.
        EnvScope env;
        env.set("LANGUAGE", c.language);
        env.set("LC_ALL", c.lc_all);
        env.set("LC_MESSAGES", c.lc_messages);
        env.set("LANG", c.lang);
        i18n::Detected detected = i18n::detect_language();
        EXPECT_EQ(detected.candidates, c.candidates);
        EXPECT_EQ(detected.effective, c.effective);
    }
}

namespace {

// A small catalog in the shipped form: two documents, the second overriding the first, plus
// documents that must contribute nothing.
const std::string_view fixture_main = R"({
  "note": "ignored",
  "strings": {
    "Hello": {"fr": "Bonjour", "ar": "مرحبا نمبر"},
    "Hello {name}": {"fr": "Bonjour {name}"},
    "Open Nimbar": {"fr": "Ouvrir Nimbar"},
    "{count} repos": {"fr": {"one": "{count} dépôt", "other": "{count} dépôts"},
                      "ru": {"one": "{count} репозиторий", "few": "{count} репозитория"},
                      "es": {}},
    "Odd": {"fr": 5, "es": {"other": ["x"]}},
    "Not an entry": "text",
    "Shared": {"fr": "from the main document", "es": "solo principal"}
  }
})";
const std::string_view fixture_second = R"({"strings": {"Shared": {"fr": "from the second document"}}})";
// Each document is unusable in its own way: JSON cut off before its closing braces, "strings" as a
// list, no "strings" member, and a list at the top level. Two of them carry a French "Hello", so a
// loader that accepted them would show it in the lookup results.
const std::string_view fixture_broken[] = {
    R"({"strings": {"Hello": {"fr": "broken")",
    R"({"strings": ["Hello"]})",
    R"({"other": {"Hello": {"fr": "no strings member"}}})",
    R"(["strings"])",
};

// Order matters, because a later document replaces entries of an earlier one. The broken documents
// go last, where text wrongly taken from them would overwrite the good "Hello" entry instead of
// being hidden by it.
i18n::Catalog fixture_catalog() {
    std::vector<std::string_view> documents = {fixture_main, fixture_second};
    documents.insert(documents.end(), std::begin(fixture_broken), std::end(fixture_broken));
    return i18n::Catalog::from_documents(documents);
}

}  // namespace

TEST(Catalog, MergesDocumentsAndSkipsUnusableParts) {
    i18n::Catalog catalog = fixture_catalog();
    // The six keys are "Hello", "Hello {name}", "Open Nimbar", "{count} repos", "Odd" and
    // "Shared", which counts once although two documents have it. "Odd" counts because its entry
    // is an object, even though neither of its values can be used as text.
    EXPECT_EQ(catalog.size(), 6u);  // "Not an entry" is skipped; the broken documents add nothing
    EXPECT_FALSE(catalog.contains("Not an entry"));
    EXPECT_EQ(catalog.lookup("Shared", "fr"), "from the second document");
    // The second document's entry replaces the whole entry, not single languages.
    EXPECT_EQ(catalog.lookup("Shared", "es"), std::nullopt);
    EXPECT_EQ(catalog.lookup("Hello", "fr"), "Bonjour");
}

// The expected results fix the order of steps: look up the message as written, rename the product
// word in the text found, then fill the placeholders. Renaming before the lookup would miss the
// key "Open Nimbar"; renaming after the filling would alter a caller's value, which the "Hi
// Nimbar" case forbids.
TEST(Translate, LooksUpFallsBackRenamesAndFills) {
    i18n::Catalog catalog = fixture_catalog();
    struct Case {
        const char* name;
        std::string language, message;
        // The order of the pairs is part of the input, because each pair is applied in turn to the
        // whole text so far.
        std::vector<i18n::Pair> pairs;
        std::string expected;
    };
    // For "{a}" with a = "<{b}>" and then b = "x", the first pair gives "<{b}>" and the second
    // "<x>". For "{b}" with a first, the pair for a finds nothing, b then puts in "<{a}>", and
    // that stays. Russian "{count} repos" has no "other" form, so the first form in document
    // order, "one", is used; sorted keys would have put "few" first.
    const Case cases[] = {
        {"English is the message", "en", "Hello", {}, "Hello"},
        {"English still renames", "en", "Open Nimbar", {}, "Open Pimu"},
        {"pet name alone", "en", "Pudlet", {}, "Pimu"},
        {"lower-case product word", "en", "nimbar://open", {}, "pimu://open"},
        {"text entry", "fr", "Hello", {}, "Bonjour"},
        {"translation renamed too", "fr", "Open Nimbar", {}, "Ouvrir Pimu"},
        {"Arabic product word renamed", "ar", "Hello", {}, "مرحبا بيمو"},
        {"missing language", "ru", "Hello", {}, "Hello"},
        {"missing entry filled in English", "fr", "Bye {name}", {{"name", "Ana"}}, "Bye Ana"},
        {"placeholder filled in translation", "fr", "Hello {name}", {{"name", "Ana"}}, "Bonjour Ana"},
        {"no pairs leave placeholder", "fr", "{count} repos", {}, "{count} dépôts"},
        {"plural takes other", "fr", "{count} repos", {{"count", "3"}}, "3 dépôts"},
        {"plural without other takes first", "ru", "{count} repos", {{"count", "1"}}, "1 репозиторий"},
        {"empty plural falls back", "es", "{count} repos", {}, "{count} repos"},
        {"number value falls back", "fr", "Odd", {}, "Odd"},
        {"non-text plural form falls back", "es", "Odd", {}, "Odd"},
        {"lookup is byte for byte", "fr", "hello", {}, "hello"},
        {"later pair fills an earlier value", "en", "{a}", {{"a", "<{b}>"}, {"b", "x"}}, "<x>"},
        {"earlier pair does not fill a later value", "en", "{b}", {{"a", "x"}, {"b", "<{a}>"}}, "<{a}>"},
        {"every occurrence replaced", "en", "{n}+{n}", {{"n", "1"}}, "1+1"},
        {"values keep the product word", "en", "Hi {who}", {{"who", "Nimbar"}}, "Hi Nimbar"},
        {"unused pair changes nothing", "en", "Plain", {{"x", "y"}}, "Plain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(i18n::translate_with(catalog, c.language, c.message, c.pairs), c.expected);
    }
}

TEST(LanguageState, SettersChooseTheLanguageAndTranslateFollows) {
    // The state is process-wide: start from a known list of system languages and no request.
    i18n::set_system_languages(list({"de_DE.UTF-8"}));
    // The results of these first two calls are not checked, because they depend on the state an
    // earlier test left behind.
    i18n::set_requested_language("");
    ASSERT_EQ(i18n::current_language(), "en");
    EXPECT_EQ(i18n::translate("Open Nimbar"), "Open Pimu");

    // The setters return whether the language in effect changed, not whether the stored value did.
    // That is why repeating "fr" gives false, and why a new system list gives false while a
    // supported request decides.
    EXPECT_TRUE(i18n::set_requested_language("fr"));
    EXPECT_EQ(i18n::current_language(), "fr");
    EXPECT_FALSE(i18n::set_requested_language("fr"));
    EXPECT_EQ(i18n::translate("Open Nimbar"), "Ouvrir Pimu");
    // This key is not in the small fixture: translate() takes no catalog argument and uses the
    // program's own.
    EXPECT_EQ(i18n::translate("Network error: {error}", {{"error", "timed out"}}), "Erreur réseau : timed out");
    EXPECT_EQ(i18n::translate("Not in the catalog {x}", {{"x", "1"}}), "Not in the catalog 1");
    EXPECT_EQ(i18n::translate("{count} repos", {{"count", "4"}}), "4 dépôts");

    // A request the program does not support leaves the choice to the system's languages.
    EXPECT_TRUE(i18n::set_requested_language("FR"));
    EXPECT_EQ(i18n::current_language(), "en");
    EXPECT_TRUE(i18n::set_system_languages(list({"ru_RU.UTF-8"})));
    EXPECT_EQ(i18n::current_language(), "ru");
    EXPECT_FALSE(i18n::set_system_languages({}));  // an empty report keeps the list
    EXPECT_EQ(i18n::current_language(), "ru");
    // The list differs from "ru_RU.UTF-8" but still leads to "ru", so nothing changed in effect.
    EXPECT_FALSE(i18n::set_system_languages(list({"ru"})));
    // A supported request wins over the system.
    EXPECT_TRUE(i18n::set_requested_language("ar"));
    EXPECT_FALSE(i18n::set_system_languages(list({"es"})));
    EXPECT_EQ(i18n::current_language(), "ar");

    // Later tests in the same process would otherwise get Arabic messages.
    i18n::set_requested_language("en");
}

namespace {

// Returns a set, so a translation may reorder or repeat placeholders but may not lose, add or
// rename one. Only letters, digits and underscores count inside the braces; "{}" and "{a b}" are
// plain text here.
std::set<std::string> placeholders(const std::string& text) {
    static const std::regex word(R"(\{[A-Za-z0-9_]+\})");
    std::set<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), word); it != std::sregex_iterator(); ++it)
        found.insert(it->str());
    return found;
}

}  // namespace

// The shipped documents: the bytes compiled in are the files the pages read, and every entry is
// complete (all nine languages, each form a text, each with the key's placeholders).
TEST(ShippedCatalog, EveryEntryHasNineLanguagesAndTheKeysPlaceholders) {
    // Names are paired with documents by index, so they must follow the order of
    // embedded_documents(), with one name for each document.
    const char* files[] = {"strings.json", "strings-extra.json"};
    auto documents = i18n::embedded_documents();
    const std::set<std::string> categories = {"zero", "one", "two", "few", "many", "other"};
    std::set<std::string> seen_keys;
    std::size_t entries = 0;
    for (std::size_t d = 0; d < documents.size(); ++d) {
        SCOPED_TRACE(files[d]);
        EXPECT_EQ(documents[d],
                  pimu::test::read_text(std::filesystem::path(pimu::test::source_dir()) / "web" / "i18n" / files[d]));
        // Rejecting duplicates makes a key written twice within one file a parse error. The
        // seen_keys check below covers the other case, the same key in both files.
        auto document = pimu::json::parse(documents[d], {.duplicates = pimu::json::DuplicateKeys::Reject});
        ASSERT_TRUE(document) << document.error();
        ASSERT_TRUE(document->contains("strings") && (*document)["strings"].is_object());
        for (auto& [key, entry] : (*document)["strings"].items()) {
            SCOPED_TRACE(key);
            ++entries;
            EXPECT_TRUE(seen_keys.insert(key).second) << "key in both documents";
            ASSERT_TRUE(entry.is_object());
            std::set<std::string> expected = placeholders(key);
            for (std::string_view code : i18n::languages) {
                if (code == "en")
                    continue;
                EXPECT_TRUE(entry.contains(code)) << "missing " << code;
            }
            for (auto& [code, value] : entry.items()) {
                SCOPED_TRACE(code);
                bool known = std::find(i18n::languages.begin(), i18n::languages.end(), code) != i18n::languages.end();
                EXPECT_TRUE(known);
                if (value.is_string()) {
                    // An "en" member is accepted only as an object of plural forms; as a single
                    // text it could only repeat the key.
                    EXPECT_NE(code, "en") << "English is the key itself";
                    EXPECT_EQ(placeholders(value.get<std::string>()), expected);
                    continue;
                }
                ASSERT_TRUE(value.is_object() && !value.empty());
                for (auto& [category, form] : value.items()) {
                    SCOPED_TRACE(category);
                    EXPECT_TRUE(categories.contains(category));
                    ASSERT_TRUE(form.is_string());
                    std::set<std::string> found = placeholders(form.get<std::string>());
                    // Arabic writes the number out in words in its "one" and "two" forms.
                    if (code == "ar" && (category == "one" || category == "two") && expected.contains("{count}"))
                        found.insert("{count}");
                    // For the key "{count} repos", an Arabic "one" form without the number starts
                    // as an empty set and gains "{count}" above, so it passes. A "few" form
                    // without the number would fail.
                    EXPECT_EQ(found, expected);
                }
            }
        }
    }
    // The merged catalog must be as large as both files together, which shows that loading neither
    // skipped an entry nor let one replace another.
    EXPECT_EQ(i18n::load_string_catalog().size(), entries);
}
