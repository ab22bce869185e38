/*
 * Runs HTTP requests through the dynamically loaded libcurl table in two ways. perform() drives
 * one blocking transfer: it copies the shared Environment under a mutex, fills a Transfer that the
 * body, header and progress callbacks write into, and maps a curl failure to an Error whose text
 * masks the host. send() runs perform() on a blocking pool and cancels it when the awaiting task
 * ends. get_streamed() drives a group of HTTPS GETs on one multi handle, passing each head and
 * chunk to its sink and returning one StreamOutcome per request in input order.
 */
#include "base/http/http.hpp"

#include "base/async/cancel.hpp"
#include "base/async/runtime.hpp"

#include "base/http/curl_library.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

namespace vk::http {

namespace {

// Guards every read and swap of environment_slot(), which ScopedEnvironment and environment()
// share across threads.
std::mutex& environment_mutex() {
    static std::mutex m;
    return m;
}
Environment& environment_slot() {
    static Environment env;
    return env;
}

// The loaded library; only called once `open_curl` succeeded (a handle that
// exists was made through it).
const Curl& curl() { return **open_curl(); }

// Turns open_curl's string error into a client Error, so callers can VK_TRY it before anything
// calls curl().
Result<void, Error> load_curl() {
    auto opened = open_curl();
    if (!opened) return fail(Error{ErrorKind::client, "the HTTP library is unavailable: " + opened.error(), true});
    return {};
}

// Easy and List only ever hold pointers the loaded library returned, so curl() is valid here; a
// null pointer never reaches a deleter because unique_ptr skips it.
struct EasyDeleter {
    void operator()(CURL* h) const { curl().curl_easy_cleanup(h); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl().curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

// What the callbacks share with perform().
struct Transfer {
    time::Clock* clock = nullptr;
    // Absolute time after which on_progress aborts the transfer, computed from the request's
    // timeout when perform() starts.
    time::Instant deadline{};
    const async::CancelToken* cancel = nullptr;
    // Upper bound on the body size; a chunk that would take the body past it aborts the transfer.
    std::size_t max_bytes = 0;
    // These three flags let transfer_error tell the callbacks' own aborts apart from curl's
    // failures, since those aborts only surface as a generic curl code.
    bool timed_out = false;
    bool cancelled = false;
    bool too_large = false;
    // Set once the header block ended or any body byte arrived; perform() returns a partial
    // Response only when it is set.
    bool headers_done = false;
    Response response;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // Body data means the head is complete, even if no blank line was seen.
    t.headers_done = true;
    // Example: max_bytes 10, body already 8 bytes, chunk of 3: 11 > 10, so the chunk is refused
    // and none of it is kept.
    if (t.response.body.size() + n > t.max_bytes) {
        t.too_large = true;
        return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    t.response.body.append(data, n);
    return n;
}

// The front strips only spaces and tabs, the back also CR and LF, because header lines arrive with
// their line terminator.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new status line (after a 100 Continue, say): only the last block counts.
        t.response.headers.clear();
        t.headers_done = false;
    } else if (trim(line).empty()) {
        t.headers_done = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        t.response.headers.push_back(
            {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))), false});
    }
    // Returning n tells curl the whole line was taken; any other value would abort the transfer.
    return n;
}

// curl calls this repeatedly during the transfer; a non-zero return aborts it, and the flag
// records which check fired. Cancellation is tested first, so a transfer both cancelled and late
// reports cancelled.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    if (t.cancel != nullptr && t.cancel->is_cancelled()) {
        t.cancelled = true;
        return 1;
    }
    if (t.clock->now() >= t.deadline) {
        t.timed_out = true;
        return 1;
    }
    return 0;
}

// curl's own texts name the host and port; these name only the failure.
std::string connect_text(long os_errno) {
    switch (os_errno) {
        case ECONNREFUSED: return "connection refused";
        case ENETUNREACH: return "network unreachable";
        case EHOSTUNREACH: return "host unreachable";
        case ECONNRESET: return "connection reset";
        // Any other errno, including 0 when curl reported none, gives the generic text.
        default: return "could not connect";
    }
}

// Removes every mention of the request's host from a library text.
std::string without_host(std::string text, std::string_view host) {
    // An empty host would match at every position, so the text is returned unchanged.
    if (host.empty()) return text;
    for (std::size_t at = text.find(host); at != std::string::npos; at = text.find(host, at + 8))
        text.replace(at, host.size(), "<host>");
    return text;
}

// Parses the effective URL with curl's URL API to read its host; any failure along the way gives
// an empty string, which without_host treats as nothing to mask.
std::string host_of(CURL* h) {
    CURLU* u = curl().curl_url();
    if (u == nullptr) return {};
    std::string out;
    char* url = nullptr;
    if (curl().curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr &&
        curl().curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK) {
        char* host = nullptr;
        if (curl().curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr) {
            out = host;
            curl().curl_free(host);
        }
    }
    // Once created, the CURLU handle is freed on every path.
    curl().curl_url_cleanup(u);
    return out;
}

// The callbacks' flags win over the curl code, because their aborts show up only as a write error
// or an aborted-by-callback code that would otherwise be misreported. Order: cancelled, then
// timeout, then too_large.
Error transfer_error(CURL* h, CURLcode code, const Transfer& t, const char* errbuf) {
    if (t.cancelled) return {ErrorKind::cancelled, "request cancelled"};
    if (t.timed_out || code == CURLE_OPERATION_TIMEDOUT) return {ErrorKind::timeout, "request timed out"};
    if (t.too_large) return {ErrorKind::too_large, "response too large"};
    // The error buffer can name the host; it is masked before the TLS texts include it.
    const std::string detail = without_host(errbuf, host_of(h));
    switch (code) {
        case CURLE_URL_MALFORMAT: return {ErrorKind::url, "invalid URL"};
        case CURLE_UNSUPPORTED_PROTOCOL: return {ErrorKind::url, "unsupported URL scheme"};
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return {ErrorKind::resolve, "name resolution failed"};
        case CURLE_COULDNT_CONNECT: {
            long os_errno = 0;
            // A failed getinfo leaves os_errno at 0, which gives the generic connect text.
            curl().curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
            return {ErrorKind::connect, connect_text(os_errno)};
        }
        case CURLE_SSL_CONNECT_ERROR:
            return {ErrorKind::tls, "TLS handshake failed: " + (detail.empty() ? std::string("unknown reason") : detail)};
        case CURLE_PEER_FAILED_VERIFICATION:
            return {ErrorKind::tls,
                    "TLS certificate verification failed: " + (detail.empty() ? std::string("unknown reason") : detail)};
        case CURLE_SSL_CACERT_BADFILE: return {ErrorKind::tls, "TLS set-up failed: unreadable CA file"};
        case CURLE_GOT_NOTHING: return {ErrorKind::transfer, "connection closed without a response"};
        case CURLE_SEND_ERROR: return {ErrorKind::transfer, "sending the request failed"};
        case CURLE_RECV_ERROR: return {ErrorKind::transfer, "receiving the response failed"};
        case CURLE_PARTIAL_FILE: return {ErrorKind::transfer, "connection closed before the whole response arrived"};
        case CURLE_WEIRD_SERVER_REPLY: return {ErrorKind::transfer, "unreadable response"};
        // Other codes fall back to curl's fixed description of the code, not the error buffer, so
        // no host appears.
        default: return {ErrorKind::transfer, curl().curl_easy_strerror(code)};
    }
}

bool set_all(CURL* h, const Request& request, Transfer& t, curl_slist* headers, char* errbuf,
             const Environment& env) {
    // Once one option is refused, the && skips every later setopt and perform() fails the request.
    // The options pin the scheme to http or https, turn off redirects, keep peer and host
    // verification on, and hand &t to all three callbacks.
    bool ok = true;
    auto set = [&](CURLoption opt, auto value) { ok = ok && curl().curl_easy_setopt(h, opt, value) == CURLE_OK; };
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, errbuf);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // Loopback never goes through a proxy the environment names.
    set(CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    set(CURLOPT_HTTPHEADER, headers);
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(&t));
    // Set only when the environment names a CA file.
    if (env.extra_ca_file) set(CURLOPT_CAINFO, env.extra_ca_file->c_str());
    // DELETE goes out as a GET with its verb replaced, so no body is attached; PUT reuses POST's
    // body handling with the verb replaced.
    switch (request.method) {
        case Method::get: set(CURLOPT_HTTPGET, 1L); break;
        case Method::del:
            set(CURLOPT_HTTPGET, 1L);
            set(CURLOPT_CUSTOMREQUEST, "DELETE");
            break;
        case Method::post:
        case Method::put:
            if (request.method == Method::put) set(CURLOPT_CUSTOMREQUEST, "PUT");
            set(CURLOPT_POST, 1L);
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            set(CURLOPT_POSTFIELDS, request.body.data());
            break;
    }
    return ok;
}

// The environment's connect-to entries as curl's list (empty: none).
Result<List, Error> connect_to_list(const Environment& env) {
    curl_slist* raw = nullptr;
    // An empty connect_to gives a null List, which callers take as no option to set.
    for (const std::string& entry : env.connect_to) {
        curl_slist* next = curl().curl_slist_append(raw, entry.c_str());
        // curl_slist_append returns null without taking the list, so the entries built so far are
        // freed here.
        if (next == nullptr) {
            curl().curl_slist_free_all(raw);
            return fail(Error{ErrorKind::client, "out of memory"});
        }
        raw = next;
    }
    return List(raw);
}

}  // namespace

// Names compare case-insensitively byte by byte. When a name repeats, the first match wins. The
// view points into this Response and lives only as long as it does.
std::optional<std::string_view> Response::header(std::string_view name) const {
    auto same = [](std::string_view a, std::string_view b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
               });
    };
    for (const Header& h : headers)
        if (same(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

// Returns a copy taken under the mutex, so one request keeps a single consistent Environment even
// if a scope changes the slot meanwhile.
Environment environment() {
    std::lock_guard lock(environment_mutex());
    return environment_slot();
}

// Each destructor restores what its own constructor replaced, so nested scopes restore correctly
// only when they end in reverse order of creation.
ScopedEnvironment::ScopedEnvironment(Environment env) {
    std::lock_guard lock(environment_mutex());
    m_previous = std::exchange(environment_slot(), std::move(env));
}

ScopedEnvironment::~ScopedEnvironment() {
    std::lock_guard lock(environment_mutex());
    environment_slot() = std::move(m_previous);
}

Result<Response, Error> perform(const Request& request, const async::CancelToken& cancel) {
    VK_TRY(load_curl());
    const Environment env = environment();
    Transfer t;
    // A null clock in the environment means the system clock.
    t.clock = env.clock != nullptr ? env.clock : &time::system_clock();
    t.deadline = t.clock->now() + request.timeout;
    t.cancel = &cancel;
    t.max_bytes = request.max_response_bytes;

    Easy easy(curl().curl_easy_init());
    if (!easy) return fail(Error{ErrorKind::client, "cannot create a transfer handle"});
    curl_slist* raw = nullptr;
    // curl adds "Accept: */*" and, for bodies, "Expect: 100-continue" unless told not to.
    for (const char* off : {"Accept:", "Expect:"}) {
        // A failed append returns null and leaves the list untouched, so it is freed before
        // failing.
        curl_slist* next = curl().curl_slist_append(raw, off);
        if (next == nullptr) {
            curl().curl_slist_free_all(raw);
            return fail(Error{ErrorKind::client, "out of memory"});
        }
        raw = next;
    }
    // From here the list is owned by headers and freed on every return.
    List headers(raw);
    for (const Header& h : request.headers) {
        // A name with ':', CR or LF, or a value with CR or LF, would break the header line, so the
        // request is refused; a sensitive header's name stays out of the text.
        if (h.name.find_first_of(":\r\n") != std::string::npos || h.value.find_first_of("\r\n") != std::string::npos)
            return fail(Error{ErrorKind::client, "invalid header " + (h.sensitive ? std::string("(sensitive)") : h.name)});
        // The list is not empty, so appending keeps its head.
        const std::string line = h.name + ": " + h.value;
        if (curl().curl_slist_append(headers.get(), line.c_str()) == nullptr)
            return fail(Error{ErrorKind::client, "out of memory"});
    }
    // curl writes the failure text here during the transfer; zero-filled, so an empty text means
    // curl gave none.
    char errbuf[CURL_ERROR_SIZE] = {0};
    if (!set_all(easy.get(), request, t, headers.get(), errbuf, env))
        return fail(Error{ErrorKind::client, "the HTTP library refused an option"});
    // curl keeps the list pointer, so connect_to lives until perform() returns; the option is set
    // only when the list is non-empty.
    auto connect_to = connect_to_list(env);
    if (!connect_to) return fail(std::move(connect_to).error());
    if (*connect_to && curl().curl_easy_setopt(easy.get(), CURLOPT_CONNECT_TO, connect_to->get()) != CURLE_OK)
        return fail(Error{ErrorKind::client, "the HTTP library refused an option"});

    const CURLcode code = curl().curl_easy_perform(easy.get());
    long status = 0;
    // Status stays 0 when no response line arrived.
    curl().curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    // On success the status is whatever the server sent, 4xx and 5xx included; those are not
    // errors here.
    if (code == CURLE_OK) {
        t.response.status = static_cast<unsigned>(status);
        return std::move(t.response);
    }
    Error e = transfer_error(easy.get(), code, t, errbuf);
    // A failure after the head arrived still returns status, headers and the partial body, with
    // the error in body_error; cancelled requests and those without a head return only the error.
    // Example: a 200 whose body passes max_bytes gives status 200 and a too_large body_error.
    if (status != 0 && t.headers_done && e.kind != ErrorKind::cancelled) {
        t.response.status = static_cast<unsigned>(status);
        t.response.body_error = std::move(e);
        return std::move(t.response);
    }
    return fail(std::move(e));
}

async::Task<Result<Response, Error>> send(Request request, async::BlockingPool& pool) {
    async::CancelToken cancel;
    // The request moves into the job, so perform() reads it on a pool thread while this coroutine
    // only waits.
    auto job = pool.spawn([request = std::move(request), cancel]() { return perform(request, cancel); });
    // Ends the transfer when this task is aborted or dropped while waiting.
    struct CancelOnExit {
        async::CancelToken token;
        ~CancelOnExit() { token.cancel(); }
    } on_exit{cancel};
    // on_exit is declared before the await, so cancel() runs on every exit from the coroutine,
    // including a normal finish after perform() has returned.
    auto join = job.join();
    auto joined = co_await std::move(join);
    // Only a failure of the worker itself lands here; a failed request arrives in the inner Result
    // and is passed through unchanged.
    if (!joined) co_return fail(Error{ErrorKind::client, "the request's worker failed: " + joined.error().text});
    co_return std::move(*joined);
}

async::Task<Result<Response, Error>> send(Request request) {
    // Uses the shared runtime's blocking pool.
    return send(std::move(request), async::shared_runtime().blocking());
}

// ---- Streamed GETs --------------------------------------------------------------

namespace {

struct MultiDeleter {
    void operator()(CURLM* m) const { curl().curl_multi_cleanup(m); }
};
using Multi = std::unique_ptr<CURLM, MultiDeleter>;

// One transfer of a group: what its callbacks share with get_streamed().
struct StreamTransfer {
    // Points into the caller's span, which stays alive for the whole get_streamed call.
    const StreamGet* get = nullptr;
    Easy easy;
    List headers;
    char errbuf[CURL_ERROR_SIZE] = {0};
    // Parsed from the latest status line; 0 until one arrives.
    unsigned status = 0;
    std::optional<std::uint64_t> content_length;
    // Set when a final, non-1xx head was handed to the sink; copied into every outcome.
    bool head_seen = false;
    // Set when the sink asked to stop, so the resulting write error ends as stopped rather than
    // failed.
    bool stopped = false;
    // True while the easy handle is in the multi handle; Detach removes only these.
    bool attached = false;
    // Empty until the transfer ends; its presence marks the transfer as finished.
    std::optional<StreamOutcome> outcome;
};

// Accepts only plain decimal digits, at most 19, so the value fits in 64 bits: nineteen nines is
// below 2^64, about 1.8e19. Signs, spaces or an empty value give no length.
std::optional<std::uint64_t> parse_length(std::string_view text) {
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    return value;
}

std::size_t on_stream_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<StreamTransfer*>(user);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new block (after an interim 1xx answer): only the last one counts.
        t.status = 0;
        t.content_length.reset();
        // Reads the digits after the first space: "HTTP/1.1 204 No Content" gives 204; no digits
        // there leaves 0.
        const std::size_t space = line.find(' ');
        if (space != std::string_view::npos) {
            unsigned status = 0;
            for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
                status = status * 10 + static_cast<unsigned>(line[i] - '0');
            t.status = status;
        }
        return n;
    }
    if (trim(line).empty()) {
        // The blank line ending an interim 1xx block is passed over, so the sink only sees the
        // final head.
        if (t.status >= 100 && t.status < 200) return n;
        t.head_seen = true;
        // Returning 0 here makes curl end the transfer with a write error, which stopped marks as
        // the sink's wish.
        if (t.get->sink->on_head(StreamHead{t.status, t.content_length}) == StreamStep::stop) {
            t.stopped = true;
            return 0;  // ends the transfer with CURLE_WRITE_ERROR
        }
        return n;
    }
    if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        const std::string_view name = trim(line.substr(0, colon));
        // Only the received side is lowercased, so any letter case of the name matches the
        // lowercase constant.
        if (name.size() == 14 && std::equal(name.begin(), name.end(), "content-length", [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == b;
            }))
            t.content_length = parse_length(trim(line.substr(colon + 1)));
    }
    return n;
}

std::size_t on_stream_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<StreamTransfer*>(user);
    const std::size_t n = size * count;
    // Each chunk goes straight to the sink; nothing is buffered here.
    if (t.get->sink->on_chunk(std::string_view(data, n)) == StreamStep::stop) {
        t.stopped = true;
        return 0;
    }
    return n;
}

Error stream_error(StreamTransfer& t, CURLcode code) {
    // A default Transfer has every flag false, so the mapping goes by the curl code alone; a sink
    // stop never reaches here because get_streamed checks stopped first.
    Transfer flags;
    return transfer_error(t.easy.get(), code, flags, t.errbuf);
}

bool set_stream(StreamTransfer& t, const StreamOptions& options, const Environment& env, curl_slist* connect_to) {
    CURL* h = t.easy.get();
    bool ok = true;
    auto set = [&](CURLoption opt, auto value) { ok = ok && curl().curl_easy_setopt(h, opt, value) == CURLE_OK; };
    // Rounds up to whole milliseconds with a floor of 1: 1.2 ms becomes 2 and 0 becomes 1, since 0
    // would give curl's default connect timeout.
    const auto ms = [](time::Duration d) {
        return static_cast<long>(std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(d).count()));
    };
    set(CURLOPT_URL, t.get->url.c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, t.errbuf);
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_CONNECTTIMEOUT_MS, ms(options.connect_timeout));
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_HTTPHEADER, t.headers.get());
    // Without a user agent, curl sends none of its own.
    if (!options.user_agent.empty()) set(CURLOPT_USERAGENT, options.user_agent.c_str());
    set(CURLOPT_HEADERFUNCTION, &on_stream_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    set(CURLOPT_WRITEFUNCTION, &on_stream_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    if (env.extra_ca_file) set(CURLOPT_CAINFO, env.extra_ca_file->c_str());
    // The one connect-to list is shared by every transfer of the group; get_streamed declares it
    // before the transfers, so it outlives them.
    if (connect_to != nullptr) set(CURLOPT_CONNECT_TO, connect_to);
    return ok;
}

}  // namespace

// Succeeds only if the loaded library lists https among its protocols, the one scheme get_streamed
// allows.
Result<void, Error> streaming_available() {
    VK_TRY(load_curl());
    const curl_version_info_data* info = curl().curl_version_info(CURLVERSION_NOW);
    if (info != nullptr && info->protocols != nullptr)
        for (const char* const* p = info->protocols; *p != nullptr; ++p)
            if (std::string_view(*p) == "https") return {};
    return fail(Error{ErrorKind::client, "the HTTP library has no https support"});
}

std::vector<StreamOutcome> get_streamed(std::span<const StreamGet> gets, const StreamOptions& options) {
    const Environment env = environment();
    time::Clock& clock = env.clock != nullptr ? *env.clock : time::system_clock();
    // One deadline for the whole group, checked between rounds; anything still running past it
    // ends as failed with a timeout.
    const time::Instant deadline = clock.now() + options.timeout;
    // Set-up failures give every request the same error and no head.
    const auto all_failed = [&](Error e) {
        return std::vector<StreamOutcome>(gets.size(), StreamOutcome{StreamEnd::failed, std::move(e), false});
    };
    if (auto loaded = load_curl(); !loaded) return all_failed(std::move(loaded.error()));

    auto connect_to = connect_to_list(env);
    if (!connect_to) return all_failed(std::move(connect_to).error());
    Multi multi(curl().curl_multi_init());
    if (!multi) return all_failed(Error{ErrorKind::client, "cannot create a transfer group"});

    // Transfers live on the heap because the callbacks and curl hold their addresses, which must
    // not move as the vector grows.
    std::vector<std::unique_ptr<StreamTransfer>> transfers;
    for (const StreamGet& get : gets) {
        auto t = std::make_unique<StreamTransfer>();
        t->get = &get;
        t->easy.reset(curl().curl_easy_init());
        if (!t->easy) return all_failed(Error{ErrorKind::client, "cannot create a transfer handle"});
        // "Accept:" first removes curl's default Accept header; a null raw means an append failed.
        curl_slist* raw = curl().curl_slist_append(nullptr, "Accept:");
        for (const Header& h : get.headers) {
            if (raw == nullptr) break;
            if (h.name.find_first_of(":\r\n") != std::string::npos || h.value.find_first_of("\r\n") != std::string::npos) {
                curl().curl_slist_free_all(raw);
                return all_failed(Error{ErrorKind::client, "invalid header " + (h.sensitive ? std::string("(sensitive)") : h.name)});
            }
            raw = curl().curl_slist_append(raw, (h.name + ": " + h.value).c_str());
        }
        // Any failed append leaves raw null, and the whole call fails with out of memory.
        if (raw == nullptr) return all_failed(Error{ErrorKind::client, "out of memory"});
        t->headers.reset(raw);
        if (!set_stream(*t, options, env, connect_to->get()))
            return all_failed(Error{ErrorKind::client, "the HTTP library refused an option"});
        transfers.push_back(std::move(t));
    }
    // Detaches every handle before the transfers go (and on every return).
    struct Detach {
        CURLM* multi;
        std::vector<std::unique_ptr<StreamTransfer>>& transfers;
        ~Detach() {
            for (auto& t : transfers)
                if (t->attached) curl().curl_multi_remove_handle(multi, t->easy.get());
        }
    } detach{multi.get(), transfers};
    for (auto& t : transfers) {
        // A failed add returns at once; Detach removes the handles already added.
        if (curl().curl_multi_add_handle(multi.get(), t->easy.get()) != CURLM_OK)
            return all_failed(Error{ErrorKind::client, "cannot start a transfer"});
        t->attached = true;
    }

    // Everything still open ends as `end`.
    const auto end_open = [&](StreamEnd end, const std::optional<Error>& error) {
        for (auto& t : transfers) {
            if (t->outcome) continue;
            // Every unfinished transfer gets the same end and error, keeping whether its head was
            // seen.
            t->outcome = StreamOutcome{end, error, t->head_seen};
            curl().curl_multi_remove_handle(multi.get(), t->easy.get());
            t->attached = false;
        }
    };
    // Counts transfers without an outcome; each completion lowers it by one.
    std::size_t open = transfers.size();
    while (open > 0) {
        int running = 0;
        const CURLMcode mc = curl().curl_multi_perform(multi.get(), &running);
        if (mc != CURLM_OK) {
            end_open(StreamEnd::failed, Error{ErrorKind::client, curl().curl_multi_strerror(mc)});
            break;
        }
        bool ended_badly = false;
        int left = 0;
        // Drains every completion since the last perform; messages for transfers that already have
        // an outcome are skipped.
        while (CURLMsg* msg = curl().curl_multi_info_read(multi.get(), &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            for (auto& t : transfers) {
                if (t->easy.get() != msg->easy_handle || t->outcome) continue;
                const CURLcode code = msg->data.result;
                if (code == CURLE_OK)
                    t->outcome = StreamOutcome{StreamEnd::complete, std::nullopt, t->head_seen};
                else if (t->stopped)
                    t->outcome = StreamOutcome{StreamEnd::stopped, std::nullopt, t->head_seen};
                else
                    t->outcome = StreamOutcome{StreamEnd::failed, stream_error(*t, code), t->head_seen};
                // Any non-OK code, a sink stop included, ends the whole group and the rest are
                // abandoned without error. Example: of three GETs, if the second fails while the
                // others run, it is failed and the first and third become abandoned unless they
                // already completed.
                ended_badly = ended_badly || code != CURLE_OK;
                curl().curl_multi_remove_handle(multi.get(), t->easy.get());
                t->attached = false;
                --open;
            }
        }
        if (ended_badly) {
            end_open(StreamEnd::abandoned, std::nullopt);
            break;
        }
        // After each round: all done, then cancellation, then the deadline, then a wait.
        if (open == 0) break;
        // An empty cancelled callback is never called.
        if (options.cancelled && options.cancelled()) {
            end_open(StreamEnd::cancelled, Error{ErrorKind::cancelled, "request cancelled"});
            break;
        }
        if (clock.now() >= deadline) {
            end_open(StreamEnd::failed, Error{ErrorKind::timeout, "request timed out"});
            break;
        }
        // poll_interval is clamped to 1..100 ms: 0 waits 1 ms, 250 ms waits 100 ms, so
        // cancellation and the deadline are rechecked after at most about 100 ms of idle waiting.
        const auto poll_ms = std::clamp<std::int64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(options.poll_interval).count(), 1, 100);
        if (const CURLMcode pc = curl().curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(poll_ms), nullptr);
            pc != CURLM_OK) {
            end_open(StreamEnd::failed, Error{ErrorKind::client, curl().curl_multi_strerror(pc)});
            break;
        }
    }
    std::vector<StreamOutcome> out;
    out.reserve(transfers.size());
    // Outcomes come back in the order of gets; a transfer without one gives a default
    // StreamOutcome.
    for (auto& t : transfers) out.push_back(t->outcome.value_or(StreamOutcome{}));
    return out;
}

// Known codes get their standard reason phrase; any other, such as 418 or 0, gets a fixed
// placeholder.
std::string_view reason_phrase(unsigned status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Content";
        case 426: return "Upgrade Required";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        default: return "<unknown status code>";
    }
}

// Example: 404 gives "404 Not Found"; 299 gives "299 <unknown status code>".
std::string status_text(unsigned status) {
    std::string out = std::to_string(status);
    out += ' ';
    out += reason_phrase(status);
    return out;
}

}  // namespace vk::http
