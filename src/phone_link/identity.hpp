// The phone link's identity: the TLS key and self-signed certificate phones pin by fingerprint,
// the pairing token, and the names the computer shows itself under. Key material is kept in
// buffers that are wiped when they are dropped.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pimu::phone_link {

// The phone link's only road to the secret store (internal secrets only).
struct SecretStore {
    // Nothing when the secret is absent; the error when the store could not be asked (a keyring that
    // is locked or late), which callers must not take for absent and replace.
    std::function<std::expected<std::optional<std::string>, std::string>(std::string_view name)> get;
    // An empty value removes the secret.
    std::function<std::expected<void, std::string>(std::string_view name, std::string_view value)> set;
};

// Bytes wiped with OPENSSL_cleanse when dropped (a plain memset may be optimised away).
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::vector<unsigned char> bytes) : m_bytes(std::move(bytes)) {}
    SecretBytes(const SecretBytes&) = default;
    SecretBytes& operator=(const SecretBytes&) = default;
    SecretBytes(SecretBytes&&) noexcept = default;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes();
    [[nodiscard]] const std::vector<unsigned char>& bytes() const { return m_bytes; }

private:
    std::vector<unsigned char> m_bytes;
};

// Wipes a text that held secret material.
void cleanse(std::string& text);

// Two lowercase hexadecimal digits per byte.
[[nodiscard]] std::string hex_encode(std::span<const unsigned char> bytes);
// Absent for empty text, odd length, a byte outside ASCII or a pair that is not two hex digits.
[[nodiscard]] std::optional<std::vector<unsigned char>> hex_decode(std::string_view text);

// 16 to 128 characters of A-Z, a-z, 0-9, "-" and "_".
[[nodiscard]] bool is_valid_token(std::string_view token);
// 32 characters drawn from the system's secure random source, stored as "phone-link-token".
[[nodiscard]] std::expected<std::string, std::string> new_pairing_token(const SecretStore& store);

// Where the computer name comes from; the defaults read the real environment and /etc/hostname.
struct NameSources {
    std::function<const char*(const char*)> env = [](const char* n) { return std::getenv(n); };
    std::filesystem::path hostname_file = "/etc/hostname";
};
// COMPUTERNAME, then HOSTNAME (each only when it holds more than white space, used untrimmed),
// then the trimmed hostname file, then "Pimu"; cut to 48 characters.
[[nodiscard]] std::string computer_name(const NameSources& sources = {});
// ASCII letters and digits stay; every other character becomes "-".
[[nodiscard]] std::string host_label(std::string_view name);
// The label the computer is announced under: host_label without leading and trailing "-", at most
// 63 characters, "nimbar" when nothing is left.
[[nodiscard]] std::string announced_label(std::string_view name);
// The announced instance name: trimmed, 48 characters, trimmed again, "Pimu" when empty.
[[nodiscard]] std::string instance_name(std::string_view name);

struct Identity {
    std::vector<unsigned char> certificate;  // DER
    SecretBytes key;                         // PKCS#8 DER
    std::string fingerprint;                 // SHA-256 of the certificate DER, lowercase hex
};

// SHA-256 of the bytes as 64 lowercase hex digits.
[[nodiscard]] std::string sha256_hex(std::span<const unsigned char> bytes);

// A new P-256 key and its self-signed certificate ("Pimu phone link", 2024-01-01 to 2124-01-01).
[[nodiscard]] std::expected<Identity, std::string> make_identity();
// The stored identity when it is usable (the key parses, the certificate parses and belongs to the
// key), else a new one, stored key first. A store failure is
// "no secure storage for the certificate: {}"; a store that cannot be read is
// "the certificate could not be read: {}", and nothing is made or stored then.
[[nodiscard]] std::expected<Identity, std::string> load_or_make_identity(const SecretStore& store);
// The stored token when valid, else a new one; failure is "no secure storage for the pairing code: {}",
// or "the pairing code could not be read: {}" when the store cannot be read (nothing is made then).
[[nodiscard]] std::expected<std::string, std::string> load_or_make_token(const SecretStore& store);

}  // namespace pimu::phone_link
