/*
 * Produces and reloads the secrets and names a phone link needs, with a SecretStore as the lasting
 * copy. load_or_make_identity takes the stored pair through hex_decode, the DER parsers and a key
 * match check, and turns to make_identity when that yields nothing; load_or_make_token does the
 * same with is_valid_token and new_pairing_token. The store holds text, which is why key and
 * certificate pass through hex on the way in and out. The name functions stand apart: they reduce
 * a computer name to a display form, a host label or an instance name.
 */
#include "phone_link/identity.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <array>
#include <fstream>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "core/text.hpp"
#include "phone_link/openssl_error.hpp"

namespace pimu::phone_link {

// A defaulted move assignment would release the old buffer with its contents still in memory, so
// the old bytes are wiped before the new buffer is taken over. Without the self check, assigning
// an object to itself would wipe its own key.
SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        if (!m_bytes.empty())
            OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
        m_bytes = std::move(other.m_bytes);
    }
    return *this;
}

// A moved-from object has an empty vector, so the wipe falls to whichever object holds the buffer
// last.
SecretBytes::~SecretBytes() {
    if (!m_bytes.empty())
        OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
}

void cleanse(std::string& text) {
    if (!text.empty())
        OPENSSL_cleanse(text.data(), text.size());
    // Must follow the wipe: once cleared, size() is 0 and nothing would be overwritten.
    text.clear();
}

std::string hex_encode(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        // The high half goes first: 0xAF gives 0xAF >> 4 = 10, "a", then 0xAF & 0xF = 15, "f".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

namespace {

// Gives the digit's value from 0 to 15, or -1 for anything else, which hex_decode tests for before
// it combines two digits.
int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool token_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Deleters for the unique_ptr aliases below, so that every early return in the parsers and in
// make_identity releases the OpenSSL objects.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

PkeyPtr parse_pkcs8(const std::vector<unsigned char>& der) {
    // d2i functions advance the pointer they are given, so a separate one is passed and then
    // compared with the end of the buffer.
    const unsigned char* p = der.data();
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
    // Bytes left over after a well-formed structure also count as a failure. The free function
    // accepts null, so both cases share it.
    if (!info || p != der.data() + der.size()) {
        PKCS8_PRIV_KEY_INFO_free(info);
        return nullptr;
    }
    // The key is built as an object of its own, so the PKCS#8 structure is freed whether or not
    // the conversion worked.
    PkeyPtr key(EVP_PKCS82PKEY(info));
    PKCS8_PRIV_KEY_INFO_free(info);
    return key;
}

X509Ptr parse_certificate(const std::vector<unsigned char>& der) {
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // As in parse_pkcs8, trailing bytes make the whole input invalid; the smart pointer frees the
    // parsed certificate.
    if (cert && p != der.data() + der.size())
        return nullptr;
    return cert;
}

// The usable stored pair, nothing when it is missing or unusable, the error when it could not be read.
std::expected<std::optional<Identity>, std::string> stored_identity(const SecretStore& store) {
    auto cert_read = store.get("phone-link-cert");
    if (!cert_read)
        return std::unexpected(std::move(cert_read.error()));
    auto key_read = store.get("phone-link-key");
    if (!key_read)
        return std::unexpected(std::move(key_read.error()));
    // References into the results, so that the wipe further down reaches the text that was read
    // and not a copy of it.
    auto& cert_hex = *cert_read;
    auto& key_hex = *key_read;
    std::optional<Identity> out;
    if (cert_hex && key_hex) {
        auto cert = hex_decode(*cert_hex);
        auto key = hex_decode(*key_hex);
        if (cert && key) {
            // Moving hands over the decoded buffer itself, so the key bytes are wiped on each path
            // out, also when the pair turns out unusable.
            SecretBytes key_bytes(std::move(*key));
            PkeyPtr pkey = parse_pkcs8(key_bytes.bytes());
            X509Ptr x509 = parse_certificate(*cert);
            // A certificate that is not one, or not this key's, would fail every TLS setup
            // after it; such a pair is replaced like an unreadable one.
            if (pkey && x509 && X509_check_private_key(x509.get(), pkey.get()) == 1)
                out = Identity{*cert, std::move(key_bytes), sha256_hex(*cert)};
        }
    }
    if (key_hex)
        cleanse(*key_hex);
    // Failed parsing leaves entries in the thread's OpenSSL error queue. Left there, they could be
    // taken for the cause of a later, unrelated TLS or key failure.
    ERR_clear_error();
    return out;
}

}  // namespace

std::optional<std::vector<unsigned char>> hex_decode(std::string_view text) {
    if (text.empty() || text.size() % 2 != 0)
        return std::nullopt;
    std::vector<unsigned char> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        // The shift binds tighter than the or: "4f" gives 4 << 4 | 15 = 79.
        out.push_back(static_cast<unsigned char>(hi << 4 | lo));
    }
    return out;
}

bool is_valid_token(std::string_view token) {
    if (token.size() < 16 || token.size() > 128)
        return false;
    for (char c : token)
        if (!token_char(c))
            return false;
    return true;
}

std::expected<std::string, std::string> new_pairing_token(const SecretStore& store) {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::array<unsigned char, 32> random{};
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
        return std::unexpected("no secure random source");
    std::string token;
    // The alphabet has 64 characters and 256 is a multiple of 64, so masking to six bits favours
    // none of them. Byte 0xC1 & 0x3F = 1 picks "B". The 32 characters carry 192 random bits and
    // pass is_valid_token.
    for (unsigned char b : random)
        token.push_back(alphabet[b & 0x3F]);
    OPENSSL_cleanse(random.data(), random.size());
    // The token is handed out only once it is stored; otherwise phones could pair with one that
    // the next start does not find.
    if (auto stored = store.set("phone-link-token", token); !stored) {
        cleanse(token);
        return std::unexpected(stored.error());
    }
    return token;
}

std::string computer_name(const NameSources& sources) {
    // Blank values count as unset, so they fall through to the next source instead of giving an
    // empty name.
    auto from_env = [&](const char* name) -> std::optional<std::string> {
        const char* value = sources.env(name);
        if (value && !text::trim_lossy(value).empty())
            return std::string(value);
        return std::nullopt;
    };
    std::optional<std::string> name = from_env("COMPUTERNAME");
    if (!name)
        name = from_env("HOSTNAME");
    if (!name) {
        // A file that cannot be opened leaves the buffer empty, which ends in the same fallback as
        // a blank file.
        std::ifstream in(sources.hostname_file);
        std::stringstream buffer;
        buffer << in.rdbuf();
        if (std::string trimmed = text::trim_lossy(buffer.str()); !trimmed.empty())
            name = trimmed;
    }
    return text::first_scalars(name.value_or("Pimu"), 48);
}

// Works on decoded characters, not bytes, so one character outside ASCII becomes a single "-".
// "_My PC!" becomes "-My-PC-".
std::string host_label(std::string_view name) {
    std::string out;
    for (char32_t c : text::decode(name)) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        out.push_back(keep ? static_cast<char>(c) : '-');
    }
    return out;
}

std::string announced_label(std::string_view name) {
    std::string label = host_label(name);
    auto first = label.find_first_not_of('-');
    if (first == std::string::npos)
        return "nimbar";
    // For "-My-PC-" the first kept index is 1 and the last is 5, so 5 - 1 + 1 = 5 characters
    // remain: "My-PC".
    label = label.substr(first, label.find_last_not_of('-') - first + 1).substr(0, 63);
    return label;
}

std::string instance_name(std::string_view name) {
    // The second trim is needed because the cut can end on a space: 47 letters, a space and more
    // text are cut to 48 characters, then trimmed to the 47 letters.
    std::string out = text::trim_lossy(text::first_scalars(text::trim_lossy(name), 48));
    return out.empty() ? "Pimu" : out;
}

std::string sha256_hex(std::span<const unsigned char> bytes) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(bytes.data(), bytes.size(), digest.data());
    return hex_encode(digest);
}

std::expected<Identity, std::string> make_identity() {
    PkeyPtr key(EVP_EC_gen("P-256"));
    X509Ptr cert(X509_new());
    if (!key || !cert)
        return std::unexpected(openssl_error("cannot make the key"));
    std::array<unsigned char, 16> serial{};
    if (RAND_bytes(serial.data(), static_cast<int>(serial.size())) != 1)
        return std::unexpected("no secure random source");
    serial[0] &= 0x7F;  // a positive serial number
    BIGNUM* bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
    // The number is written straight into the certificate's own serial field, so no separate
    // setter follows.
    bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
    BN_free(bn);
    X509_NAME* name = X509_get_subject_name(cert.get());
    // The order counts. The subject is filled in place before it is copied as issuer, which makes
    // the certificate self-issued, and signing comes last because the signature covers all the
    // other fields. X509_sign returns the signature's length, hence the test for more than 0.
    ok = ok && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>("Pimu phone link"), -1, -1, 0) == 1 &&
         X509_set_issuer_name(cert.get(), name) == 1 &&
         ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "20240101000000Z") == 1 &&
         ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "21240101000000Z") == 1 &&
         X509_set_pubkey(cert.get(), key.get()) == 1 && X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
    if (!ok)
        return std::unexpected(openssl_error("cannot make the certificate"));

    Identity out;
    // With a null output the i2d functions only return the length, which sizes the buffers for the
    // real encoding below.
    int cert_len = i2d_X509(cert.get(), nullptr);
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key.get());
    int key_len = info ? i2d_PKCS8_PRIV_KEY_INFO(info, nullptr) : -1;
    if (cert_len <= 0 || key_len <= 0) {
        PKCS8_PRIV_KEY_INFO_free(info);
        return std::unexpected(openssl_error("cannot encode the certificate"));
    }
    out.certificate.resize(static_cast<std::size_t>(cert_len));
    // Encoding moves this pointer past the written bytes, so the vector's data pointer is not
    // passed directly.
    unsigned char* p = out.certificate.data();
    i2d_X509(cert.get(), &p);
    std::vector<unsigned char> key_der(static_cast<std::size_t>(key_len));
    p = key_der.data();
    i2d_PKCS8_PRIV_KEY_INFO(info, &p);
    PKCS8_PRIV_KEY_INFO_free(info);
    // The vector is moved, so the key encoding stays in one buffer, which SecretBytes wipes.
    out.key = SecretBytes(std::move(key_der));
    out.fingerprint = sha256_hex(out.certificate);
    return out;
}

std::expected<Identity, std::string> load_or_make_identity(const SecretStore& store) {
    auto stored = stored_identity(store);
    if (!stored)
        return std::unexpected(fmt::format("the certificate could not be read: {}", stored.error()));
    if (*stored)
        return std::move(**stored);
    auto made = make_identity();
    if (!made)
        return std::unexpected(fmt::format("no secure storage for the certificate: {}", made.error()));
    // The hex text is as secret as the key, so it is wiped before the result of storing it is even
    // looked at.
    std::string key_hex = hex_encode(made->key.bytes());
    auto stored_key = store.set("phone-link-key", key_hex);
    cleanse(key_hex);
    if (!stored_key)
        return std::unexpected(fmt::format("no secure storage for the certificate: {}", stored_key.error()));
    // If this second write fails, the new key may sit beside an older certificate or none. The
    // next load sees that they do not match and makes a fresh pair.
    if (auto stored_cert = store.set("phone-link-cert", hex_encode(made->certificate)); !stored_cert)
        return std::unexpected(fmt::format("no secure storage for the certificate: {}", stored_cert.error()));
    return made;
}

std::expected<std::string, std::string> load_or_make_token(const SecretStore& store) {
    auto stored = store.get("phone-link-token");
    if (!stored)
        return std::unexpected(fmt::format("the pairing code could not be read: {}", stored.error()));
    // An invalid stored token is treated like a missing one, and new_pairing_token overwrites it.
    if (*stored && is_valid_token(**stored))
        return **stored;
    auto made = new_pairing_token(store);
    if (!made)
        return std::unexpected(fmt::format("no secure storage for the pairing code: {}", made.error()));
    return made;
}

}  // namespace pimu::phone_link
