/*
 * Checks the helpers behind a desktop's identity towards phones: hex text, the pairing token, the
 * names it goes by, and the certificate with its key. The functions that load or make a secret run
 * against a test::SecretMap, whose stored values, refused writes and unreadable names the tests
 * set directly. Together these tests fix three outcomes for a load: a usable value is returned as
 * it is, an unusable one is replaced and saved, and a store that fails gives an error.
 */
#include "phone_link/identity.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <map>

#include "phone_link/secret_map.hpp"
#include "support/temp_home.hpp"

namespace pimu::phone_link {
namespace {

TEST(PhoneHex, EncodesAndDecodesByTheRules) {
    EXPECT_EQ(hex_encode(std::vector<unsigned char>{}), "");
    // Encoding writes lower case and keeps leading zeros, two digits per byte.
    EXPECT_EQ(hex_encode(std::vector<unsigned char>{0x00, 0xab, 0x7f, 0xff}), "00ab7fff");
    struct Case {
        std::string text;
        std::optional<std::vector<unsigned char>> bytes;
    };
    // Decoding is stricter than the reverse of encoding: empty text is refused although encoding
    // no bytes yields it. The two-byte character has an even length, so it must be refused for its
    // content. Upper and lower case digits may be mixed.
    for (const auto& c : std::vector<Case>{
             {"", std::nullopt},
             {"abc", std::nullopt},
             {"0g", std::nullopt},
             {"\xc3\xa9", std::nullopt},
             {"00FFaB", std::vector<unsigned char>{0x00, 0xff, 0xab}},
         })
        EXPECT_EQ(hex_decode(c.text), c.bytes) << c.text;
}

TEST(PhoneToken, HoldsSixteenToOneHundredTwentyEightSafeCharacters) {
    // Both length limits are tested from either side: 15 and 16, 128 and 129. The entries with "+"
    // and with the accented character are 16 bytes long, so their characters alone make them
    // invalid. A trailing newline is not trimmed away but makes the token invalid.
    std::map<std::string, bool> cases{
        {std::string(15, 'a'), false},  {std::string(16, 'a'), true},      {std::string(128, 'Z'), true},
        {std::string(129, 'Z'), false}, {"abcdefghijklmno+", false},       {"abcdefgh-_012345", true},
        {"abcdefghijklmnop\n", false},  {"abcdefghijklmn\xc3\xa9", false},
    };
    for (const auto& [token, valid] : cases)
        EXPECT_EQ(is_valid_token(token), valid) << token;
}

TEST(PhoneToken, NewOneIsStoredAndAnInvalidStoredOneIsReplaced) {
    test::SecretMap secrets;
    auto made = new_pairing_token(secrets.store());
    ASSERT_TRUE(made);
    EXPECT_EQ(made->size(), 32U);
    EXPECT_TRUE(is_valid_token(*made));
    EXPECT_EQ(secrets.values["phone-link-token"], *made);

    // The first is one character too short; the second has a good length but contains "+".
    for (std::string stored : {std::string(15, 'q'), std::string("abcdefghijklmno+q")}) {
        secrets.values["phone-link-token"] = stored;
        auto token = load_or_make_token(secrets.store());
        ASSERT_TRUE(token);
        EXPECT_NE(*token, stored);
        EXPECT_EQ(token->size(), 32U);
    }
    // A valid stored token is kept even though its length differs from the 32 characters of a new
    // one.
    secrets.values["phone-link-token"] = std::string(20, 'k');
    EXPECT_EQ(load_or_make_token(secrets.store()).value(), std::string(20, 'k'));

    // With nothing stored a token has to be made, and one that cannot be saved is reported as an
    // error instead of being used for this run.
    secrets.values.clear();
    secrets.refuse_writes = true;
    EXPECT_EQ(load_or_make_token(secrets.store()).error(),
              "no secure storage for the pairing code: the keyring is locked");
}

TEST(PhoneNames, ComputerNameFallsBackInOrderAndIsCut) {
    test::TempHome home;
    auto file = home.path() / "hostname";
    test::write_text(file, "  studio-box \n");
    struct Case {
        std::map<std::string, std::string> env;
        bool file;
        std::string expected;
    };
    std::string sixty(60, 'n');
    // The order is COMPUTERNAME, HOSTNAME, the file, then "Pimu", and a value of nothing but
    // whitespace counts as missing. A variable is otherwise taken with its spaces, while the
    // file's text is trimmed. The cut at 48 counts characters, not bytes: in the last row the
    // two-byte letter plus 47 x make 49 bytes.
    for (const auto& c : std::vector<Case>{
             {{{"COMPUTERNAME", " Desk "}, {"HOSTNAME", "host"}}, true, " Desk "},
             {{{"COMPUTERNAME", "   "}, {"HOSTNAME", "host"}}, true, "host"},
             {{{"HOSTNAME", "\t"}}, true, "studio-box"},
             {{}, false, "Pimu"},
             {{{"COMPUTERNAME", sixty}}, false, std::string(48, 'n')},
             {{{"COMPUTERNAME", std::string(60, 'x').replace(0, 2, "\xc3\xa9")}},
              false,
              "\xc3\xa9" + std::string(47, 'x')},
         }) {
        // Answers like getenv, with null for an unset name. The pointer refers to text inside the
        // row, which outlives the call.
        NameSources sources{[&](const char* name) -> const char* {
                                auto it = c.env.find(name);
                                return it == c.env.end() ? nullptr : it->second.c_str();
                            },
                            c.file ? file : home.path() / "missing"};
        EXPECT_EQ(computer_name(sources), c.expected);
    }
}

TEST(PhoneNames, HostLabelsAndInstanceNames) {
    EXPECT_EQ(host_label("Studio's Mac"), "Studio-s-Mac");
    // The literal is split because "B" is a hex digit and would otherwise be read as part of the
    // \x84 escape.
    EXPECT_EQ(host_label("\xc3\x84"
                         "B c"),
              "-B-c");  // one character, one dash
    // Unlike host_label, the announced form drops the leading dash.
    EXPECT_EQ(announced_label("\xc3\x84"
                              "B c"),
              "B-c");
    // Nothing usable is left of this text, so the fixed fallback takes its place.
    EXPECT_EQ(announced_label("!!! ..."), "nimbar");
    EXPECT_EQ(announced_label(std::string(70, 'a')), std::string(63, 'a'));
    // Trims the name, which computer_name does not do for a variable, and falls back when nothing
    // remains.
    EXPECT_EQ(instance_name("  Desk  "), "Desk");
    EXPECT_EQ(instance_name("   "), "Pimu");
}

// Frees the certificate on every way out of the test, including a failed ASSERT, which returns
// early. X509_free accepts null, so a failed parse needs no special case.
struct Parsed {
    X509* cert = nullptr;
    ~Parsed() { X509_free(cert); }
};

TEST(PhoneIdentity, MadeCertificateHasTheSubjectValidityAndKeyItShould) {
    auto made = make_identity();
    ASSERT_TRUE(made) << made.error();
    Parsed parsed;
    // d2i_X509 moves the pointer it is given past what it parsed, so it gets a separate one.
    const unsigned char* p = made->certificate.data();
    parsed.cert = d2i_X509(nullptr, &p, static_cast<long>(made->certificate.size()));
    ASSERT_NE(parsed.cert, nullptr);

    char cn[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(parsed.cert), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "Pimu phone link");
    // Subject and issuer are the same name, as in a self-signed certificate.
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(parsed.cert), X509_get_issuer_name(parsed.cert)), 0);
    // X.509 writes dates up to 2049 with a two-digit year and later ones with four. Converting
    // both to the generalized form lets 2024 and 2124 be compared as text in one format.
    auto time_text = [](const ASN1_TIME* t) {
        ASN1_GENERALIZEDTIME* g = ASN1_TIME_to_generalizedtime(t, nullptr);
        std::string out(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g)), ASN1_STRING_length(g));
        ASN1_GENERALIZEDTIME_free(g);
        return out;
    };
    EXPECT_EQ(time_text(X509_get0_notBefore(parsed.cert)), "20240101000000Z");
    EXPECT_EQ(time_text(X509_get0_notAfter(parsed.cert)), "21240101000000Z");
    EXPECT_EQ(X509_get_signature_nid(parsed.cert), NID_ecdsa_with_SHA256);
    // A result of -1 means not found: the certificate carries no subject alternative name.
    EXPECT_EQ(X509_get_ext_by_NID(parsed.cert, NID_subject_alt_name, -1), -1);
    // The key still belongs to the certificate, so it is not freed here.
    EVP_PKEY* key = X509_get0_pubkey(parsed.cert);
    char curve[32] = {};
    EVP_PKEY_get_group_name(key, curve, sizeof curve, nullptr);
    EXPECT_STREQ(curve, "prime256v1");
    // The fingerprint is the SHA-256 of the whole encoded certificate: 32 bytes, hence 64 hex
    // digits.
    EXPECT_EQ(made->fingerprint, sha256_hex(made->certificate));
    EXPECT_EQ(made->fingerprint.size(), 64U);
}

// Each row spoils the stored pair in one way; every one must lead to a new, usable pair.
TEST(PhoneIdentity, StoredPairIsReusedWhenUsableAndReplacedOtherwise) {
    test::SecretMap secrets;
    auto first = load_or_make_identity(secrets.store());
    ASSERT_TRUE(first);
    auto again = load_or_make_identity(secrets.store());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->fingerprint, first->fingerprint);

    // A valid certificate whose key is a different one, so that its row fails on the mismatch and
    // not on parsing.
    auto other = make_identity().value();
    const std::map<std::string, std::map<std::string, std::string>> spoilt{
        {"key removed", {{"phone-link-key", ""}}},
        {"key of odd length", {{"phone-link-key", "abc"}}},
        {"key not a key", {{"phone-link-key", "00112233"}}},
        {"certificate not hex", {{"phone-link-cert", "zz"}}},
        {"certificate not a certificate", {{"phone-link-cert", "3003020101"}}},
        {"certificate of another key", {{"phone-link-cert", hex_encode(other.certificate)}}},
    };
    for (const auto& [what, changes] : spoilt) {
        // Each row starts from a usable pair, the one the previous row's replacement left in the
        // store, so the rows do not build on each other's damage.
        auto before = load_or_make_identity(secrets.store()).value().fingerprint;
        for (const auto& [name, value] : changes)
            secrets.store().set(name, value).value();
        auto replaced = load_or_make_identity(secrets.store());
        ASSERT_TRUE(replaced) << what;
        EXPECT_NE(replaced->fingerprint, before) << what;
        // Both halves must be written back. If one kept its old value the pair would not match,
        // and the next load would replace it again.
        EXPECT_EQ(secrets.values["phone-link-cert"], hex_encode(replaced->certificate)) << what;
        EXPECT_EQ(secrets.values["phone-link-key"], hex_encode(replaced->key.bytes())) << what;
        EXPECT_EQ(load_or_make_identity(secrets.store()).value().fingerprint, replaced->fingerprint) << what;
    }

    test::SecretMap locked;
    locked.refuse_writes = true;
    EXPECT_EQ(load_or_make_identity(locked.store()).error(),
              "no secure storage for the certificate: the keyring is locked");
}

// A keyring that does not answer is not an empty one: what it holds stays, and nothing new is made,
// so the phones paired with this desktop keep their certificate and code.
TEST(PhoneIdentity, AStoreThatCannotBeReadKeepsTheIdentityAndTheCode) {
    test::SecretMap secrets;
    auto identity = load_or_make_identity(secrets.store()).value();
    auto token = load_or_make_token(secrets.store()).value();
    // A copy of everything stored, to prove later that the failing loads wrote nothing.
    auto held = secrets.values;
    secrets.unreadable = {"phone-link-cert", "phone-link-token"};
    EXPECT_EQ(load_or_make_identity(secrets.store()).error(),
              "the certificate could not be read: the keyring did not answer");
    EXPECT_EQ(load_or_make_token(secrets.store()).error(),
              "the pairing code could not be read: the keyring did not answer");
    // Now the certificate can be read and the key cannot: one unreadable half is enough to stop
    // the load.
    secrets.unreadable = {"phone-link-key"};
    EXPECT_FALSE(load_or_make_identity(secrets.store()));
    EXPECT_EQ(secrets.values, held);
    secrets.unreadable.clear();
    // Once the store answers again, the same certificate and code come back.
    EXPECT_EQ(load_or_make_identity(secrets.store()).value().fingerprint, identity.fingerprint);
    EXPECT_EQ(load_or_make_token(secrets.store()).value(), token);
}

}  // namespace
}  // namespace pimu::phone_link
