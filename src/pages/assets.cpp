/*
 * Looks up files in the table built into the program, decompresses them on request and builds the
 * responses for the web views. Paths are compared whole, by one linear scan that find, read and
 * serve share. A path ending in .html gets extra work: its placeholders are filled first, and the
 * nonces that were drawn then go into a copy of the configured policy, so that body and header
 * agree. Decoded bytes are not cached, and the server's own policy stays as it was constructed.
 */
#include "pages/assets.hpp"

#include <algorithm>

#include <brotli/decode.h>
#include <fmt/format.h>
#include <openssl/rand.h>

#include "pages/assets_data.hpp"

namespace pimu::assets {

namespace {

Entry to_entry(const data::Entry& e) {
    return {e.path, e.content_type, e.size, e.stored};
}

const data::Entry* lookup(std::string_view path) {
    for (std::size_t i = 0; i < data::entry_count; ++i) {
        if (path == data::entries[i].path)
            return &data::entries[i];
    }
    return nullptr;
}

std::uint64_t secure_nonce() {
    std::uint64_t n = 0;
    // RAND_bytes only fails when the system's random source cannot seed it; a page must then not
    // get a guessable nonce, so stop rather than go on.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&n), sizeof n) != 1)
        std::abort();
    return n;
}

bool is_page(std::string_view path) {
    return path.ends_with(".html");
}

// Replaces every occurrence of `placeholder` with its own fresh nonce; returns the nonces in order.
std::vector<std::string> fill_nonces(std::string& body, std::string_view placeholder, const NonceSource& nonce) {
    std::vector<std::string> used;
    // The search resumes behind the inserted digits. With a 20-character placeholder at 10 and the
    // nonce 42, two characters take its place and the next search starts at 12.
    for (std::size_t at = body.find(placeholder); at != std::string::npos; at = body.find(placeholder, at)) {
        std::string n = std::to_string(nonce());
        body.replace(at, placeholder.size(), n);
        at += n.size();
        used.push_back(std::move(n));
    }
    return used;
}

void add_sources(std::vector<app_config::Directive>& policy, std::string_view name,
                 const std::vector<std::string>& sources) {
    // Returning before the lookup matters: a directive created here for no sources would hold only
    // 'self' and replace the fallback to default-src.
    if (sources.empty())
        return;
    auto it = std::find_if(policy.begin(), policy.end(), [&](const auto& d) { return d.name == name; });
    if (it == policy.end())
        it = policy.insert(policy.end(), {std::string(name), {}});
    auto& list = it->sources;
    // Puts 'self' in front if it is absent, then appends. A directive holding only data: that gets
    // one nonce ends as 'self' data: 'nonce-7'.
    if (std::find(list.begin(), list.end(), "'self'") == list.end())
        list.insert(list.begin(), "'self'");
    list.insert(list.end(), sources.begin(), sources.end());
}

}  // namespace

std::vector<Entry> entries() {
    std::vector<Entry> out;
    out.reserve(data::entry_count);
    for (std::size_t i = 0; i < data::entry_count; ++i)
        out.push_back(to_entry(data::entries[i]));
    return out;
}

std::optional<Entry> find(std::string_view path) {
    const auto* e = lookup(path);
    if (!e)
        return std::nullopt;
    return to_entry(*e);
}

std::expected<std::string, std::string> read(std::string_view path) {
    const auto* e = lookup(path);
    if (!e)
        return std::unexpected(fmt::format("no asset at {}", path));
    if (e->offset + e->stored > data::blob_size())
        return std::unexpected(fmt::format("asset {} lies outside the table", path));
    std::string out(e->size, '\0');
    // Goes in as the buffer's capacity and comes back as the number of bytes written, so a stream
    // shorter than its recorded size is caught below.
    std::size_t decoded = out.size();
    auto result = BrotliDecoderDecompress(e->stored, data::blob() + e->offset, &decoded,
                                          reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != e->size) {
        return std::unexpected(fmt::format("asset {} does not decode", path));
    }
    return out;
}

std::vector<std::string_view> script_hashes() {
    return {data::script_hashes, data::script_hashes + data::script_hash_count};
}

// An empty source is replaced by secure_nonce, so m_nonce can be called without a check.
Server::Server(std::vector<app_config::Directive> policy, NonceSource nonce)
    : m_policy(std::move(policy)), m_nonce(nonce ? std::move(nonce) : NonceSource(secure_nonce)) {}

Response Server::serve(std::string_view path) const {
    const auto* e = lookup(path);
    if (!e)
        return {404, "text/plain; charset=utf-8", {}, {}};
    // An entry that fails to decode gives the same 404 as an unknown path; the error text is
    // dropped here.
    auto body = read(path);
    if (!body)
        return {404, "text/plain; charset=utf-8", {}, {}};
    Response r{200, e->content_type, std::move(*body), {}};
    if (!is_page(path))
        return r;

    // Works on a copy, since nonces added to m_policy would pile up from one request to the next.
    auto policy = m_policy;
    std::vector<std::string> styles, scripts;
    for (auto& n : fill_nonces(r.body, style_nonce_placeholder, m_nonce))
        styles.push_back("'nonce-" + n + "'");
    for (auto& n : fill_nonces(r.body, script_nonce_placeholder, m_nonce))
        scripts.push_back("'nonce-" + n + "'");
    // No page has inline scripts, so a page's own hash list is empty: the nine module hashes are all.
    for (auto h : script_hashes())
        scripts.emplace_back(h);
    add_sources(policy, "style-src", styles);
    add_sources(policy, "script-src", scripts);
    r.policy = app_config::policy_text(policy);
    return r;
}

}  // namespace pimu::assets
