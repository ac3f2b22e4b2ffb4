// Fetching the speech models: each missing model file is streamed over HTTPS into a ".part" file
// under a size cap, checked against its SHA-256 and only then given its name. Progress goes out at
// most every 250 ms. Only data is fetched: the speech engine is the user's own installation, and
// nothing downloaded is ever run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/i18n_key.hpp"

namespace pimu::voice {

// One row of the model table.
struct ModelFile {
    std::string_view file;
    std::string_view sha256;  // lower-case hex
    std::optional<std::uint64_t> size;
};

inline constexpr ModelFile MODELS[] = {
    {"ggml-tiny.en.bin", "921e4cf8686fdd993dcd081a5da5b6c365bfde1162e72b08d75ac75289920b1f", 77'704'715},
    {"ggml-base.bin", "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe", 147'951'465},
    // Optional and not fetched: its size is not known, so the size cap cannot guard its download.
    {"ggml-large-v3-turbo-q5_0.bin", "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2", std::nullopt},
};
// Where the model files are published.
inline constexpr std::string_view models_url = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/";
// The allowance counted for the speech engine, and the whole download (engine plus the two base models).
inline constexpr std::uint64_t engine_allowance = 8'928'640;
inline constexpr std::uint64_t download_total = 234'584'820;
// A body may exceed the table's size by this much before it is cut off.
inline constexpr std::uint64_t size_slack = 1024;

// Voice mode needs the user's own build of whisper.cpp; this says how to get it on Linux.
inline constexpr std::string_view engine_missing_error = i18n::mark_key(
    "The speech engine isn't installed. Install your distribution's whisper.cpp package, or build whisper.cpp and "
    "put whisper-cli and whisper-server on your PATH — then click Download again for the models.");

// Where voice_download takes the model files from: the public location by default. Start-up may
// point it elsewhere (tests give a loopback HTTPS server, their own authority and small files of
// their own; the rows' texts must outlive the source).
struct ModelSource {
    std::string base_url = std::string(models_url);
    std::filesystem::path ca_file;  // empty: the system's authorities
    std::vector<ModelFile> rows{std::begin(MODELS), std::end(MODELS)};
    std::uint64_t total = download_total;
};

// The payload of "voice-download".
struct DownloadProgress {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};

struct DownloadTiming {
    std::chrono::seconds limit = std::chrono::seconds(3600);
    std::chrono::milliseconds report_every = std::chrono::milliseconds(250);
};

// What one download works with; the defaults are the product's, tests give their own table and a
// loopback address.
struct DownloadPlan {
    std::filesystem::path models;  // the models folder
    std::string base_url = std::string(models_url);
    std::filesystem::path ca_file;  // empty: the system's authorities
    std::span<const ModelFile> rows = MODELS;
    std::uint64_t total = download_total;
    std::function<void(const DownloadProgress&)> emit;
    DownloadTiming timing;
};

// Fetches one file into the models folder. The error is the one English sentence to show.
[[nodiscard]] std::expected<void, std::string> download_model(const DownloadPlan& plan, const ModelFile& row,
                                                              std::uint64_t done_before);

// The whole download: one at a time (a second call answers "Already downloading."), the engine
// first, then each base model that is missing; the final progress carries done = total. The flag
// `downloading` is set for the duration.
[[nodiscard]] std::expected<void, std::string> download_models(const DownloadPlan& plan,
                                                               std::atomic<bool>& downloading);

}  // namespace pimu::voice
