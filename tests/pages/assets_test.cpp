/*
 * Compares the stored assets with the site files the build generated, then checks what a Server
 * sends for them. The first tests go straight to entries(), read() and script_hashes(), so a
 * failure there concerns the stored data; the later ones go through serve(), which adds a status,
 * a content security policy and style nonces. The script hashes join the two halves: one test
 * recomputes them from the module bytes, and the policy tests then take them as the expected
 * value. Counts and sound lengths are fixed here, so a changed set of assets needs them changed
 * too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

#include <openssl/evp.h>

#include "pages/app_config.hpp"
#include "pages/assets.hpp"
#include "support/temp_home.hpp"
#include "support/tree_paths.hpp"

namespace assets = pimu::assets;

namespace {

const std::filesystem::path site = std::filesystem::path(pimu::test::binary_dir()) / "generated" / "site";

// The sounds and their lengths in seconds, in the player's name order.
const std::vector<std::pair<std::string, double>> sound_lengths = {
    {"peek", 0.446},   {"open", 0.503},    {"close", 0.429},    {"hover", 0.084},    {"blip", 0.102},
    {"slap", 0.602},   {"annoyed", 0.592}, {"dizzy", 0.982},    {"greet", 0.751},    {"work", 0.376},
    {"finish", 1.159}, {"error", 0.838},   {"approval", 0.877}, {"question", 0.704}, {"approve", 0.596},
    {"gulp", 0.749},   {"tick", 0.072},    {"send", 0.479},     {"love", 0.791},     {"pop", 0.380},
    {"proud", 0.864},  {"wink", 0.213},    {"yawn", 0.730},     {"attach", 0.903},   {"think", 0.440},
    {"search", 0.457}, {"rate", 0.674},    {"sleep", 0.453},    {"greeting", 4.173},
};

// The digest is 32 bytes, so the text takes 4 * ((32 + 2) / 3) = 44 characters, padding included.
// EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator and not on
// a character of the result.
std::string base64_sha256(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    std::string out(4 * ((len + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(len));
    return out;
}

// Reads four bytes, lowest first, as RIFF stores them: 80 BB 00 00 gives 0xBB80, or 48000. Going
// through unsigned char keeps bytes above 0x7F from being sign-extended into the higher ones. The
// caller must ensure that at + 3 is inside the string.
std::uint32_t u32(const std::string& b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint16_t u16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

// The directive `name` of a policy header, without its name.
std::string directive(const std::string& policy, std::string_view name) {
    std::size_t start = 0;
    while (start < policy.size()) {
        auto end = policy.find("; ", start);
        // The last directive has no separator after it, so it runs to the end; start then passes
        // the size and the loop stops.
        if (end == std::string::npos)
            end = policy.size();
        std::string_view d(policy.data() + start, end - start);
        // The blank belongs to the match: without it "script-src" would also accept a directive
        // such as "script-src-elem".
        if (d.starts_with(std::string(name) + " "))
            return std::string(d.substr(name.size() + 1));
        start = end + 2;
    }
    // A text no real directive would equal, so a comparison fails and prints the reason.
    return "(missing)";
}

// Keeps the order of script_hashes(), so the policy must list the hashes in that same order for
// the comparison to hold.
std::string expected_script_src() {
    std::string s = "'self'";
    for (auto h : assets::script_hashes())
        s += " " + std::string(h);
    return s;
}

// Uses the app's own configuration, so the tests see the policy the app would send. Each call
// loads it again and gives a separate Server.
assets::Server server() {
    auto config = pimu::app_config::load();
    EXPECT_TRUE(config) << config.error();
    return assets::Server(config->policy);
}

}  // namespace

TEST(AssetsTest, EveryEntryDecodesToTheBuiltFileWithItsType) {
    auto all = assets::entries();
    ASSERT_EQ(all.size(), 46u);
    std::map<std::string, int> kinds;
    std::set<std::string_view> paths;
    for (const auto& e : all) {
        SCOPED_TRACE(std::string(e.path));
        EXPECT_TRUE(paths.insert(e.path).second) << "duplicate key";
        auto bytes = assets::read(e.path);
        ASSERT_TRUE(bytes) << bytes.error();
        // The leading slash has to go: joining an absolute path with operator/ would discard the
        // site directory.
        EXPECT_EQ(*bytes, pimu::test::read_text(site / std::string(e.path).substr(1)));
        EXPECT_EQ(bytes->size(), e.size);
        auto ext = std::filesystem::path(std::string(e.path)).extension().string();
        ++kinds[ext];
        static const std::map<std::string, std::string> types = {{".html", "text/html; charset=utf-8"},
                                                                 {".js", "text/javascript; charset=utf-8"},
                                                                 {".css", "text/css; charset=utf-8"},
                                                                 {".png", "image/png"},
                                                                 {".wav", "audio/wav"}};
        // at() throws for an extension missing from the map, so a new kind of file fails the test
        // until its type is listed.
        EXPECT_EQ(e.content_type, types.at(ext));
    }
    // These add up to the 46 entries asserted above: 4 + 1 + 9 + 3 + 29.
    EXPECT_EQ(kinds, (std::map<std::string, int>{{".html", 4}, {".png", 1}, {".js", 9}, {".css", 3}, {".wav", 29}}));
    for (auto page : {"/index.html", "/settings.html", "/overlay.html", "/pudlet.html", "/pimu-icon.png"}) {
        EXPECT_TRUE(assets::find(page)) << page;
    }
    for (const auto& e : all) {
        if (e.path.starts_with("/assets/")) {
            EXPECT_TRUE(e.path.ends_with(".js") || e.path.ends_with(".css")) << e.path;
        }
    }
}

TEST(AssetsTest, ModulesCarryTheirNamesAndContentTags) {
    std::set<std::string> names;
    for (const auto& e : assets::entries()) {
        if (!e.path.starts_with("/assets/"))
            continue;
        // Drops the 8 characters of "/assets/".
        std::string file(e.path.substr(8));
        // The last dash is the one before the tag, since a name may hold dashes itself:
        // "desktop-logic-TAG.js" becomes "desktop-logic.js". A tag must therefore contain no dash.
        auto dash = file.rfind('-');
        ASSERT_NE(dash, std::string::npos) << file;
        names.insert(file.substr(0, dash) + file.substr(file.find('.', dash)));
    }
    EXPECT_EQ(names, (std::set<std::string>{"island.js", "island.css", "settings.js", "settings.css", "overlay.js",
                                            "overlay.css", "pudlet.js", "desktop-logic.js", "bridge.js", "i18n.js",
                                            "shortcuts.js", "sound.js"}));
}

TEST(AssetsTest, ScriptHashesAreTheDigestsOfTheServedModules) {
    auto hashes = assets::script_hashes();
    ASSERT_EQ(hashes.size(), 9u);
    EXPECT_TRUE(std::is_sorted(hashes.begin(), hashes.end()));
    std::set<std::string> computed;
    for (const auto& e : assets::entries()) {
        if (!e.path.ends_with(".js"))
            continue;
        computed.insert("'sha256-" + base64_sha256(*assets::read(e.path)) + "'");
    }
    // Equality in both directions: a module without a listed hash fails, and so does a hash that
    // belongs to no module.
    EXPECT_EQ(computed, std::set<std::string>(hashes.begin(), hashes.end()));
    // 8 characters for the opening quote and "sha256-", 44 of base64 and the closing quote make
    // 53.
    for (auto h : hashes)
        EXPECT_EQ(h.size(), 53u) << h;
}

TEST(AssetsTest, SoundsArePcmOfTheirLengths) {
    for (const auto& [name, seconds] : sound_lengths) {
        SCOPED_TRACE(name);
        auto wav = assets::read("/sounds/" + name + ".wav");
        ASSERT_TRUE(wav) << wav.error();
        // The fixed offsets read below all lie within these 44 bytes, so this must stop the test
        // before a short file is indexed.
        ASSERT_GE(wav->size(), 44u);
        EXPECT_EQ(wav->substr(0, 4), "RIFF");
        // A RIFF size leaves out the tag and the size field themselves, 8 bytes together.
        EXPECT_EQ(u32(*wav, 4), wav->size() - 8);
        EXPECT_EQ(wav->substr(8, 4), "WAVE");
        EXPECT_EQ(wav->substr(12, 4), "fmt ");
        EXPECT_EQ(u32(*wav, 16), 16u);     // format chunk size
        EXPECT_EQ(u16(*wav, 20), 1u);      // PCM
        EXPECT_EQ(u16(*wav, 22), 2u);      // channels
        EXPECT_EQ(u32(*wav, 24), 48000u);  // samples per second
        // Bytes per second: 48000 samples of 4 bytes each, the 4 being 2 channels of 16 bits, as
        // the next two fields state.
        EXPECT_EQ(u32(*wav, 28), 192000u);
        EXPECT_EQ(u16(*wav, 32), 4u);
        EXPECT_EQ(u16(*wav, 34), 16u);
        // The first chunk after the format: 12 bytes of RIFF header, 8 of chunk header and 16 of
        // format data.
        std::size_t at = 36;
        std::vector<std::string> chunks;
        std::uint32_t data_size = 0;
        while (at + 8 <= wav->size()) {
            chunks.push_back(wav->substr(at, 4));
            std::uint32_t size = u32(*wav, at + 4);
            if (chunks.back() == "data")
                data_size = size;
            // RIFF pads a chunk of odd size with one byte that its size does not count; skipping
            // it keeps the next tag aligned.
            at += 8 + size + (size % 2);
        }
        // The chunks must fill the file exactly: a size that is too large overshoots the end, and
        // stray bytes leave the walk short of it.
        EXPECT_EQ(at, wav->size());
        const std::vector<std::string> expected =
            name == "greeting" ? std::vector<std::string>{"LIST", "data"} : std::vector<std::string>{"data"};
        EXPECT_EQ(chunks, expected);
        // 4 bytes make one stereo sample, so 72960 bytes are 18240 samples, or 0.380 seconds. The
        // tolerance of a millisecond is 48 samples.
        double length = data_size / 4.0 / 48000.0;
        EXPECT_NEAR(length, seconds, 0.001);
    }
}

TEST(AssetsTest, PagesGetThePolicyWithHashesAndFreshNonces) {
    auto s = server();
    auto island = s.serve("/index.html");
    ASSERT_EQ(island.status, 200);
    EXPECT_EQ(island.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(directive(island.policy, "script-src"), expected_script_src());
    EXPECT_EQ(directive(island.policy, "style-src"), "'self' 'unsafe-inline'");
    EXPECT_EQ(directive(island.policy, "default-src"), "'self'");
    // directive() finds a directive wherever it stands, so the order is checked on the raw text
    // here and below.
    EXPECT_TRUE(island.policy.starts_with("default-src 'self'; script-src 'self' 'sha256-")) << island.policy;
    EXPECT_NE(island.policy.find("; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; media-src 'self' "
                                 "blob:; connect-src 'self' ipc: http://ipc.localhost"),
              std::string::npos)
        << island.policy;
    EXPECT_EQ(directive(s.serve("/overlay.html").policy, "style-src"), "'self' 'unsafe-inline'");

    std::set<std::string> seen;
    // The settings page comes twice to show that a nonce belongs to one response and not to a
    // page.
    for (auto page : {"/settings.html", "/settings.html", "/pudlet.html"}) {
        SCOPED_TRACE(page);
        auto r = s.serve(page);
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.body.find(assets::style_nonce_placeholder), std::string::npos);
        auto at = r.body.find("nonce=\"");
        ASSERT_NE(at, std::string::npos);
        // nonce=" is 7 characters long. With it at 100 and the closing quote at 109, the value
        // starts at 107 and has 109 - 100 - 7 = 2 characters.
        auto nonce = r.body.substr(at + 7, r.body.find('"', at + 7) - at - 7);
        EXPECT_FALSE(nonce.empty());
        EXPECT_EQ(nonce.find_first_not_of("0123456789"), std::string::npos) << nonce;
        EXPECT_TRUE(seen.insert(nonce).second) << "nonce reused: " << nonce;
        EXPECT_EQ(directive(r.policy, "style-src"), "'self' 'unsafe-inline' 'nonce-" + nonce + "'");
        EXPECT_EQ(directive(r.policy, "script-src"), expected_script_src());
    }
}

TEST(AssetsTest, EveryPlaceholderGetsItsOwnNonce) {
    // A fixed nonce sequence shows the order: each occurrence takes the next number.
    std::uint64_t next = 41;
    // The generator increments before it returns, so the first nonce is 42.
    assets::Server s({{"style-src", {"'unsafe-inline'"}}, {"script-src", {"'self'"}}}, [&] { return ++next; });
    auto r = s.serve("/settings.html");
    EXPECT_NE(r.body.find("nonce=\"42\""), std::string::npos);
    // A directive that receives something also receives 'self'.
    EXPECT_EQ(directive(r.policy, "style-src"), "'self' 'unsafe-inline' 'nonce-42'");
}

TEST(AssetsTest, OtherPathsAreNotServed) {
    auto s = server();
    // Paths must match a key exactly: no default page, no case folding, no trimming, no added
    // slash or extension and no resolving of dot segments.
    for (auto path : {"/", "", "/INDEX.html", "/index.html ", "index.html", "/assets/", "/sounds/pop", "/../index.html",
                      "/index.html/"}) {
        SCOPED_TRACE(path);
        auto r = s.serve(path);
        EXPECT_EQ(r.status, 404);
        EXPECT_TRUE(r.body.empty());
        EXPECT_FALSE(assets::read(path));
    }
    auto sound = s.serve("/sounds/pop.wav");
    EXPECT_EQ(sound.status, 200);
    EXPECT_EQ(sound.content_type, "audio/wav");
    // Only the pages above carry a policy; a sound comes with none.
    EXPECT_TRUE(sound.policy.empty());
}
