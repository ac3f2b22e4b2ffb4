// The local speech servers: one whisper-server per model, started at the start of each listening
// run so that a short utterance is transcribed without loading a model, and the command-line
// recogniser (whisper-cli) as the fallback while a server does not answer. The programs are the
// user's own installation of whisper.cpp; nothing downloaded is ever run.
//
// Servers is the table of running servers; its methods may be called from any thread (the
// listening thread and the partial-transcript thread transcribe while the start-up thread starts).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pimu::procs {
class Child;
}

namespace pimu::voice {

// The models folder inside the data folder: the model files, "engine" (the programs may be put
// there), "tmp" (the fallback's WAV files).
[[nodiscard]] std::filesystem::path models_dir(const std::filesystem::path& data_dir);

// The whisper-cli program: in the models folder's "engine" subfolder (at most 4 levels down, the
// name in any ASCII case), else on the command search path. Nothing when neither has it.
[[nodiscard]] std::optional<std::filesystem::path> find_engine(const std::filesystem::path& models_dir);

// What each model is for, and how its server is started.
struct ModelRole {
    std::string_view file;
    std::string_view language;
    unsigned audio_context;
};
// Wake words and speech interruptions.
inline constexpr ModelRole tiny_model{"ggml-tiny.en.bin", "en", 520};
// Second pass, partial transcripts, requests.
inline constexpr ModelRole base_model{"ggml-base.bin", "auto", 1000};
// Third pass and requests; optional, used only when its file is there.
inline constexpr ModelRole large_model{"ggml-large-v3-turbo-q5_0.bin", "auto", 768};

}  // namespace pimu::voice

namespace pimu::voice::server {

struct Timing {
    // How long a new server may take to accept a connection, and how it is polled.
    std::chrono::milliseconds start_wait = std::chrono::seconds(30);
    std::chrono::milliseconds connect_try = std::chrono::milliseconds(200);
    std::chrono::milliseconds start_poll = std::chrono::milliseconds(100);
    // The transcription request.
    std::chrono::milliseconds request_connect = std::chrono::seconds(2);
    std::chrono::milliseconds request_write = std::chrono::seconds(10);
    std::chrono::milliseconds request_read = std::chrono::seconds(30);
    // The command-line fallback.
    std::chrono::seconds cli_limit = std::chrono::seconds(30);
};

inline constexpr std::string_view pid_file_name = "whisper-servers.pid";
inline constexpr std::size_t cli_output_cap = 262'144;

class Servers {
public:
    explicit Servers(std::filesystem::path data_dir, Timing timing = {});
    // Ends every server still running.
    ~Servers();
    Servers(const Servers&) = delete;
    Servers& operator=(const Servers&) = delete;

    // Starts the tiny, base and (when present) large model's servers one after the other; ends
    // them again when `stop` is set by then.
    void start_all(const std::atomic<bool>& stop);
    // Starts one model's server unless it runs already, and waits until it accepts connections.
    void start_one(std::string_view model_file, const std::filesystem::path& model_path, std::string_view language,
                   unsigned audio_context);
    // Kills and reaps every server, and deletes the pid file.
    void stop_all();
    [[nodiscard]] std::optional<std::uint16_t> port_for(std::string_view model_file) const;

    // Transcribes mono 16 kHz samples with the model's server, or the command-line recogniser when
    // the server does not answer. Nothing when no engine is installed or nothing was heard.
    [[nodiscard]] std::optional<std::string> transcribe(std::span<const float> samples, std::string_view model_file,
                                                        std::string_view language,
                                                        std::optional<std::string_view> prompt);

    // Ends the servers an earlier run of the program left (named in the pid file), at most once.
    void reap_leftovers();

    [[nodiscard]] const std::filesystem::path& models() const { return m_models; }
    [[nodiscard]] std::filesystem::path pid_file() const { return m_data / pid_file_name; }

private:
    struct Running {
        std::string model_file;
        std::uint16_t port;
        std::shared_ptr<procs::Child> child;
    };
    [[nodiscard]] std::optional<Running> running_for(std::string_view model_file) const;
    // The server's answer; nothing when the exchange failed and the fallback should run.
    std::optional<std::optional<std::string>> ask_server(std::uint16_t port, std::string_view wav,
                                                         std::string_view language,
                                                         std::optional<std::string_view> prompt) const;
    std::optional<std::string> run_cli(std::span<const float> samples, const std::filesystem::path& model,
                                       std::string_view wav, std::string_view language,
                                       std::optional<std::string_view> prompt);

    std::filesystem::path m_data;
    std::filesystem::path m_models;
    Timing m_timing;
    mutable std::mutex m_mutex;
    std::vector<Running> m_running;  // guarded by m_mutex
    std::once_flag m_reaped;
    std::atomic<unsigned> m_wav_counter{0};
};

}  // namespace pimu::voice::server
