/*
 * Brings the speech models onto the disk one after another. download_models claims the shared
 * flag, makes the folder, looks for the engine and calls download_model for each sized row whose
 * file is absent, adding up the bytes counted so far. download_model streams the body into a part
 * file while hashing it, and the rename at its end is what makes the file count as present on the
 * next attempt. The first failure ends the whole run with its message.
 */
#include "voice/download.hpp"

#include <atomic>
#include <fstream>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <boost/beast/http/status.hpp>

#include "core/data_dir.hpp"
#include "core/net.hpp"
#include "voice/server.hpp"

namespace fs = std::filesystem;

namespace pimu::voice {

namespace {

struct DigestFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// High half first, so the byte 0xAF becomes "af"; the digits are lower-case because the result is
// compared with the table's text as it is.
std::string hex(const unsigned char* bytes, unsigned length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned k = 0; k < length; ++k) {
        out.push_back(digits[bytes[k] >> 4]);
        out.push_back(digits[bytes[k] & 0xF]);
    }
    return out;
}

// "404 Not Found": the code and its standard reason phrase.
std::string status_text(long code) {
    // A code without a known phrase gives an empty or placeholder text, and then the number stands
    // alone.
    auto phrase = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(code));
    std::string reason(phrase.data(), phrase.size());
    return reason.empty() || reason == "<unknown-status>" ? std::to_string(code) : fmt::format("{} {}", code, reason);
}

// Clears the flag on every way out of the download.
struct FlagClear {
    std::atomic<bool>& flag;
    ~FlagClear() { flag.store(false); }
};

}  // namespace

std::expected<void, std::string> download_model(const DownloadPlan& plan, const ModelFile& row,
                                                std::uint64_t done_before) {
    std::string url = plan.base_url + std::string(row.file);
    auto client = net::http_client(url, plan.timing.limit);
    if (!client)
        return std::unexpected(client.error());
    auto response = client->send({.url = url, .ca_file = plan.ca_file.string()});
    if (!response)
        return std::unexpected(response.error());
    if (response->status() < 200 || response->status() > 299)
        return std::unexpected(fmt::format("{}: HTTP {}", row.file, status_text(response->status())));

    fs::path target = plan.models / row.file;
    fs::path part = fs::path(target).replace_extension("part");
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out)
        return std::unexpected(fmt::format("{}: could not be written", part.filename().string()));
    std::unique_ptr<EVP_MD_CTX, DigestFree> digest(EVP_MD_CTX_new());
    EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
    std::uint64_t counter = 0;
    // For a row of 77,704,715 bytes the cap is 77,705,739. A row without a size would be cut off
    // after 1,024 bytes, so download_models leaves such rows out.
    std::uint64_t cap = row.size.value_or(0) + size_slack;
    auto last_report = std::chrono::steady_clock::now();

    while (true) {
        // The result has two levels: no outer value is a failed transfer, an outer value with
        // nothing in it is the end of the body.
        auto chunk = response->next_chunk();
        if (!chunk)
            return std::unexpected(chunk.error());  // the part file stays; the next attempt truncates it
        if (!*chunk)
            break;
        counter += (*chunk)->size();
        if (counter > cap) {
            out.close();
            std::error_code ec;
            fs::remove(part, ec);
            return std::unexpected(fmt::format("{} is bigger than expected.", row.file));
        }
        EVP_DigestUpdate(digest.get(), (*chunk)->data(), (*chunk)->size());
        out.write((*chunk)->data(), static_cast<std::streamsize>((*chunk)->size()));
        if (!out)
            return std::unexpected(fmt::format("{}: could not be written", part.filename().string()));
        // The whole is said once, after the last file is checked and in place.
        auto now = std::chrono::steady_clock::now();
        if (now - last_report > plan.timing.report_every && done_before + counter < plan.total) {
            last_report = now;
            if (plan.emit)
                plan.emit({done_before + counter, plan.total});
        }
    }
    // Closing writes out what is still buffered, so a full disk may show only here; the stream is
    // tested again before the file can get its name.
    out.close();
    if (!out)
        return std::unexpected(fmt::format("{}: could not be written", part.filename().string()));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned md_length = 0;
    EVP_DigestFinal_ex(digest.get(), md, &md_length);
    if (hex(md, md_length) != row.sha256) {
        std::error_code ec;
        fs::remove(part, ec);
        return std::unexpected(fmt::format("{} didn't match its checksum, so it was thrown away.", row.file));
    }
    std::error_code ec;
    fs::rename(part, target, ec);
    if (ec)
        return std::unexpected(ec.message());
    return {};
}

std::expected<void, std::string> download_models(const DownloadPlan& plan, std::atomic<bool>& downloading) {
    // exchange tests and sets in one step, so of two calls at once one is refused. FlagClear is
    // made after that test, or the refused call would clear the flag of the running one.
    if (downloading.exchange(true))
        return std::unexpected(std::string(i18n::mark_key("Already downloading.")));
    FlagClear clear{downloading};
    std::error_code ec;
    fs::create_directories(plan.models, ec);
    if (ec)
        return std::unexpected(ec.message());
    std::uint64_t done = 0;
    if (!find_engine(plan.models))
        return std::unexpected(std::string(engine_missing_error));
    // The engine counts as done although nothing is fetched for it: 8,928,640 + 77,704,715 +
    // 147,951,465 gives the default total of 234,584,820.
    done += engine_allowance;
    for (const auto& row : plan.rows) {
        if (!row.size)
            continue;  // the optional large model: see MODELS
        if (fs::exists(plan.models / row.file, ec)) {
            done += *row.size;
            continue;
        }
        if (auto fetched = download_model(plan, row, done); !fetched)
            return fetched;
        done += *row.size;
    }
    if (plan.emit)
        plan.emit({plan.total, plan.total});
    return {};
}

}  // namespace pimu::voice
