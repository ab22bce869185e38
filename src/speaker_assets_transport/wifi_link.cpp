/*
 * Opens an authenticated TCP link to the keyboard's speaker endpoint and carries one request frame
 * and its answer at a time over it. open connects, sends a 40-byte hello tagged with an HMAC under
 * the speaker sync key, and reads a 32-byte reply whose layout, tag and status it checks. It then
 * derives a session key from the client nonce and stores it in Impl with a starting sequence
 * number. exchange wraps each encoded frame in a record with a 32-byte tagged header, writes it,
 * and reads and verifies the answering header, payload, tag and request identity. Every socket
 * step runs under a time limit on the injected clock, and Impl's usable flag is cleared for the
 * length of an exchange and set again only on success, so any failure or abort leaves the link
 * broken for good.
 */
#include "speaker_assets_transport/wifi_link.hpp"

#include "ai_keyboard_audio/control.hpp"
#include "base/async/task.hpp"
#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "speaker_assets_protocol/constants.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <variant>

namespace vk::speaker_assets_transport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using sap::SpeakerAssetsFrame;
using sap::SpeakerAssetsSyncError;
using Reply = Result<SpeakerAssetsFrame, SpeakerAssetsSyncError>;

namespace {

// Each awaited asio operation then yields its error_code, and its byte count, as a tuple instead
// of throwing, so the steps below can return failures as values.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Every failure of this link is a Transport error carrying user-facing text.
SpeakerAssetsSyncError wifi_transport_error(std::string_view text) { return SpeakerAssetsSyncError::transport(std::string(text)); }

// Exposes the label's characters as bytes for the HMAC inputs; the view borrows the label, so the
// label must outlive the call.
crypto::BytesView view(std::string_view label) { return crypto::BytesView(label); }

// The error kind as the log line names it.
std::string_view kind_name(const error_code& ec) {
    namespace e = asio::error;
    if (ec == e::connection_refused) return "ConnectionRefused";
    if (ec == e::connection_reset) return "ConnectionReset";
    if (ec == e::connection_aborted) return "ConnectionAborted";
    if (ec == e::broken_pipe) return "BrokenPipe";
    if (ec == e::eof) return "UnexpectedEof";
    if (ec == e::timed_out) return "TimedOut";
    if (ec == e::host_unreachable) return "HostUnreachable";
    if (ec == e::network_unreachable) return "NetworkUnreachable";
    if (ec == e::not_connected) return "NotConnected";
    if (ec == e::operation_aborted) return "Interrupted";
    return "Other";
}

// The log line carries the phase, the error kind and the system text for the maintainer, while the
// returned error carries only the phase's user text, so the system message never reaches the user.
SpeakerAssetsSyncError io_failure(WifiIoPhase phase, std::string_view kind, std::string_view text) {
    VK_LOG_WARN("RE Dedizoda Wi-Fi speaker I/O failed phase={} kind={}: {}", debug_name(phase), kind, text);
    return wifi_transport_error(user_text(phase));
}
// Derives the kind from kind_name and the text from the error code's own message.
SpeakerAssetsSyncError io_failure(WifiIoPhase phase, const error_code& ec) {
    return io_failure(phase, kind_name(ec), ec.message());
}

// What a read or write step hands back: its error, and the byte count asio reports as transferred.
struct IoOutcome {
    error_code ec;
    std::size_t bytes = 0;
};

// The socket steps, each a task of its own so that a time limit can abort it.
async::Task<error_code> connect_step(tcp::socket& socket, tcp::endpoint to) {
    // A one-element tuple, because async_connect completes with an error code alone.
    auto [ec] = co_await socket.async_connect(to, use_tuple);
    co_return ec;
}
async::Task<IoOutcome> write_step(tcp::socket& socket, std::span<const std::uint8_t> bytes) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), use_tuple);
    co_return IoOutcome{ec, n};
}
async::Task<IoOutcome> read_step(tcp::socket& socket, std::span<std::uint8_t> into) {
    // async_read without a completion condition keeps reading until the span is full, so a stream
    // that ends early shows up as an error such as eof rather than as a short count.
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(into.data(), into.size()), use_tuple);
    co_return IoOutcome{ec, n};
}

// A socket step the time limit aborted ends as operation_aborted (the step
// itself turns the cancellation into a value), so that too is the time-out.
bool timed_out(const auto& outcome) {
    // An empty outcome from async::timeout is treated as the limit having fired.
    if (!outcome) return true;
    // The connect step yields a bare error_code while the read and write steps yield an IoOutcome;
    // if constexpr picks the matching access, so one helper serves all three.
    if constexpr (std::is_same_v<std::decay_t<decltype(*outcome)>, error_code>) {
        return *outcome == asio::error::operation_aborted;
    } else {
        return outcome->ec == asio::error::operation_aborted;
    }
}

// A write of everything within `limit`: the timeout text, or the phase failure.
async::Task<Result<void, SpeakerAssetsSyncError>> write_all(tcp::socket& socket, std::span<const std::uint8_t> bytes,
                                                           time::Clock& clock, time::Duration limit,
                                                           std::string_view timeout_text, WifiIoPhase phase) {
    // The time-out check comes first, so an aborted step reports the time-out text instead of an
    // I/O failure under its phase.
    auto outcome = co_await async::timeout(clock, limit, write_step(socket, bytes));
    if (timed_out(outcome)) co_return fail(wifi_transport_error(timeout_text));
    if (outcome->ec) co_return fail(io_failure(phase, outcome->ec));
    // A step that reports no error but wrote zero bytes of a non-empty buffer (a 40-byte hello,
    // say) still fails, logged as kind WriteZero.
    if (outcome->bytes == 0 && !bytes.empty()) co_return fail(io_failure(phase, "WriteZero", "failed to write whole buffer"));
    co_return Result<void, SpeakerAssetsSyncError>{};
}

async::Task<Result<void, SpeakerAssetsSyncError>> read_exact(tcp::socket& socket, std::span<std::uint8_t> into,
                                                            time::Clock& clock, time::Duration limit,
                                                            std::string_view timeout_text, WifiIoPhase phase) {
    // No zero-count check is needed here, because async_read reports a short read as an error.
    auto outcome = co_await async::timeout(clock, limit, read_step(socket, into));
    if (timed_out(outcome)) co_return fail(wifi_transport_error(timeout_text));
    if (outcome->ec) co_return fail(io_failure(phase, outcome->ec));
    co_return Result<void, SpeakerAssetsSyncError>{};
}

// Picks the first record sequence of a new link: the seed if one is given, otherwise a random
// draw.
std::uint32_t first_sequence(std::optional<std::uint32_t> seed) {
    // One generator per thread, seeded once from the operating system.
    thread_local std::mt19937 generator = [] {
        // Seeds the per-thread Mersenne Twister through seed_seq from 8 bytes of
        // crypto::random_array; being thread_local, it is built once per thread and needs no lock.
        const auto bytes = crypto::random_array<8>();
        std::seed_seq seq(bytes.begin(), bytes.end());
        return std::mt19937(seq);
    }();
    const std::uint32_t drawn = seed ? *seed : static_cast<std::uint32_t>(generator());
    // Sequence 0 is refused by encode_record, so both 0 and 1 become 1: seed 0 gives 1, seed 7
    // gives 7, and 0xFFFFFFFF stays as it is.
    return drawn <= 1 ? 1 : drawn;
}

// Converts the address variant to an asio endpoint. An IPv6 address keeps its scope id, so a
// link-local address leaves through the right interface; any other address is read as the IPv4
// alternative.
tcp::endpoint tcp_endpoint_of(const net::IpEndpoint& endpoint) {
    if (const auto* v6 = std::get_if<net::Ipv6Address>(&endpoint.address)) {
        return {asio::ip::address_v6(asio::ip::address_v6::bytes_type{v6->bytes}, v6->scope_id), endpoint.port};
    }
    const auto& v4 = std::get<net::Ipv4Address>(endpoint.address);
    return {asio::ip::address_v4(asio::ip::address_v4::bytes_type{v4}), endpoint.port};
}

}  // namespace

// The return after the switch covers a value outside the enumerators, which a cast can produce.
std::string_view debug_name(WifiIoPhase phase) {
    switch (phase) {
        case WifiIoPhase::connect: return "Connect";
        case WifiIoPhase::authentication_write: return "AuthenticationWrite";
        case WifiIoPhase::authentication_response: return "AuthenticationResponse";
        case WifiIoPhase::data_write: return "DataWrite";
        case WifiIoPhase::response_header: return "ResponseHeader";
        case WifiIoPhase::response_payload: return "ResponsePayload";
    }
    return "Connect";
}

// The user's text is grouped by stage: connecting, the authentication exchange, or the data
// exchange. A value outside the enumerators gets an empty text.
std::string_view user_text(WifiIoPhase phase) {
    switch (phase) {
        case WifiIoPhase::connect:
            return "无法连接键盘 Wi-Fi 音效通道。请确认键盘连接 2.4GHz Wi-Fi，并与电脑处于同一网络（电脑可使用同一路由器的 "
                   "5GHz Wi-Fi 或网线）后重试";
        case WifiIoPhase::authentication_write:
        case WifiIoPhase::authentication_response: return "键盘 Wi-Fi 音效通道连接已中断，请重新连接键盘后重试";
        case WifiIoPhase::data_write:
        case WifiIoPhase::response_header:
        case WifiIoPhase::response_payload: return "键盘连接已中断，请保持键盘联网后重新同步";
    }
    return "";
}

// Used for reply statuses outside 0–4; status 9, for example, is formatted into the text where the
// braces stand.
std::string unknown_status_text(std::uint8_t status) {
    return fmt::format("键盘未能建立 Wi-Fi 音效通道（状态 {}），请稍后重试", status);
}

// The parts are fed in order with no length prefix or separator, so the tag is over their plain
// concatenation, and both sides must split the input the same way.
crypto::Sha256Digest hmac_sha256(crypto::BytesView key, std::initializer_list<crypto::BytesView> parts) {
    crypto::HmacSha256 mac(key);
    for (const auto& part : parts) mac.update(part);
    return mac.finish();
}

// Layout: bytes 0–3 magic, 4 version, 5 total length (40), 6–7 key epoch, 8–23 client nonce, and
// 24–39 the first 16 bytes of the HMAC.
std::array<std::uint8_t, HELLO_BYTES> build_hello(const SpeakerWifiEndpointPresence& endpoint,
                                                  const Nonce16& client_nonce) {
    std::array<std::uint8_t, HELLO_BYTES> hello{};
    std::ranges::copy(HELLO_MAGIC, hello.begin());
    hello[4] = WIFI_LINK_VERSION;
    hello[5] = static_cast<std::uint8_t>(HELLO_BYTES);
    sap::write_u16(hello, 6, endpoint.key_epoch);
    std::ranges::copy(client_nonce, hello.begin() + 8);
    // The tag covers the hello label, the device identity, the listener epoch nonce and the first
    // 24 hello bytes, binding the key epoch and client nonce to this keyboard's key and listener
    // epoch.
    const auto mac = hmac_sha256(endpoint.speaker_sync_key,
                                 {view(sap::SPEAKER_WIFI_HELLO_LABEL), endpoint.device_identity,
                                  endpoint.listener_epoch_nonce, std::span<const std::uint8_t>(hello.data(), 24)});
    // The 32-byte digest is cut to 16 bytes to fill the hello up to its 40 bytes.
    std::copy_n(mac.begin(), 16, hello.begin() + 24);
    return hello;
}

Result<std::pair<std::uint32_t, std::uint32_t>, SpeakerAssetsSyncError> verify_server_ready(
    std::span<const std::uint8_t, REPLY_BYTES> reply, const SpeakerWifiEndpointPresence& endpoint,
    const Nonce16& client_nonce) {
    // Cheap layout checks come before any MAC work: the magic, the version, and bytes 6–7, which
    // must be zero.
    if (!std::equal(REPLY_MAGIC.begin(), REPLY_MAGIC.end(), reply.begin()) || reply[4] != WIFI_LINK_VERSION ||
        reply[6] != 0 || reply[7] != 0) {
        return fail(wifi_transport_error(wifi_text::BAD_HANDSHAKE));
    }
    // The tag also covers the client nonce, so a reply recorded for another hello fails here. The
    // tag spans reply bytes 0–15 and is compared with bytes 16–31 in constant time.
    const auto mac = hmac_sha256(endpoint.speaker_sync_key,
                                 {view(sap::SPEAKER_WIFI_REPLY_LABEL), endpoint.device_identity,
                                  endpoint.listener_epoch_nonce, client_nonce, reply.first(16)});
    if (!crypto::constant_time_equal(std::span<const std::uint8_t>(mac.data(), 16), reply.subspan(16, 16))) {
        return fail(wifi_transport_error(wifi_text::UNVERIFIED));
    }
    // The status is trusted only after the tag verified, so a refusal or busy status cannot come
    // from anyone without the key.
    const std::uint8_t status = reply[5];
    switch (status) {
        case 0: break;
        case 1: return fail(wifi_transport_error(wifi_text::AUTH_REFUSED));
        case 2: return fail(wifi_transport_error(wifi_text::BUSY));
        case 3: return fail(wifi_transport_error(wifi_text::NOT_READY));
        case 4: return fail(wifi_transport_error(wifi_text::KEY_EPOCH_MISMATCH));
        default: return fail(SpeakerAssetsSyncError::transport(unknown_status_text(status)));
    }
    // Bytes 8–11 carry the route id and bytes 12–15 the generation; a zero in either rejects the
    // reply.
    const std::uint32_t route = sap::read_u32(reply, 8);
    const std::uint32_t generation = sap::read_u32(reply, 12);
    if (route == 0 || generation == 0) return fail(wifi_transport_error(wifi_text::BAD_ROUTE));
    return std::pair{route, generation};
}

// Uses the same inputs as the reply tag under its own label and without reply bytes, keeping the
// full 32 bytes. Because the client nonce is an input, each opened link gets its own key.
SessionKey derive_session_key(const SpeakerWifiEndpointPresence& endpoint, const Nonce16& client_nonce) {
    return hmac_sha256(endpoint.speaker_sync_key, {view(sap::SPEAKER_WIFI_SESSION_KEY_LABEL), endpoint.device_identity,
                                                   endpoint.listener_epoch_nonce, client_nonce});
}

Result<sap::Bytes, SpeakerAssetsSyncError> encode_record(std::uint8_t direction, std::uint32_t sequence,
                                                        std::span<const std::uint8_t> frame,
                                                        const SessionKey& session_key) {
    // Sequence 0 is reserved, and the frame must be 24 to 125 bytes, so the length always fits the
    // header's 16-bit field.
    if (sequence == 0 || frame.size() < RECORD_PAYLOAD_MIN || frame.size() > RECORD_PAYLOAD_MAX) {
        return fail(wifi_transport_error(wifi_text::BAD_RECORD));
    }
    // Header layout: magic 0–3, version 4, direction 5, frame length 6–7, sequence 8–11, bytes
    // 12–15 left zero, and tag 16–31. A 24-byte frame therefore makes a 56-byte record.
    sap::Bytes record(RECORD_HEADER_BYTES + frame.size(), 0);
    std::ranges::copy(RECORD_MAGIC, record.begin());
    record[4] = WIFI_LINK_VERSION;
    record[5] = direction;
    sap::write_u16(record, 6, static_cast<std::uint16_t>(frame.size()));
    sap::write_u32(record, 8, sequence);
    std::ranges::copy(frame, record.begin() + RECORD_HEADER_BYTES);
    // The tag covers the first 16 header bytes plus the frame, so changing the direction, length
    // or sequence breaks it.
    const auto mac = hmac_sha256(session_key, {std::span<const std::uint8_t>(record.data(), 16), frame});
    std::copy_n(mac.begin(), 16, record.begin() + 16);
    return record;
}

// Checks only the fixed fields. The tag is checked by exchange once the payload has been read,
// because the MAC needs the payload.
Result<std::size_t, SpeakerAssetsSyncError> validate_record_header(std::span<const std::uint8_t, RECORD_HEADER_BYTES> header,
                                                                  std::uint32_t expected_sequence) {
    // The direction must be toward the host, so an echo of our own record is rejected, and the
    // sequence must be the request's own.
    const bool ours = std::equal(RECORD_MAGIC.begin(), RECORD_MAGIC.end(), header.begin()) &&
                      header[4] == WIFI_LINK_VERSION && header[5] == DIRECTION_TO_HOST &&
                      sap::read_u32(header, 8) == expected_sequence && sap::read_u32(header, 12) == 0;
    if (!ours) return fail(wifi_transport_error(wifi_text::RESPONSE_MISMATCH));
    const std::size_t length = sap::read_u16(header, 6);
    // The length is bounded before exchange allocates the payload, so at most 125 bytes are ever
    // read for it.
    if (length < RECORD_PAYLOAD_MIN || length > RECORD_PAYLOAD_MAX) return fail(wifi_transport_error(wifi_text::RESPONSE_LENGTH));
    return length;
}

// ---------------------------------------------------------------- the link

struct SpeakerAssetsWifiLink::Impl {
    // The socket is bound to the opening coroutine's executor. The clock is held by reference and
    // must outlive the link.
    Impl(const async::Executor& executor, time::Clock& c) : socket(executor), clock(c) {}
    tcp::socket socket;
    time::Clock& clock;
    SessionKey session_key{};
    Nonce16 listener_epoch_nonce{};
    std::uint32_t next_sequence = 1;
    // Stays false until open has authenticated, and is false again while an exchange is in flight.
    bool usable = false;
};

SpeakerAssetsWifiLink::SpeakerAssetsWifiLink(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
SpeakerAssetsWifiLink::~SpeakerAssetsWifiLink() = default;

async::Task<Result<std::unique_ptr<SpeakerAssetsWifiLink>, SpeakerAssetsSyncError>> SpeakerAssetsWifiLink::open(
    SpeakerWifiEndpointPresence endpoint, time::Clock& clock, WifiLinkSeeds seeds) {
    // Takes the executor of the coroutine that awaits open, so the socket completes on that
    // executor.
    const async::Executor executor = co_await asio::this_coro::executor;
    auto impl = std::make_unique<Impl>(executor, clock);
    tcp::socket& socket = impl->socket;
    // The text is captured up front for the log line once authentication succeeds.
    const std::string address = endpoint.speaker_address.text();

    auto connected = co_await async::timeout(clock, WIFI_CONNECT_LIMIT, connect_step(socket, tcp_endpoint_of(endpoint.speaker_address)));
    if (timed_out(connected)) co_return fail(wifi_transport_error(wifi_text::CONNECT_TIMEOUT));
    if (*connected) co_return fail(io_failure(WifiIoPhase::connect, *connected));
    error_code ignored;
    // Turns off Nagle's algorithm so that small records leave at once. A failure to set this
    // option is ignored, since the link still works without it.
    socket.set_option(tcp::no_delay(true), ignored);

    // Tests can fix the nonce; otherwise each open draws a fresh 16 bytes.
    const Nonce16 client_nonce = seeds.client_nonce ? *seeds.client_nonce : crypto::random_array<16>();
    const auto hello = build_hello(endpoint, client_nonce);
    auto written = co_await write_all(socket, hello, clock, WIFI_HELLO_WRITE_LIMIT, wifi_text::HELLO_TIMEOUT,
                                      WifiIoPhase::authentication_write);
    if (!written) co_return fail(std::move(written.error()));

    std::array<std::uint8_t, REPLY_BYTES> reply{};
    auto read = co_await read_exact(socket, reply, clock, WIFI_REPLY_READ_LIMIT, wifi_text::REPLY_TIMEOUT,
                                    WifiIoPhase::authentication_response);
    if (!read) co_return fail(std::move(read.error()));
    auto route = verify_server_ready(reply, endpoint, client_nonce);
    if (!route) co_return fail(std::move(route.error()));

    // Link state is stored only after the reply verified. On any earlier failure impl is dropped,
    // and its socket goes with it.
    impl->session_key = derive_session_key(endpoint, client_nonce);
    impl->listener_epoch_nonce = endpoint.listener_epoch_nonce;
    impl->next_sequence = first_sequence(seeds.first_sequence);
    impl->usable = true;
    VK_LOG_INFO("RE Dedizoda Wi-Fi speaker carrier authenticated address={} route={} generation={}", address,
                route->first, route->second);
    // Constructed with new because the constructor is private.
    co_return std::unique_ptr<SpeakerAssetsWifiLink>(new SpeakerAssetsWifiLink(std::move(impl)));
}

sap::SpeakerAssetsTransportKind SpeakerAssetsWifiLink::transport_kind() const {
    return sap::SpeakerAssetsTransportKind::wifi;
}
std::size_t SpeakerAssetsWifiLink::maximum_body_bytes() const { return sap::WIFI_MAX_BODY_BYTES; }
// Always holds the nonce of the endpoint this link authenticated against.
std::optional<std::array<std::uint8_t, 16>> SpeakerAssetsWifiLink::wifi_listener_epoch_nonce() const {
    return m_impl->listener_epoch_nonce;
}
bool SpeakerAssetsWifiLink::usable() const { return m_impl->usable; }
std::uint32_t SpeakerAssetsWifiLink::next_sequence() const { return m_impl->next_sequence; }

async::Task<Reply> SpeakerAssetsWifiLink::exchange(SpeakerAssetsFrame request) {
    Impl& link = *m_impl;
    // Once broken, the link refuses every exchange without touching the socket.
    if (!link.usable) co_return fail(wifi_transport_error(wifi_text::BROKEN));
    const time::Instant started = link.clock.now();
    const std::uint32_t sequence = link.next_sequence;
    // Encoding happens before usable is cleared, so a frame that cannot be encoded fails without
    // breaking the link or using up the sequence number.
    auto encoded = sap::encode_logical_frame(request, sap::WIFI_MAX_BODY_BYTES);
    if (!encoded) co_return fail(SpeakerAssetsSyncError(encoded.error()));
    auto record = encode_record(DIRECTION_TO_KEYBOARD, sequence, *encoded, link.session_key);
    if (!record) co_return fail(std::move(record.error()));

    // Usable again only once this exchange has completed; a failure or an
    // abort on the way leaves the stream in an unknown place.
    link.usable = false;
    auto written = co_await write_all(link.socket, *record, link.clock, WIFI_RECORD_WRITE_LIMIT,
                                      wifi_text::RECORD_WRITE_TIMEOUT, WifiIoPhase::data_write);
    if (!written) co_return fail(std::move(written.error()));
    VK_LOG_INFO("RE Dedizoda Wi-Fi speaker request committed to socket sequence={} opcode={} record_bytes={}",
                sequence, sap::debug_name(request.opcode), record->size());

    // The header read has the long response limit, so the keyboard can hold its answer for
    // minutes.
    std::array<std::uint8_t, RECORD_HEADER_BYTES> header{};
    auto got_header = co_await read_exact(link.socket, header, link.clock, WIFI_RESPONSE_READ_LIMIT,
                                          wifi_text::HEADER_TIMEOUT, WifiIoPhase::response_header);
    if (!got_header) co_return fail(std::move(got_header.error()));
    auto length = validate_record_header(header, sequence);
    if (!length) co_return fail(std::move(length.error()));
    // The validated length sizes the payload read, so the next record starts right after it.
    sap::Bytes payload(*length, 0);
    auto got_payload = co_await read_exact(link.socket, payload, link.clock, WIFI_RESPONSE_READ_LIMIT,
                                           wifi_text::PAYLOAD_TIMEOUT, WifiIoPhase::response_payload);
    if (!got_payload) co_return fail(std::move(got_payload.error()));

    // Recomputes the tag over the header's first 16 bytes and the payload, mirroring
    // encode_record, and compares it with header bytes 16–31 in constant time.
    const auto mac = hmac_sha256(link.session_key, {std::span<const std::uint8_t>(header.data(), 16), payload});
    if (!crypto::constant_time_equal(std::span<const std::uint8_t>(mac.data(), 16),
                                     std::span<const std::uint8_t>(header.data() + 16, 16))) {
        co_return fail(wifi_transport_error(wifi_text::RESPONSE_TAG));
    }
    // Padding is forbidden on this transport, so the payload must be exactly the frame.
    auto frame = sap::decode_logical_frame(payload, sap::WIFI_MAX_BODY_BYTES, sap::SpeakerAssetsPadding::forbidden);
    if (!frame) co_return fail(SpeakerAssetsSyncError(frame.error()));
    // A verified answer for another opcode or request id is still refused, and the link stays
    // unusable.
    if (frame->opcode != request.opcode || frame->request_id != request.request_id) {
        co_return fail(wifi_transport_error(wifi_text::FOREIGN_RESPONSE));
    }

    const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(link.clock.now() - started).count();
    VK_LOG_DEBUG("RE Dedizoda Wi-Fi speaker response sequence={} opcode={} elapsed_ms={}", sequence,
                 sap::debug_name(request.opcode), elapsed_ms);
    // Elapsed time is measured from before the write, so the info line fires when the whole
    // exchange took at least WIFI_SLOW_EXCHANGE.
    if (link.clock.now() - started >= WIFI_SLOW_EXCHANGE) {
        VK_LOG_INFO("RE Dedizoda Wi-Fi speaker wait sequence={} opcode={} elapsed_ms={}", sequence,
                    sap::debug_name(request.opcode), elapsed_ms);
    }
    // The sequence advances only on success and wraps from 0xFFFFFFFF to 1, skipping the reserved
    // 0.
    link.next_sequence = sequence == 0xFFFFFFFFU ? 1 : sequence + 1;
    link.usable = true;
    co_return std::move(*frame);
}

}  // namespace vk::speaker_assets_transport
