// The recognising peer with real speech: phrases spoken by espeak-ng, resampled
// by the project's resampler and streamed as a session would stream them.

#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "base/time/clock.hpp"
#include "tests/peers/speech_service/peer.hpp"
#include "tests/peers/speech_service/recogniser.hpp"
#include "tests/peers/speech_service/test_client.hpp"
#include "tests/peers/speech_service/wav.hpp"
#include "transport/protocol_audio.hpp"
#include "transport/protocol_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vk::peers::speech_service {
namespace {

using namespace std::chrono_literals;
using test_support::Client;
using test_support::Received;
namespace protocol = transport::protocol;

// Every phrase the tests speak is made only of these words, so the vocabulary grammar can hear it.
const std::vector<std::string> VOCABULARY = {"hello", "world", "close", "the", "file", "green", "apple", "open"};
// Samples per streamed audio frame. At 16 kHz this is 32 ms.
constexpr std::size_t CHUNK = 512;

// One folder per process, as test programs run side by side; removed when the
// process ends.
struct ProcessFolder {
    std::filesystem::path path;
    // Runs at process exit for the static in temp_folder, removing every file the tests wrote.
    ~ProcessFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// The static local gives every test in the process the same folder. The pid keeps test programs
// running at the same time apart.
std::filesystem::path temp_folder() {
    static const ProcessFolder folder{std::filesystem::path(::testing::TempDir()) /
                                      ("speech-peer-recognition-" + std::to_string(::getpid()))};
    std::filesystem::create_directories(folder.path);
    return folder.path;
}

// espeak-ng's own rate (22050 Hz), as a fixture file.
std::filesystem::path spoken(const std::string& phrase) {
    // The phrase is the file name, so each phrase is spoken once per process and reused after
    // that.
    auto path = temp_folder() / (phrase + ".wav");
    if (std::filesystem::exists(path)) return path;
    process::Command command;
    command.program = "/usr/bin/espeak-ng";
    // "-w" writes the speech to the WAV file instead of playing it. The voice is fixed so the
    // recordings are the same from run to run.
    command.args = {"-v", "en-us+m3", "-w", path.string(), phrase};
    auto& clock = time::system_clock();
    auto ran = process::run(command, clock, clock.now() + 20s);
    // A failure is recorded but the path is still returned. The WAV parse in samples_16k then
    // fails as well.
    EXPECT_TRUE(ran && ran->status.success()) << (ran ? ran->stderr_bytes : ran.error().text);
    return path;
}

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Checks that espeak-ng wrote at 22050 Hz, then resamples to the recognition rate as float
// samples.
std::vector<float> samples_16k(const std::string& phrase) {
    auto wav = parse_wav(file_bytes(spoken(phrase)));
    EXPECT_TRUE(wav) << wav.error().text;
    EXPECT_EQ(wav->sample_rate, 22050u);
    auto samples = to_recognition_rate(*wav);
    EXPECT_TRUE(samples) << samples.error().text;
    return *samples;
}

// A 16 kHz mono 16-bit WAV file of the samples.
std::vector<std::uint8_t> wav_file(const std::vector<float>& samples, std::uint32_t rate = 16000,
                                   std::uint16_t channels = 1) {
    std::vector<std::uint8_t> pcm;
    protocol::append_pcm16le(samples, pcm);
    std::vector<std::uint8_t> out;
    // 44 bytes of RIFF/WAVE header come before the PCM data.
    out.reserve(44 + pcm.size());
    // Writes the low n bytes of v in little-endian order.
    auto put = [&](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    auto tag = [&](std::string_view t) {
        for (char c : t) out.push_back(static_cast<std::uint8_t>(c));
    };
    tag("RIFF");
    // The RIFF size counts everything after its own field: 36 header bytes after it plus the data.
    put(static_cast<std::uint32_t>(36 + pcm.size()), 4);
    tag("WAVE");
    tag("fmt ");
    // A 16-byte fmt chunk with format 1, which is PCM.
    put(16, 4);
    put(1, 2);
    put(channels, 2);
    put(rate, 4);
    // Byte rate and block align. For 16000 Hz mono 16-bit these are 32000 and 2.
    put(rate * channels * 2, 4);
    put(channels * 2, 2);
    put(16, 2);
    tag("data");
    put(static_cast<std::uint32_t>(pcm.size()), 4);
    out.insert(out.end(), pcm.begin(), pcm.end());
    return out;
}

std::string client_text(const protocol::ClientMessage& m) { return m.serialize(); }

std::string stream_start(std::uint64_t sid) {
    protocol::ClientMessage::StreamStart start;
    start.session_id = sid;
    return client_text(start);
}

// Streams the phrase as session `sid` does: "stream_start", 512-sample frames, "stream_end".
void stream_phrase(Client& client, std::uint64_t sid, const std::vector<float>& samples) {
    ASSERT_TRUE(client.send_text(stream_start(sid)));
    for (std::size_t at = 0; at < samples.size(); at += CHUNK) {
        // The last frame may be short. For 16000 samples, 31 full frames cover 15872 and a final
        // frame of 128 follows.
        const auto n = std::min(CHUNK, samples.size() - at);
        auto pcm = protocol::pcm16le_from_samples(std::span(samples).subspan(at, n));
        ASSERT_TRUE(client.send_binary(protocol::build_audio_frame(sid, pcm)));
    }
    ASSERT_TRUE(client.send_text(client_text(protocol::ClientMessage::StreamEnd{sid})));
}

struct Answer {
    std::string type;
    std::optional<std::uint64_t> session_id;
    std::string text;
};

// Unparsable text or a missing or mistyped field leaves the default (empty type, no session id,
// empty text).
Answer answer_of(const Received& r) {
    Answer a;
    auto v = json::parse(r.data);
    if (!v || !v->is_object()) return a;
    if (auto* t = v->find("type"); t && t->is_string()) a.type = *t->if_string();
    if (auto* s = v->find("session_id"); s && s->is_number()) a.session_id = s->if_number()->as_u64();
    if (auto* t = v->find("text"); t && t->is_string()) a.text = *t->if_string();
    return a;
}

// The session's answers up to its final (or error), partials included.
std::vector<Answer> answers_until_final(Client& client) {
    std::vector<Answer> out;
    for (;;) {
        // Anything but a text message within 15 s, such as a timeout or a close, ends the wait as
        // a failure.
        Received r = client.read_text(15s);
        if (r.kind != Received::Kind::text) {
            ADD_FAILURE() << "no final answer: " << r.data;
            return out;
        }
        out.push_back(answer_of(r));
        // The first answer that is not a partial, whether final or error, ends the list.
        if (out.back().type != "stt_partial") return out;
    }
}

Options recognising(std::vector<std::string> vocabulary = VOCABULARY) {
    Options o;
    o.tokens = {"tok"};
    o.mode = Mode::recognising;
    o.vocabulary = std::move(vocabulary);
    return o;
}

TEST(RecognisingPeer, HearsAStreamedPhraseWithAVocabulary) {
    const auto samples = samples_16k("hello world");
    SpeechServicePeer peer(recognising());
    ASSERT_TRUE(peer.start());
    Client client;
    // 101 is the HTTP status for a completed WebSocket upgrade.
    ASSERT_EQ(client.connect(peer.port()), 101u);
    stream_phrase(client, 7, samples);
    auto answers = answers_until_final(client);
    ASSERT_FALSE(answers.empty());
    const Answer& final_answer = answers.back();
    EXPECT_EQ(final_answer.type, "stt_final");
    EXPECT_EQ(final_answer.session_id, 7u);
    EXPECT_THAT(final_answer.text, testing::HasSubstr("hello"));
    EXPECT_THAT(final_answer.text, testing::HasSubstr("world"));
    // Each partial must name the session, carry words and differ from the one before. Below, the
    // partial count is bounded by the audio length: a 16000-sample phrase allows at most 3.
    for (std::size_t i = 0; i + 1 < answers.size(); ++i) {
        EXPECT_EQ(answers[i].session_id, 7u);
        EXPECT_FALSE(answers[i].text.empty());
        if (i > 0) {
            EXPECT_NE(answers[i].text, answers[i - 1].text);  // only when the hypothesis changed
        }
    }
    // One partial per 300 ms of audio at most.
    EXPECT_LE(answers.size() - 1, samples.size() / PARTIAL_INTERVAL_SAMPLES);
}

TEST(RecognisingPeer, DecodesAWholeWavFrameAndRefusesOtherFormats) {
    const auto samples = samples_16k("green apple");
    SpeechServicePeer peer(recognising());
    ASSERT_TRUE(peer.start());
    Client client;
    ASSERT_EQ(client.connect(peer.port()), 101u);

    // The whole WAV file goes as a single audio frame with no stream_start, and the exact words
    // are expected back.
    ASSERT_TRUE(client.send_binary(protocol::build_audio_frame(9, wav_file(samples))));
    auto answers = answers_until_final(client);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back().type, "stt_final");
    EXPECT_EQ(answers.back().session_id, 9u);
    EXPECT_EQ(answers.back().text, "green apple");

    // A 22050 Hz mono file and a 16000 Hz stereo file are both refused with the same message.
    for (auto [rate, channels] : {std::pair<std::uint32_t, std::uint16_t>{22050, 1}, {16000, 2}}) {
        ASSERT_TRUE(client.send_binary(protocol::build_audio_frame(10, wav_file(samples, rate, channels))));
        Answer a = answer_of(client.read_text());
        EXPECT_EQ(a.type, "stt_error");
        EXPECT_EQ(a.session_id, 10u);
        EXPECT_EQ(a.text, "WAV must be 16000 Hz mono");
    }
    // Offset 34 is the bits-per-sample field: 12 RIFF bytes, 8 chunk header bytes, then format 2,
    // channels 2, rate 4, byte rate 4 and block align 2.
    std::vector<std::uint8_t> eight_bit = wav_file(samples);
    eight_bit[34] = 8;  // bits per sample
    ASSERT_TRUE(client.send_binary(protocol::build_audio_frame(11, eight_bit)));
    EXPECT_EQ(answer_of(client.read_text()).type, "stt_error");
}

TEST(RecognisingPeer, AnswersHandshakesDropsCancelledStreamsAndEndsEmptyOnes) {
    SpeechServicePeer peer(recognising());
    ASSERT_TRUE(peer.start());
    Client client;
    ASSERT_EQ(client.connect(peer.port()), 101u);

    // The recognising peer answers realtime preparation as ready and assistant preparation as
    // unavailable.
    ASSERT_TRUE(client.send_text(client_text(protocol::ClientMessage::StreamPrepare{5})));
    Answer a = answer_of(client.read_text());
    EXPECT_EQ(a.type, "realtime_ready");
    EXPECT_EQ(a.session_id, 5u);
    ASSERT_TRUE(client.send_text(client_text(protocol::ClientMessage::AssistantPrepare{5})));
    a = answer_of(client.read_text());
    EXPECT_EQ(a.type, "assistant_unavailable");
    EXPECT_EQ(a.session_id, 5u);

    // Cancelled: no answer at all, not even the final of the silence.
    const std::vector<float> silence(16000, 0.0f);
    // Session 6 gets a second of silence, is cancelled, and then ended. The end must produce
    // nothing for it.
    ASSERT_TRUE(client.send_text(stream_start(6)));
    ASSERT_TRUE(client.send_binary(protocol::build_audio_frame(6, protocol::pcm16le_from_samples(silence))));
    ASSERT_TRUE(client.send_text(client_text(protocol::ClientMessage::Cancel{6})));
    ASSERT_TRUE(client.send_text(client_text(protocol::ClientMessage::StreamEnd{6})));

    // Silence ends with an empty final.
    ASSERT_TRUE(client.send_text(stream_start(8)));
    ASSERT_TRUE(client.send_binary(protocol::build_audio_frame(8, protocol::pcm16le_from_samples(silence))));
    ASSERT_TRUE(client.send_text(client_text(protocol::ClientMessage::StreamEnd{8})));
    // The first text that arrives must be session 8's final, which shows that session 6 sent
    // nothing before it.
    a = answer_of(client.read_text(15s));
    EXPECT_EQ(a.type, "stt_final");
    EXPECT_EQ(a.session_id, 8u);
    EXPECT_EQ(a.text, "");
    // No further message, such as a late answer for session 6, may follow.
    EXPECT_EQ(client.read(300ms).kind, Received::Kind::timed_out);
}

TEST(RecognisingPeer, AScriptRuleReplacesItsOwnAnswer) {
    Options o = recognising();
    // The rule fires on any stream_prepare, for every session and connection, with no limit on the
    // count. ${session_id} is filled in when the rule fires.
    o.script.rules.push_back({{"stream_prepare", std::nullopt, std::nullopt},
                              {Action::text(R"({"type":"realtime_unavailable","session_id":${session_id}})")},
                              std::nullopt});
    SpeechServicePeer peer(o);
    ASSERT_TRUE(peer.start());
    Client client;
    ASSERT_EQ(client.connect(peer.port()), 101u);
    ASSERT_TRUE(client.send_text(client_text(protocol::ClientMessage::StreamPrepare{4})));
    EXPECT_EQ(client.read_text().data, R"({"type":"realtime_unavailable","session_id":4})");
    EXPECT_EQ(client.read(300ms).kind, Received::Kind::timed_out);
}

TEST(RecognisingPeer, RefusesAVocabularyItCannotHear) {
    // "qzxqzx" is not in the dictionary, and "Hello" is not plain lower case. Both make the start
    // fail.
    for (const auto& words : {std::vector<std::string>{"hello", "qzxqzx"}, std::vector<std::string>{"Hello"}}) {
        SpeechServicePeer peer(recognising(words));
        EXPECT_FALSE(peer.start());
    }
    Options o = recognising();
    // A folder that does not exist fails the model file check.
    o.model_dir = temp_folder() / "no-model";
    SpeechServicePeer peer(o);
    auto started = peer.start();
    ASSERT_FALSE(started);
    EXPECT_THAT(started.error().text, testing::HasSubstr("speech model file missing"));
}

// The standalone program: a line on standard output, then the same service.
class PeerProgram {
public:
    explicit PeerProgram(std::vector<std::string> args) {
        process::Command command;
        command.program = VK_SPEECH_SERVICE_PEER;
        command.args = std::move(args);
        // Standard error is discarded, so only standard output is read.
        command.stderr_to = process::OutputTo::null();
        auto child = process::Child::spawn(command);
        EXPECT_TRUE(child) << child.error().text;
        if (child) m_child.emplace(std::move(*child));
    }

    // The first line of standard output, or empty after 15 s.
    std::string first_line() {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        // 100 ms polls let the deadline be checked between them. Reading one byte at a time leaves
        // nothing past the newline consumed.
        while (m_child && std::chrono::steady_clock::now() < deadline) {
            pollfd p{m_child->stdout_fd(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char c = 0;
            // End of file or a read error stops the loop, and the partial line is returned.
            if (::read(m_child->stdout_fd(), &c, 1) != 1) break;
            if (c == '\n') return line;
            line.push_back(c);
        }
        return line;
    }

private:
    std::optional<process::Child> m_child;  // killed and reaped when dropped
};

TEST(RecognisingPeer, TheProgramServesAndTranscribes) {
    const auto vocabulary = temp_folder() / "vocabulary.txt";
    {
        std::ofstream out(vocabulary);
        // One word per line is the file format passed with --vocabulary.
        for (const auto& w : VOCABULARY) out << w << "\n";
    }
    PeerProgram server({"--token", "tok", "--mode", "recognising", "--vocabulary", vocabulary.string()});
    const std::string line = server.first_line();
    const std::string prefix = "listening on ws://127.0.0.1:";
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    ASSERT_TRUE(line.ends_with("/ws/connect")) << line;
    // std::stoul reads the digits up to the "/", so for a port of 40123 the number is 40123.
    const auto port = static_cast<std::uint16_t>(std::stoul(line.substr(prefix.size())));

    Client client;
    ASSERT_EQ(client.connect(port), 101u);
    stream_phrase(client, 7, samples_16k("hello world"));
    auto answers = answers_until_final(client);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back().type, "stt_final");
    EXPECT_EQ(answers.back().session_id, 7u);
    EXPECT_THAT(answers.back().text, testing::AllOf(testing::HasSubstr("hello"), testing::HasSubstr("world")));

    // The transcribe mode prints the words of a WAV file. Its first output line must be exactly
    // the phrase.
    PeerProgram transcriber({"transcribe", spoken("close the file").string(), "--vocabulary", vocabulary.string()});
    EXPECT_EQ(transcriber.first_line(), "close the file");
}

}  // namespace
}  // namespace vk::peers::speech_service
