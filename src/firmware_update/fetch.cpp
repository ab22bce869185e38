/*
 * Downloads firmware catalog files into memory, with a byte cap per resource and cooperative
 * cancellation, then verifies the signed channel pointer and manifest. Each download feeds a
 * BoundedSink, which rejects a non-2xx status, an over-cap declared length or an over-cap body
 * before appending. run_fetches drives a batch through http::get_streamed on a blocking thread and
 * maps the first failing outcome, in request order, to an error. fetch_all wraps that as a task
 * and cancels the batch through a token if the task ends early. fetch_verified_catalog chains two
 * pairs through fetch_bounded_pair: pointer with its signature, then manifest with its signature,
 * checking each before moving on.
 */
#include "firmware_update/fetch.hpp"

#include "base/async/cancel.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/http/http.hpp"
#include "base/log/log.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <vector>

namespace vk::firmware_update {

namespace {

// How often a waiting download looks at the cancel flag (well inside the 100 ms promised).
constexpr auto CANCEL_POLL = std::chrono::milliseconds(20);

// Shared by the pre-start check in fetch_all and the cancelled outcome in error_of, so both paths
// report the same error.
FirmwareUpdateCommandError cancelled_error() {
    return FirmwareUpdateCommandError::make(FirmwareUpdateErrorCode::cancelled, messages::CANCELLED);
}

// Clamps to SIZE_MAX instead of wrapping. With a = SIZE_MAX - 5 and b = 10 it returns SIZE_MAX, so
// the comparison in on_chunk cannot be pushed below the cap by overflow.
std::size_t saturating_add(std::size_t a, std::size_t b) {
    return b > std::numeric_limits<std::size_t>::max() - a ? std::numeric_limits<std::size_t>::max() : a + b;
}

// One resource: the cap on the declared length and on what arrives, checked
// before anything is appended.
class BoundedSink final : public http::StreamSink {
public:
    // The URL is kept only for log lines. The cap is in bytes and limits both the declared length
    // and the received body.
    BoundedSink(std::string_view url, std::size_t cap) : m_url(url), m_cap(cap) {}

    http::StreamStep on_head(const http::StreamHead& head) override {
        // Any status outside 200–299 stops the transfer, including a 3xx. A redirect is therefore
        // reported as service unavailable and is never followed.
        if (head.status < 200 || head.status > 299) {
            VK_LOG_TARGET(log::Level::warn, LOG_TARGET, log_lines::DOWNLOAD_STATUS, head.status, m_url);
            m_error = FirmwareUpdateCommandError::make(FirmwareUpdateErrorCode::catalog_unavailable,
                                                       messages::SERVICE_UNAVAILABLE);
            return http::StreamStep::stop;
        }
        // Without a Content-Length (chunked or close-delimited responses), this check is skipped
        // and on_chunk alone enforces the cap. A declared length equal to the cap passes.
        if (head.content_length && *head.content_length > m_cap) {
            m_error = catalog_invalid(reasons::CONTENT_LENGTH_OVER);
            return http::StreamStep::stop;
        }
        return http::StreamStep::proceed;
    }

    http::StreamStep on_chunk(std::string_view bytes) override {
        // The check comes before the append, so m_body never exceeds the cap. With cap 65536 and
        // 65536 bytes held, a 1-byte chunk sums to 65537; the transfer stops and the body is left
        // unchanged.
        if (saturating_add(m_body.size(), bytes.size()) > m_cap) {
            m_error = catalog_invalid(reasons::BODY_OVER);
            return http::StreamStep::stop;
        }
        m_body.append(bytes);
        return http::StreamStep::proceed;
    }

    // The error of an ended transfer; none when its body is complete.
    [[nodiscard]] std::optional<FirmwareUpdateCommandError> error_of(const http::StreamOutcome& outcome) const {
        // stopped returns whatever on_head or on_chunk recorded. complete and abandoned give no
        // error of their own, so run_fetches goes on to the other sinks of the batch to find one.
        switch (outcome.end) {
            case http::StreamEnd::complete: return std::nullopt;
            case http::StreamEnd::stopped: return m_error;
            case http::StreamEnd::cancelled: return cancelled_error();
            case http::StreamEnd::abandoned: return std::nullopt;
            case http::StreamEnd::failed: break;
        }
        const std::string text = outcome.error ? outcome.error->text : std::string("unknown failure");
        // A failure before any response head reads as cannot-connect (for example a failed TLS
        // handshake); a failure after it reads as an interrupted download. Both use
        // catalog_unavailable.
        if (!outcome.head_seen) {
            VK_LOG_TARGET(log::Level::warn, LOG_TARGET, log_lines::DOWNLOAD_FAILED, m_url, text);
            return FirmwareUpdateCommandError::make(FirmwareUpdateErrorCode::catalog_unavailable,
                                                    messages::CANNOT_CONNECT);
        }
        VK_LOG_TARGET(log::Level::warn, LOG_TARGET, log_lines::STREAM_FAILED, m_url, text);
        return FirmwareUpdateCommandError::make(FirmwareUpdateErrorCode::catalog_unavailable,
                                                messages::DOWNLOAD_INTERRUPTED);
    }

    // Leaves the sink's body moved-from. Call it once, and only after error_of has found no error.
    [[nodiscard]] std::string take_body() { return std::move(m_body); }

private:
    std::string m_url;
    std::size_t m_cap;
    std::string m_body;
    // Set only when this sink itself stopped the transfer; error_of reads it for the stopped case.
    std::optional<FirmwareUpdateCommandError> m_error;
};

// The fetches together on the calling thread; the first failure ends them all.
FirmwareResult<std::vector<std::string>> run_fetches(const FirmwareHttpClient& client,
                                                     const std::vector<BoundedFetch>& fetches, const CancelFlag& cancel,
                                                     const async::CancelToken& token) {
    // The reserve is required: gets keeps &sinks.back(), and a reallocation in a later
    // emplace_back would leave the earlier pointers dangling.
    std::vector<BoundedSink> sinks;
    sinks.reserve(fetches.size());
    std::vector<http::StreamGet> gets;
    for (const BoundedFetch& f : fetches) {
        sinks.emplace_back(f.url, f.cap);
        // The headers ask for an uncached response with identity encoding. This makes the bytes
        // counted against the cap, and later hashed and signature-checked, the raw stored bytes.
        gets.push_back(http::StreamGet{f.url,
                                       {{"Cache-Control", "no-cache, no-store, max-age=0", false},
                                        {"Pragma", "no-cache", false},
                                        {"Accept-Encoding", "identity", false}},
                                       &sinks.back()});
    }
    http::StreamOptions options;
    options.connect_timeout = CONNECT_TIMEOUT;
    options.timeout = client.total_timeout;
    options.user_agent = std::string(USER_AGENT);
    options.poll_interval = CANCEL_POLL;
    // Captures by reference, which works because get_streamed returns before token and cancel
    // leave scope. It is polled every CANCEL_POLL; either the task's token or the caller's flag
    // ends all transfers of the batch.
    options.cancelled = [&] { return token.is_cancelled() || (cancel && cancel->load(std::memory_order_acquire)); };
    const std::vector<http::StreamOutcome> outcomes = http::get_streamed(gets, options);
    // A cancellation through the task's own token (its caller went away) reads as cancelled too.
    for (std::size_t i = 0; i < outcomes.size(); ++i)
        if (auto error = sinks[i].error_of(outcomes[i])) return std::unexpected(std::move(*error));
    std::vector<std::string> bodies;
    // Reached only when no outcome produced an error; bodies come out in the same order as
    // fetches.
    for (BoundedSink& sink : sinks) bodies.push_back(sink.take_body());
    return bodies;
}

async::Task<FirmwareResult<std::vector<std::string>>> fetch_all(FirmwareHttpClient client,
                                                                std::vector<BoundedFetch> fetches, CancelFlag cancel) {
    // A flag that is already set returns before anything is spawned, so no request is sent.
    if (cancel && cancel->load(std::memory_order_acquire)) co_return std::unexpected(cancelled_error());
    async::CancelToken token;
    // The job gets its own copies of client, cancel and token, and owns fetches, so it uses
    // nothing from this coroutine frame if the frame is destroyed first.
    auto job = async::shared_runtime().blocking().spawn(
        [client, fetches = std::move(fetches), cancel, token]() { return run_fetches(client, fetches, cancel, token); });
    // Ends the downloads when this task is aborted or dropped while waiting.
    struct CancelOnExit {
        async::CancelToken token;
        // Fires on every exit from the frame, including a normal return after the join, as well as
        // an abort while suspended at the co_await.
        ~CancelOnExit() { token.cancel(); }
    } on_exit{token};
    auto join = job.join();
    auto joined = co_await std::move(join);
    // A join that yields no value, because the job itself did not finish normally, becomes an
    // internal error with the client-unavailable message.
    if (!joined)
        co_return std::unexpected(
            FirmwareUpdateCommandError::make(FirmwareUpdateErrorCode::internal, messages::CLIENT_UNAVAILABLE));
    co_return std::move(*joined);
}

}  // namespace

// Logs the reason and fails with internal when http::streaming_available reports no streaming
// support. Otherwise the client carries only the total time-out.
FirmwareResult<FirmwareHttpClient> catalog_client(time::Duration total_timeout) {
    if (auto ready = http::streaming_available(); !ready) {
        VK_LOG_TARGET(log::Level::error, LOG_TARGET, log_lines::CLIENT_FAILED, ready.error().text);
        return std::unexpected(
            FirmwareUpdateCommandError::make(FirmwareUpdateErrorCode::internal, messages::CLIENT_UNAVAILABLE));
    }
    return FirmwareHttpClient{total_timeout};
}

async::Task<FirmwareResult<std::string>> fetch_bounded(FirmwareHttpClient client, std::string url, std::size_t cap,
                                                       CancelFlag cancel) {
    std::vector<BoundedFetch> one{BoundedFetch{std::move(url), cap}};
    auto fetch = fetch_all(client, std::move(one), std::move(cancel));
    auto bodies = co_await std::move(fetch);
    if (!bodies) co_return std::unexpected(std::move(bodies).error());
    // front() exists, because a successful fetch_all returns exactly one body per fetch.
    co_return std::move(bodies->front());
}

async::Task<FirmwareResult<std::pair<std::string, std::string>>> fetch_bounded_pair(FirmwareHttpClient client,
                                                                                    BoundedFetch first,
                                                                                    BoundedFetch second,
                                                                                    CancelFlag cancel) {
    std::vector<BoundedFetch> two{std::move(first), std::move(second)};
    auto fetch = fetch_all(client, std::move(two), std::move(cancel));
    auto bodies = co_await std::move(fetch);
    if (!bodies) co_return std::unexpected(std::move(bodies).error());
    // Index 0 and 1 follow the order of first and second as passed in.
    co_return std::pair{std::move((*bodies)[0]), std::move((*bodies)[1])};
}

async::Task<FirmwareResult<VerifiedCatalog>> fetch_verified_catalog(FirmwareHttpClient client,
                                                                    FirmwareCatalogConfig config, CancelFlag cancel) {
    // Both URLs are built from the config and fixed profile paths, and validated before the key is
    // decoded or any request is made.
    const std::string pointer_url = official_url(config, CATALOG_PROFILE.pointer_path);
    const std::string pointer_signature_url = official_url(config, CATALOG_PROFILE.pointer_signature_path);
    if (auto r = validate_official_url_for_catalog(config, pointer_url, CATALOG_PROFILE.pointer_path); !r)
        co_return std::unexpected(std::move(r).error());
    if (auto r = validate_official_url_for_catalog(config, pointer_signature_url, CATALOG_PROFILE.pointer_signature_path);
        !r)
        co_return std::unexpected(std::move(r).error());
    // The key is decoded before any fetch, so a blank or malformed key fails with no network
    // traffic.
    auto key = decode_catalog_key_value(config.key);
    if (!key) co_return std::unexpected(std::move(key).error());

    auto pointer_fetch = fetch_bounded_pair(client, {pointer_url, POINTER_CAP},
                                            {pointer_signature_url, POINTER_SIGNATURE_CAP}, cancel);
    auto pointer_files = co_await std::move(pointer_fetch);
    if (!pointer_files) co_return std::unexpected(std::move(pointer_files).error());
    const std::string& pointer_bytes = pointer_files->first;
    const std::string& pointer_signature = pointer_files->second;
    // The signature is checked over the raw bytes before parsing, so the JSON parser only ever
    // sees signed bytes.
    if (auto r = verify_detached_signature(*key, pointer_bytes, pointer_signature); !r)
        co_return std::unexpected(std::move(r).error());
    auto pointer = json::parse<FirmwareLatestPointer>(pointer_bytes);
    if (!pointer) co_return std::unexpected(catalog_invalid(reasons::POINTER_SCHEMA));
    // accept_pointer yields the manifest digest that the pointer commits to; the manifest bytes
    // are compared against it below.
    auto manifest_digest = accept_pointer(config, *pointer);
    if (!manifest_digest) co_return std::unexpected(std::move(manifest_digest).error());

    // Requests go to the official address built from the checked path, never to the served text.
    const std::string release = fmt::format("{}v{}/", CATALOG_PROFILE.release_tree_prefix, pointer->version);
    auto manifest_fetch = fetch_bounded_pair(client, {official_url(config, release + "manifest.json"), MANIFEST_CAP},
                                             {official_url(config, release + "manifest.sig"), MANIFEST_SIGNATURE_CAP},
                                             cancel);
    auto manifest_files = co_await std::move(manifest_fetch);
    if (!manifest_files) co_return std::unexpected(std::move(manifest_files).error());
    std::string& manifest_bytes = manifest_files->first;
    std::string& manifest_signature = manifest_files->second;
    // The manifest must match both the digest in the signed pointer and its own detached
    // signature; the cheaper digest compare runs first.
    if (sha256(manifest_bytes) != *manifest_digest) co_return std::unexpected(catalog_invalid(reasons::MANIFEST_DIGEST));
    if (auto r = verify_detached_signature(*key, manifest_bytes, manifest_signature); !r)
        co_return std::unexpected(std::move(r).error());
    auto manifest = json::parse<FirmwareReleaseManifest>(manifest_bytes);
    if (!manifest) co_return std::unexpected(catalog_invalid(reasons::MANIFEST_SCHEMA));
    if (auto r = validate_manifest(config, *manifest); !r) co_return std::unexpected(std::move(r).error());
    // ensure_agreement rejects a manifest whose version or release sequence differs from the
    // pointer's, even when its digest and signature are both valid.
    if (auto r = ensure_agreement(*pointer, *manifest); !r) co_return std::unexpected(std::move(r).error());
    // Keeps the manifest and signature bytes exactly as served, alongside the parsed manifest.
    co_return VerifiedCatalog{std::move(*manifest), std::move(manifest_bytes), std::move(manifest_signature)};
}

}  // namespace vk::firmware_update
