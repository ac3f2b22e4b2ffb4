/*
 * Implements the phone session's cryptography on OpenSSL: a handshake keyed by the room key, then
 * AES-256-GCM frames holding one padded line each. A valid init makes respond return the accept
 * message and two session keys, one for each direction. From then on seal_line and open_frame wrap
 * seal and open and keep the counters in the session keys, so frames must be opened in the order
 * they were sealed. Malformed or forged input comes back as an error value, while a failing random
 * source, MAC or key derivation ends the process.
 */
#include "phone_link/relay_crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/log.hpp"

namespace pimu::phone_link::relay_crypto {

namespace {

constexpr unsigned char k_version = 1;
constexpr unsigned char k_init = 1;
constexpr unsigned char k_accept = 2;
constexpr unsigned char k_data = 3;
constexpr std::size_t k_pad = 128;
constexpr std::size_t k_length_prefix = 4;

using Mac = std::array<unsigned char, 32>;

// Wipes a fixed buffer when it goes out of scope, on every path.
template <std::size_t N>
struct Wiped {
    std::array<unsigned char, N> bytes{};
    ~Wiped() { wipe(bytes); }
};

std::span<const unsigned char> as_bytes(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// HMAC-SHA256 of the concatenated parts (public values only: labels, room id, nonces).
Mac hmac(std::span<const unsigned char> key, std::initializer_list<std::span<const unsigned char>> parts) {
    std::vector<unsigned char> message;
    for (auto part : parts)
        message.insert(message.end(), part.begin(), part.end());
    Mac out{};
    unsigned int n = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), out.data(), &n) ||
        n != out.size()) {
        append_log("phone link: the MAC could not be computed");
        std::abort();
    }
    return out;
}

// The counter goes in big-endian at bytes 2 to 9: counter 258 gives 1 in byte 8 and 2 in byte 9,
// the rest zero.
std::array<unsigned char, header_size> header_of(std::uint64_t counter) {
    std::array<unsigned char, header_size> h{k_version, k_data};
    for (int i = 0; i < 8; ++i)
        h[2 + i] = static_cast<unsigned char>(counter >> (56 - 8 * i));
    return h;
}

// Direction in byte 0, three zero bytes, then the counter from the header. GCM loses its
// protection if a nonce repeats under one key, so a counter must not be used for two different
// frames.
std::array<unsigned char, 12> nonce_of(std::uint8_t direction, std::span<const unsigned char, header_size> header) {
    std::array<unsigned char, 12> n{direction};
    std::memcpy(n.data() + 4, header.data() + 2, 8);
    return n;
}

// Rounds line plus prefix up to a multiple of 128, so the frame size shows the line's length only
// roughly. A line of 0 to 124 bytes gives 128, one of 125 gives 256.
std::size_t padded_size(std::size_t line) {
    return (line + k_length_prefix + k_pad - 1) / k_pad * k_pad;
}

}  // namespace

// Holds the key and one cached cipher context for each direction of work. The contexts carry the
// state of the frame in progress, so one key must not be used for two frames at the same time.
struct AeadKey::Material {
    KeyBytes key{};
    EVP_CIPHER_CTX* encrypt = nullptr;
    EVP_CIPHER_CTX* decrypt = nullptr;
    ~Material() {
        EVP_CIPHER_CTX_free(encrypt);  // frees the schedule with its bytes cleared
        EVP_CIPHER_CTX_free(decrypt);
        wipe(key);
    }
    // A context with the key set for the one direction, made on first use.
    EVP_CIPHER_CTX* context(bool sealing) {
        // A reference to the member pointer, so that the new context is kept for later calls.
        EVP_CIPHER_CTX*& ctx = sealing ? encrypt : decrypt;
        if (!ctx) {
            ctx = EVP_CIPHER_CTX_new();
            // Sets the cipher and key but no nonce; seal and open supply that for each frame.
            int ok = ctx ? EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr, sealing ? 1 : 0) : 0;
            if (ok != 1) {
                append_log("phone link: the cipher could not be set up");
                std::abort();
            }
        }
        return ctx;
    }
};

// OPENSSL_cleanse is used because a plain memset on a buffer about to die may be optimised away.
void wipe(std::span<unsigned char> bytes) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
}

Nonce random_nonce() {
    Nonce n{};
    // Stops the process rather than hand out a predictable nonce, since the session keys'
    // freshness rests on it.
    if (RAND_bytes(n.data(), static_cast<int>(n.size())) != 1) {
        append_log("phone link: no secure random source");
        std::abort();
    }
    return n;
}

void hkdf_fill(std::span<const unsigned char> input_key, std::span<const unsigned char> salt, std::string_view info,
               std::span<unsigned char> out) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    std::size_t length = out.size();
    // An empty salt is passed as no salt at all: HKDF then uses 32 zero bytes, as an empty one means.
    bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1 &&
              (salt.empty() || EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.data(), static_cast<int>(salt.size())) == 1) &&
              EVP_PKEY_CTX_set1_hkdf_key(ctx, input_key.data(), static_cast<int>(input_key.size())) == 1 &&
              EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.data()),
                                          static_cast<int>(info.size())) == 1 &&
              EVP_PKEY_derive(ctx, out.data(), &length) == 1 && length == out.size();
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        append_log("phone link: key derivation failed");
        std::abort();
    }
}

// Without a salt the result depends on the room key and purpose alone, so it is the same in every
// session. Different purposes give unrelated keys.
KeyBytes derive_key(std::span<const unsigned char, key_size> room_key, std::string_view purpose) {
    KeyBytes out{};
    std::string info = fmt::format("{} {}", label, purpose);
    hkdf_fill(room_key, {}, info, out);
    return out;
}

AeadKey::AeadKey(std::span<const unsigned char, key_size> key) : m_key(std::make_unique<Material>()) {
    std::memcpy(m_key->key.data(), key.data(), key_size);
}
// Defaulted here and not in the class, because destroying the owned Material needs its full
// definition. A moved-from key owns none and must not be used for sealing or opening.
AeadKey::~AeadKey() = default;
AeadKey::AeadKey(AeadKey&& other) noexcept = default;
AeadKey& AeadKey::operator=(AeadKey&& other) noexcept = default;

AeadKey aead_key(std::span<const unsigned char, key_size> key) {
    return AeadKey(key);
}

// Binds a frame to its room, direction and header without sending these again: a frame carried
// into another room or reflected to its sender fails the tag check.
std::array<unsigned char, aad_size> frame_aad(std::string_view room_id, std::uint8_t direction,
                                              std::span<const unsigned char, header_size> header) {
    std::array<unsigned char, aad_size> aad{};
    // The room id is 22 characters wherever it is used; a shorter one leaves zeros (never valid).
    std::memcpy(aad.data(), label.data(), label.size());
    std::memcpy(aad.data() + label.size(), room_id.data(), std::min<std::size_t>(room_id.size(), 22));
    aad[label.size() + 22] = direction;
    std::memcpy(aad.data() + label.size() + 23, header.data(), header_size);
    return aad;
}

std::expected<Accepted, InitFailure> respond(std::span<const unsigned char, key_size> room_key,
                                             std::string_view room_id, std::span<const unsigned char> init,
                                             const Nonce& desktop_nonce) {
    if (init.size() != handshake_size || init[0] != k_version || init[1] != k_init)
        return std::unexpected(InitFailure::Malformed);
    // The header bytes that carry the counter in data frames must be zero in an init.
    for (std::size_t i = 2; i < header_size; ++i)
        if (init[i] != 0)
            return std::unexpected(InitFailure::Malformed);
    auto phone_nonce = init.subspan(header_size, nonce_size);
    Wiped<key_size> auth;
    auth.bytes = derive_key(room_key, "auth");
    Mac expected = hmac(auth.bytes, {as_bytes("init"), as_bytes(room_id), phone_nonce});
    // Compares in constant time, so the timing does not show how many leading bytes of a guessed
    // MAC were right.
    if (CRYPTO_memcmp(expected.data(), init.data() + header_size + nonce_size, expected.size()) != 0)
        return std::unexpected(InitFailure::BadMac);

    Accepted out;
    out.accept[0] = k_version;
    out.accept[1] = k_accept;
    std::memcpy(out.accept.data() + header_size, desktop_nonce.data(), nonce_size);
    // Covers both nonces, which ties the reply to this init. The different leading word keeps an
    // init MAC from passing as an accept MAC.
    Mac mac = hmac(auth.bytes, {as_bytes("accept"), as_bytes(room_id), phone_nonce, desktop_nonce});
    std::memcpy(out.accept.data() + header_size + nonce_size, mac.data(), mac.size());

    // Both nonces go into the salt, so each side contributes to the freshness of the session keys
    // even though the room key stays the same.
    std::array<unsigned char, 2 * nonce_size> salt{};
    std::memcpy(salt.data(), phone_nonce.data(), nonce_size);
    std::memcpy(salt.data() + nonce_size, desktop_nonce.data(), nonce_size);
    Wiped<2 * key_size> session;
    hkdf_fill(room_key, salt, fmt::format("{} session", label), session.bytes);
    // The first half of the derived bytes opens the phone's frames and the second seals ours. The
    // phone must take the halves the other way round, so swapping them here breaks every session.
    out.keys.receive = AeadKey(std::span<const unsigned char, key_size>(session.bytes.data(), key_size));
    out.keys.send = AeadKey(std::span<const unsigned char, key_size>(session.bytes.data() + key_size, key_size));
    return out;
}

std::expected<std::vector<unsigned char>, std::string> seal(const AeadKey& key, std::string_view room_id,
                                                            std::uint8_t direction, std::uint64_t counter,
                                                            std::string_view line) {
    if (line.size() > max_line)
        return std::unexpected("line too long");
    if (counter > last_counter)
        return std::unexpected("counter used up");
    auto header = header_of(counter);
    auto aad = frame_aad(room_id, direction, header);
    auto nonce = nonce_of(direction, header);
    std::size_t plain = padded_size(line.size());
    std::vector<unsigned char> frame(header_size + plain + tag_size);
    std::memcpy(frame.data(), header.data(), header_size);

    // The plaintext is fed in its three pieces (length, line, zero padding); it never exists whole.
    std::array<unsigned char, k_length_prefix> length{};
    for (std::size_t i = 0; i < k_length_prefix; ++i)
        length[i] = static_cast<unsigned char>(line.size() >> (24 - 8 * i));
    static constexpr std::array<unsigned char, k_pad> zeros{};
    EVP_CIPHER_CTX* ctx = key.material()->context(true);
    unsigned char* at = frame.data() + header_size;
    int n = 0;
    // Passing no cipher and no key keeps those already in the context and changes only the nonce.
    // The update with a null output feeds the additional data, which must come before any
    // plaintext.
    bool ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
              EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
              EVP_EncryptUpdate(ctx, at, &n, length.data(), static_cast<int>(length.size())) == 1;
    at += n;
    ok = ok && EVP_EncryptUpdate(ctx, at, &n, as_bytes(line).data(), static_cast<int>(line.size())) == 1;
    at += n;
    // At most 127, so the zero block is always long enough: a line of 125 bytes needs 256 - 4 -
    // 125 = 127.
    std::size_t pad = plain - k_length_prefix - line.size();
    ok = ok && EVP_EncryptUpdate(ctx, at, &n, zeros.data(), static_cast<int>(pad)) == 1;
    at += n;
    // GCM writes no further bytes at this point, but the tag can be read only after the final
    // call.
    ok = ok && EVP_EncryptFinal_ex(ctx, at, &n) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_size),
                             frame.data() + header_size + plain) == 1;
    if (!ok)
        return std::unexpected("sealing failed");
    return frame;
}

std::expected<std::string, std::string> open(const AeadKey& key, std::string_view room_id, std::uint8_t direction,
                                             std::uint64_t expected_counter, std::span<const unsigned char> frame) {
    if (frame.size() < min_frame || frame.size() > max_frame)
        return std::unexpected("frame size");
    if (frame[0] != k_version || frame[1] != k_data)
        return std::unexpected("frame kind");
    std::uint64_t counter = 0;
    for (std::size_t i = 2; i < header_size; ++i)
        counter = counter << 8 | frame[i];
    // Only the exact next counter is accepted, so a repeated, skipped or reordered frame is
    // refused before any decryption.
    if (counter > last_counter || counter != expected_counter)
        return std::unexpected("frame counter");
    auto header = frame.first<header_size>();
    auto aad = frame_aad(room_id, direction, header);
    auto nonce = nonce_of(direction, header);
    std::size_t size = frame.size() - min_frame;
    std::string plain(size, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    EVP_CIPHER_CTX* ctx = key.material()->context(false);
    std::array<unsigned char, tag_size> tag{};
    std::memcpy(tag.data(), frame.data() + frame.size() - tag_size, tag_size);
    int n = 0;
    // The decrypted bytes are not to be relied on until the final call has checked the tag, which
    // therefore has to be set before it.
    bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
              EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
              EVP_DecryptUpdate(ctx, out, &n, frame.data() + header_size, static_cast<int>(size)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_size), tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx, out + n, &n) == 1;
    // Clears the decrypted buffer on every return below; on success the returned line has already
    // been copied out.
    struct WipePlain {
        std::string& text;
        ~WipePlain() { OPENSSL_cleanse(text.data(), text.size()); }
    } wipe_plain{plain};
    if (!ok)
        return std::unexpected("frame tag");
    // Also guarantees that the four length bytes read next exist.
    if (size < k_pad || size % k_pad != 0)
        return std::unexpected("frame padding");
    std::size_t length = 0;
    for (std::size_t i = 0; i < k_length_prefix; ++i)
        length = length << 8 | out[i];
    // Keeps the line inside the plaintext: with 128 bytes the length may be at most 124.
    if (length > max_line || length + k_length_prefix > size)
        return std::unexpected("frame length");
    for (std::size_t i = k_length_prefix + length; i < size; ++i)
        if (out[i] != 0)
            return std::unexpected("frame padding");
    return plain.substr(k_length_prefix, length);
}

// Takes the next send counter and moves it on only after a successful seal. A failed call returns
// no frame, so its counter can serve the next line.
std::expected<std::vector<unsigned char>, std::string> seal_line(SessionKeys& keys, std::string_view room_id,
                                                                 std::string_view line) {
    if (keys.exhausted)
        return std::unexpected("counter used up");
    auto frame = seal(keys.send, room_id, keys.direction, keys.send_counter, line);
    if (!frame)
        return frame;
    // The last counter is marked as spent instead of being incremented, so no later call can seal
    // with it again.
    if (keys.send_counter == last_counter)
        keys.exhausted = true;
    else
        ++keys.send_counter;
    return frame;
}

// A refused frame leaves the expected counter as it was, so the genuine next frame can still be
// opened.
std::expected<std::string, std::string> open_frame(SessionKeys& keys, std::string_view room_id,
                                                   std::span<const unsigned char> frame) {
    auto line = open(keys.receive, room_id, phone_to_computer, keys.expected_receive, frame);
    if (line)
        ++keys.expected_receive;
    return line;
}

}  // namespace pimu::phone_link::relay_crypto
