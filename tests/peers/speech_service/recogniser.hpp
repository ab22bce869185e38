#pragma once
// Speech recognition for the peer's recognising mode, with pocketsphinx and its
// en-us model: the model (shared by every session), one utterance decoder, and
// a session's decoder running on its own thread.

#include "base/result.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

struct ps_decoder_s;

namespace vk::peers::speech_service {

inline constexpr std::uint32_t RECOGNITION_RATE = 16000;
// A partial result is looked for after this much audio (300 ms).
inline constexpr std::size_t PARTIAL_INTERVAL_SAMPLES = RECOGNITION_RATE * 3 / 10;

// The acoustic model and what the decoders may hear: the general language model
// and dictionary, or, with a vocabulary, a loop over its words with a dictionary
// of just those words (written to a private folder that lives as long as this).
class RecognitionModel {
public:
    [[nodiscard]] static Result<std::shared_ptr<const RecognitionModel>> load(
        const std::filesystem::path& model_dir, const std::vector<std::string>& vocabulary);
    ~RecognitionModel();
    RecognitionModel(const RecognitionModel&) = delete;
    RecognitionModel& operator=(const RecognitionModel&) = delete;

    [[nodiscard]] const std::filesystem::path& model_dir() const { return m_model_dir; }
    [[nodiscard]] const std::filesystem::path& dictionary() const { return m_dictionary; }
    // The JSGF word loop, empty without a vocabulary.
    [[nodiscard]] const std::string& grammar() const { return m_grammar; }

private:
    RecognitionModel() = default;
    std::filesystem::path m_model_dir;
    std::filesystem::path m_dictionary;
    std::filesystem::path m_private_dir;
    std::string m_grammar;
};

// One pocketsphinx decoder, one utterance at a time. Not shared between threads.
class Decoder {
public:
    [[nodiscard]] static Result<Decoder> create(const RecognitionModel& model);
    Decoder(Decoder&& other) noexcept;
    Decoder& operator=(Decoder&& other) noexcept;
    ~Decoder();

    [[nodiscard]] Result<void> start();
    [[nodiscard]] Result<void> feed(std::span<const std::int16_t> samples);
    // The words heard so far, space-separated.
    [[nodiscard]] std::string hypothesis();
    // Ends the utterance; its words (empty when none).
    [[nodiscard]] Result<std::string> finish();

private:
    explicit Decoder(ps_decoder_s* decoder) : m_decoder(decoder) {}
    ps_decoder_s* m_decoder = nullptr;
};

// The words of a whole 16 kHz recording.
[[nodiscard]] Result<std::string> transcribe(const RecognitionModel& model, std::span<const std::int16_t> samples);

// A session's utterance on its own thread. Messages for the client ("stt_partial",
// "stt_final", "stt_error", as JSON texts) go to `output` from that thread.
class SessionRecogniser {
public:
    using Output = std::function<void(std::string text)>;

    SessionRecogniser(std::shared_ptr<const RecognitionModel> model, std::uint64_t session_id, Output output);
    // Cancels what is left and joins the thread.
    ~SessionRecogniser();
    SessionRecogniser(const SessionRecogniser&) = delete;
    SessionRecogniser& operator=(const SessionRecogniser&) = delete;

    void feed(std::vector<std::int16_t> samples);
    // Finishes the utterance: "stt_final" with its words.
    void end();
    // Drops the utterance without an answer.
    void cancel();
    // True once the thread has nothing more to do.
    [[nodiscard]] bool done() const;

private:
    struct Command {
        enum class Kind : std::uint8_t { feed, end, cancel };
        Kind kind;
        std::vector<std::int16_t> samples;
    };
    void push(Command command);
    void run();
    void send(std::string_view type, const std::string& text);

    std::shared_ptr<const RecognitionModel> m_model;
    std::uint64_t m_session_id;
    Output m_output;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Command> m_commands;
    bool m_done = false;
    std::thread m_thread;
};

// A message of the recognising peer: {"session_id","text","type"} in name order.
[[nodiscard]] std::string session_text_message(std::string_view type, std::uint64_t session_id,
                                               const std::string& text);

}  // namespace vk::peers::speech_service
