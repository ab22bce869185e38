/*
 * Describes what the pocketsphinx decoders may hear, owns single decoders, and runs one decoder
 * per session on a worker thread. RecognitionModel::load checks the model files and, given a
 * vocabulary, writes a dictionary of only those words into a private temporary folder and builds a
 * JSGF loop over them. Decoder::create then uses either that grammar or the general language
 * model. SessionRecogniser's public calls queue commands under m_mutex. run() takes them in order
 * on its thread, sends partial, final or error messages through the output callback, and sets
 * m_done when it stops, after which new commands are ignored.
 */
#include "tests/peers/speech_service/recogniser.hpp"

#include "base/json/json.hpp"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <fmt/core.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace vk::peers::speech_service {

namespace {

// Every failure in this file carries the code "recognition_failed" with a readable text.
Error recognition_error(std::string text) { return Error{"recognition_failed", std::move(text)}; }

// The library logs plenty to standard error by default.
void silence_library_log() {
    // call_once makes loads and decoder creations on several session threads set the log target
    // only once.
    static std::once_flag once;
    std::call_once(once, [] { err_set_logfp(nullptr); });
}

// Only a to z and the apostrophe are accepted, so "don't" passes while "Hello", "x1" and "" fail,
// before any lookup in the dictionary.
bool word_is_plain(std::string_view word) {
    if (word.empty()) return false;
    for (char c : word)
        if (!((c >= 'a' && c <= 'z') || c == '\'')) return false;
    return true;
}

}  // namespace

std::string session_text_message(std::string_view type, std::uint64_t session_id, const std::string& text) {
    return json::write(json::Value(json::Object{{"type", type}, {"session_id", session_id}, {"text", text}}));
}

// With an empty vocabulary the model keeps the general dictionary and an empty grammar, so
// decoders fall back to the language model. Otherwise every word must be plain and present in the
// dictionary, or load fails.
Result<std::shared_ptr<const RecognitionModel>> RecognitionModel::load(const std::filesystem::path& model_dir,
                                                                       const std::vector<std::string>& vocabulary) {
    silence_library_log();
    // Uses new because the constructor is private, which std::make_shared cannot reach.
    std::shared_ptr<RecognitionModel> model(new RecognitionModel());
    model->m_model_dir = model_dir;
    const auto general_dictionary = model_dir / "cmudict-en-us.dict";
    // The error_code overload makes an unreadable path count as missing instead of throwing.
    std::error_code ec;
    for (const auto& needed : {model_dir / "en-us" / "mdef", general_dictionary, model_dir / "en-us.lm.bin"})
        if (!std::filesystem::is_regular_file(needed, ec))
            return fail(recognition_error(fmt::format("speech model file missing: {}", needed.string())));
    if (vocabulary.empty()) {
        model->m_dictionary = general_dictionary;
        return std::shared_ptr<const RecognitionModel>(std::move(model));
    }

    // The set removes duplicate words and keeps them sorted. std::less<> allows the string_view
    // lookup below without building a string.
    std::set<std::string, std::less<>> words;
    for (const auto& w : vocabulary) {
        if (!word_is_plain(w)) return fail(recognition_error(fmt::format("not a plain lower-case word: {}", w)));
        words.insert(w);
    }
    // Only the vocabulary's entries (and their alternative pronunciations,
    // "word(2)"): loading the whole dictionary per decoder costs most of a second.
    std::ifstream in(general_dictionary);
    std::string line;
    std::string small;
    std::set<std::string, std::less<>> found;
    while (std::getline(in, line)) {
        // Lines without a space carry no pronunciation and are skipped.
        const auto space = line.find(' ');
        if (space == std::string::npos) continue;
        std::string_view entry(line.data(), space);
        // Strips a "(2)" style suffix, so "hello(2) ..." matches "hello" and the alternative
        // pronunciation is copied too.
        if (auto paren = entry.find('('); paren != std::string_view::npos) entry = entry.substr(0, paren);
        if (auto it = words.find(entry); it != words.end()) {
            found.insert(*it);
            small += line;
            small += '\n';
        }
    }
    // Checks the words in sorted order and reports the first one with no entry at all.
    for (const auto& w : words)
        if (!found.contains(w)) return fail(recognition_error(fmt::format("word not in the dictionary: {}", w)));

    // mkdtemp replaces the trailing XXXXXX in place, so it writes into the string's own buffer.
    std::string templ = (std::filesystem::temp_directory_path() / "vk-speech-peer-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) return fail(recognition_error("cannot make the dictionary folder"));
    // Set before the dictionary is written, so the destructor removes the folder even when the
    // write below fails and the model is dropped.
    model->m_private_dir = templ;
    model->m_dictionary = model->m_private_dir / "vocabulary.dict";
    std::ofstream out(model->m_dictionary);
    out << small;
    out.close();
    // Checking after close() also catches a failure that only shows when the data is flushed.
    if (!out) return fail(recognition_error("cannot write the vocabulary dictionary"));

    std::string alternatives;
    // For the words {"apple", "hello"} this gives "apple | hello". The trailing * lets the grammar
    // accept any sequence of them, including none.
    for (const auto& w : words) alternatives += (alternatives.empty() ? "" : " | ") + w;
    model->m_grammar = "#JSGF V1.0;\ngrammar vocabulary;\npublic <utterance> = ( " + alternatives + " )* ;\n";
    return std::shared_ptr<const RecognitionModel>(std::move(model));
}

// Only a vocabulary model has a private folder. The error_code overload keeps destruction from
// throwing.
RecognitionModel::~RecognitionModel() {
    if (!m_private_dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_private_dir, ec);
    }
}

Result<Decoder> Decoder::create(const RecognitionModel& model) {
    silence_library_log();
    const std::string hmm = (model.model_dir() / "en-us").string();
    const std::string dict = model.dictionary().string();
    const std::string lm = (model.model_dir() / "en-us.lm.bin").string();
    // With a grammar, -lm is left out so that the JSGF search set up below is the one used.
    cmd_ln_t* config =
        model.grammar().empty()
            ? cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-dict", dict.c_str(), "-lm", lm.c_str(), nullptr)
            : cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-dict", dict.c_str(), nullptr);
    if (config == nullptr) return fail(recognition_error("decoder configuration refused"));
    ps_decoder_t* ps = ps_init(config);
    // This function's reference to the configuration is dropped whether or not ps_init succeeded.
    cmd_ln_free_r(config);
    if (ps == nullptr) return fail(recognition_error("decoder did not start"));
    // Wrapped before the grammar is set up, so an early return below frees the decoder through the
    // destructor.
    Decoder decoder(ps);
    if (!model.grammar().empty()) {
        // Registers the grammar under the name "vocabulary" and then makes it the active search.
        // Either step failing refuses the model.
        if (ps_set_jsgf_string(ps, "vocabulary", model.grammar().c_str()) < 0 || ps_set_search(ps, "vocabulary") < 0)
            return fail(recognition_error("vocabulary grammar refused"));
    }
    return decoder;
}

// The moved-from object holds nullptr, so its destructor does not free the same decoder.
Decoder::Decoder(Decoder&& other) noexcept : m_decoder(std::exchange(other.m_decoder, nullptr)) {}

Decoder& Decoder::operator=(Decoder&& other) noexcept {
    // The self-move guard stops the decoder from freeing the pointer it is about to keep.
    if (this != &other) {
        if (m_decoder) ps_free(m_decoder);
        m_decoder = std::exchange(other.m_decoder, nullptr);
    }
    return *this;
}

Decoder::~Decoder() {
    if (m_decoder) ps_free(m_decoder);
}

Result<void> Decoder::start() {
    if (ps_start_utt(m_decoder) < 0) return fail(recognition_error("utterance did not start"));
    return {};
}

Result<void> Decoder::feed(std::span<const std::int16_t> samples) {
    // An empty span succeeds without calling the library.
    if (samples.empty()) return {};
    // The two FALSE flags keep searching on and mark the data as part of an utterance rather than
    // a whole one.
    if (ps_process_raw(m_decoder, samples.data(), samples.size(), FALSE, FALSE) < 0)
        return fail(recognition_error("audio refused by the decoder"));
    return {};
}

std::string Decoder::hypothesis() {
    // The score is asked for but not used.
    int32 score = 0;
    const char* hyp = ps_get_hyp(m_decoder, &score);
    // When nothing has been recognised yet, the library's null answer becomes an empty string.
    return hyp ? std::string(hyp) : std::string();
}

Result<std::string> Decoder::finish() {
    if (ps_end_utt(m_decoder) < 0) return fail(recognition_error("utterance did not end"));
    return hypothesis();
}

// A one-shot path: the whole recording goes to the decoder in a single feed, and the decoder is
// freed on return.
Result<std::string> transcribe(const RecognitionModel& model, std::span<const std::int16_t> samples) {
    auto decoder = VK_TRY(Decoder::create(model));
    VK_TRY(decoder.start());
    VK_TRY(decoder.feed(samples));
    return decoder.finish();
}

SessionRecogniser::SessionRecogniser(std::shared_ptr<const RecognitionModel> model, std::uint64_t session_id,
                                     Output output)
    : m_model(std::move(model)), m_session_id(session_id), m_output(std::move(output)) {
    // Started in the body, after every member is initialised, because run() uses all of them.
    m_thread = std::thread([this] { run(); });
}

SessionRecogniser::~SessionRecogniser() {
    // Cancel wakes a thread that is waiting for commands. If the thread has already stopped, push
    // ignores the command and join returns at once.
    cancel();
    if (m_thread.joinable()) m_thread.join();
}

void SessionRecogniser::feed(std::vector<std::int16_t> samples) { push({Command::Kind::feed, std::move(samples)}); }
void SessionRecogniser::end() { push({Command::Kind::end, {}}); }
void SessionRecogniser::cancel() { push({Command::Kind::cancel, {}}); }

bool SessionRecogniser::done() const {
    std::lock_guard lock(m_mutex);
    return m_done;
}

// After m_done is set, commands are dropped silently. The notify happens outside the lock.
void SessionRecogniser::push(Command command) {
    {
        std::lock_guard lock(m_mutex);
        if (m_done) return;
        m_commands.push_back(std::move(command));
    }
    m_wake.notify_one();
}

void SessionRecogniser::send(std::string_view type, const std::string& text) {
    m_output(session_text_message(type, m_session_id, text));
}

void SessionRecogniser::run() {
    // Clearing the queue frees any audio still waiting. Setting m_done makes later feed, end and
    // cancel calls no-ops.
    auto finish_thread = [this] {
        std::lock_guard lock(m_mutex);
        m_done = true;
        m_commands.clear();
    };
    // The decoder is built on this thread, so the constructor does not wait for it. A creation
    // error is folded into `started`.
    auto decoder = Decoder::create(*m_model);
    Result<void> started = decoder ? decoder->start() : Result<void>(fail(decoder.error()));
    std::string last_partial;
    std::size_t since_partial = 0;
    for (;;) {
        Command command;
        {
            std::unique_lock lock(m_mutex);
            // The predicate covers spurious wakeups and commands pushed before the wait began.
            m_wake.wait(lock, [this] { return !m_commands.empty(); });
            command = std::move(m_commands.front());
            m_commands.pop_front();
        }
        // Cancel ends the thread with no message, even when a start failure is still unreported.
        if (command.kind == Command::Kind::cancel) break;
        if (!started) {
            // The failure is the session's answer, whatever it sends next.
            send("stt_error", started.error().text);
            break;
        }
        // End always stops the thread, after exactly one final or error message.
        if (command.kind == Command::Kind::end) {
            auto words = decoder->finish();
            if (words) send("stt_final", *words);
            else send("stt_error", words.error().text);
            break;
        }
        if (auto fed = decoder->feed(command.samples); !fed) {
            send("stt_error", fed.error().text);
            break;
        }
        // With 512-sample frames and an interval of 4800, the tenth frame brings the count to
        // 5120. The hypothesis is checked and the count goes back to 0, dropping the 320 extra
        // samples.
        since_partial += command.samples.size();
        if (since_partial >= PARTIAL_INTERVAL_SAMPLES) {
            since_partial = 0;
            std::string hyp = decoder->hypothesis();
            // An empty or unchanged hypothesis is not sent, so consecutive partials always differ.
            if (!hyp.empty() && hyp != last_partial) {
                last_partial = hyp;
                send("stt_partial", hyp);
            }
        }
    }
    finish_thread();
}

}  // namespace vk::peers::speech_service
