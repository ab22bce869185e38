/*
 * Tests the Wi-Fi link's wire formats against reference vectors and at their length and sequence
 * limits, then drives the link against a loopback keyboard service built on a speaker model. Those
 * cases cover whole bundle syncs, IPv6, sequence wrap, fresh nonces, refused or untrusted replies,
 * time-outs, broken records and resuming after a dropped connection. The fixture owns a manual
 * clock, a two-thread runtime, a log capture and the service, and its open and exchange block on
 * the runtime. Faults are injected by scripting the service's reply or a chosen record, or the
 * model's answer to a chosen request.
 */
#include "speaker_assets_transport/wifi_link.hpp"

#include "ai_keyboard_audio/control.hpp"
#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "base/time/manual_clock.hpp"
#include "speaker_assets_protocol/constants.hpp"
#include "speaker_assets_sync/sync.hpp"
#include "tests/peers/keyboard/speaker_tcp_face.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace vk::speaker_assets_transport {
namespace {
// A namespace of its own: the test files of a folder are compiled together.
namespace wifi_link_cases {

using peers::keyboard::SpeakerModel;
using peers::keyboard::SpeakerRecordScript;
using peers::keyboard::SpeakerReplyScript;
using peers::keyboard::SpeakerServiceKeys;
using peers::keyboard::SpeakerTcpService;
using sap::SpeakerAssetsFrame;
using sap::SpeakerAssetsOpcode;
using sap::SpeakerAssetsSyncError;
using Action = SpeakerModel::Action;
using Reply = Result<SpeakerAssetsFrame, SpeakerAssetsSyncError>;
using LinkResult = Result<std::unique_ptr<SpeakerAssetsWifiLink>, SpeakerAssetsSyncError>;
namespace op = peers::keyboard::speaker_op;

// Scans the vectors file as whitespace-separated name and hex pairs, returns the first pair whose
// name matches, and throws if none does.
std::vector<std::uint8_t> vector_bytes(std::string_view name) {
    std::ifstream in(VK_SPEAKER_WIFI_VECTORS_FILE);
    std::string key;
    std::string value;
    while (in >> key >> value) {
        if (key == name) return crypto::hex_decode(value).value();
    }
    throw std::runtime_error("no vector " + std::string(name));
}

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t byte) {
    std::array<std::uint8_t, N> out{};
    out.fill(byte);
    return out;
}

// Key bytes 0 to 31, epoch 1, identity all 0xA1 and epoch nonce all 0xB2. The same values feed
// both the service and the endpoint, so the link and the keyboard share key material.
SpeakerServiceKeys service_keys() {
    SpeakerServiceKeys k;
    for (std::size_t i = 0; i < 32; ++i) k.key[i] = static_cast<std::uint8_t>(i);
    k.key_epoch = 1;
    k.identity = filled<16>(0xA1);
    k.epoch_nonce = filled<16>(0xB2);
    return k;
}

SpeakerWifiEndpointPresence endpoint_of(const SpeakerServiceKeys& k, std::uint16_t port) {
    SpeakerWifiEndpointPresence e;
    e.speaker_address = {net::IPV4_LOOPBACK, port};
    e.device_identity = k.identity;
    e.listener_epoch_nonce = k.epoch_nonce;
    e.speaker_sync_key = k.key;
    e.key_epoch = k.key_epoch;
    // Marks the endpoint ready, as the keyboard's announcement would.
    e.availability = ai_keyboard_audio::SpeakerWifiEndpointAvailability::ready;
    return e;
}

std::vector<std::int16_t> saw(std::size_t count) {
    std::vector<std::int16_t> out(count);
    // Values stay within −15000..15000 and so fit an int16; for i = 1 the sample is 997 − 15000 =
    // −14003.
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::int16_t>(int((i * 997) % 30001) - 15000);
    return out;
}

speaker_assets_bundle::DeviceSoundBundle two_blocks() {
    const auto sound = speaker_assets_bundle::encode_device_sound(saw(9600)).value();
    return speaker_assets_bundle::build_boot_bundle(sound, 0, {}).value();
}

// Discards progress reports, which these tests do not check.
struct NoReports final : speaker_assets_sync::SpeakerAssetsProgressReporter {
    void report(sap::SpeakerAssetsSyncStage, std::uint64_t, std::uint64_t) override {}
};

SpeakerAssetsFrame capabilities_request(std::uint32_t id) {
    return sap::single_request(SpeakerAssetsOpcode::capabilities, id);
}

TEST(WifiLinkFormats, HelloReplySessionKeyAndRecordMatchTheReferenceVectors) {
    const auto endpoint = endpoint_of(service_keys(), 5000);
    // A client nonce of all 0xC3 fixes the hello, reply tag, session key and record to the
    // reference bytes.
    const Nonce16 client = filled<16>(0xC3);
    const auto hello = build_hello(endpoint, client);
    EXPECT_EQ(std::vector<std::uint8_t>(hello.begin(), hello.end()), vector_bytes("hello"));

    const auto reply_bytes = vector_bytes("reply");
    ASSERT_EQ(reply_bytes.size(), REPLY_BYTES);
    const auto route = verify_server_ready(std::span<const std::uint8_t, REPLY_BYTES>(reply_bytes.data(), REPLY_BYTES),
                                           endpoint, client);
    ASSERT_TRUE(route) << route.error().debug_text();
    // The reference reply announces route 0x11223344 and generation 7.
    EXPECT_EQ(*route, (std::pair<std::uint32_t, std::uint32_t>{0x11223344, 7}));
    // The same reply checked against another client nonce does not verify.
    const auto other = verify_server_ready(std::span<const std::uint8_t, REPLY_BYTES>(reply_bytes.data(), REPLY_BYTES),
                                           endpoint, filled<16>(0xC4));
    EXPECT_EQ(other.error().message(), wifi_text::UNVERIFIED);

    const SessionKey session = derive_session_key(endpoint, client);
    EXPECT_EQ(std::vector<std::uint8_t>(session.begin(), session.end()), vector_bytes("session_key"));

    const auto frame = sap::encode_logical_frame(capabilities_request(1), sap::WIFI_MAX_BODY_BYTES).value();
    const auto record = encode_record(DIRECTION_TO_KEYBOARD, 5, frame, session);
    ASSERT_TRUE(record);
    EXPECT_EQ(*record, vector_bytes("record"));
}

TEST(WifiLinkFormats, RecordRulesAtTheirLimits) {
    const SessionKey key{};
    const sap::Bytes frame24(24, 0x55);
    // Sequence 0 is refused even with a valid 24-byte frame; the next three checks hit the frame
    // bounds: 23 and 126 are refused, 125 is accepted.
    EXPECT_EQ(encode_record(1, 0, frame24, key).error().message(), wifi_text::BAD_RECORD);
    EXPECT_EQ(encode_record(1, 1, sap::Bytes(23, 0), key).error().message(), wifi_text::BAD_RECORD);
    EXPECT_EQ(encode_record(1, 1, sap::Bytes(126, 0), key).error().message(), wifi_text::BAD_RECORD);
    EXPECT_TRUE(encode_record(1, 1, sap::Bytes(125, 0), key));

    // Starts from a valid record, then overwrites the length in bytes 6–7 low byte first and the
    // first byte of the must-be-zero field. The tag no longer matches, but validate_record_header
    // does not check tags.
    auto header = [](std::uint8_t direction, std::uint16_t length, std::uint32_t sequence, std::uint8_t zero_byte) {
        auto r = encode_record(direction, sequence, sap::Bytes(24, 0), SessionKey{}).value();
        r[6] = static_cast<std::uint8_t>(length);
        r[7] = static_cast<std::uint8_t>(length >> 8);
        r[12] = zero_byte;
        std::array<std::uint8_t, RECORD_HEADER_BYTES> out{};
        std::copy_n(r.begin(), RECORD_HEADER_BYTES, out.begin());
        return out;
    };
    struct Case {
        std::array<std::uint8_t, RECORD_HEADER_BYTES> header;
        std::uint32_t expected;
        std::optional<std::size_t> length;
        std::string_view error;
    };
    // Each case is a header, the expected sequence, and either the length it should yield or the
    // error text it should fail with.
    const Case cases[] = {
        {header(2, 24, 9, 0), 9, 24, ""},
        {header(2, 125, 9, 0), 9, 125, ""},
        {header(2, 126, 9, 0), 9, std::nullopt, wifi_text::RESPONSE_LENGTH},
        {header(2, 23, 9, 0), 9, std::nullopt, wifi_text::RESPONSE_LENGTH},
        {header(2, 24, 8, 0), 9, std::nullopt, wifi_text::RESPONSE_MISMATCH},
        {header(1, 24, 9, 0), 9, std::nullopt, wifi_text::RESPONSE_MISMATCH},
        {header(2, 24, 9, 1), 9, std::nullopt, wifi_text::RESPONSE_MISMATCH},
    };
    for (const auto& c : cases) {
        const auto r = validate_record_header(c.header, c.expected);
        if (c.length) {
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, *c.length);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

class WifiLinkTest : public ::testing::Test {
protected:
    [[nodiscard]] SpeakerWifiEndpointPresence endpoint() const { return endpoint_of(service.keys(), service.port()); }

    // A failure of the runtime to run the task becomes an exception, while the task's own Result
    // is returned for the test to inspect.
    template <class T>
    T run(async::Task<T> task) {
        auto r = rt->block_on(std::move(task));
        if (!r) throw std::runtime_error(r.error().text);
        return std::move(*r);
    }

    LinkResult open(WifiLinkSeeds seeds = {}) { return open(endpoint(), seeds); }
    LinkResult open(SpeakerWifiEndpointPresence at, WifiLinkSeeds seeds = {}) {
        return run(SpeakerAssetsWifiLink::open(std::move(at), clock, seeds));
    }
    Reply exchange(SpeakerAssetsWifiLink& link, SpeakerAssetsFrame request) {
        return run(link.exchange(std::move(request)));
    }

    time::ManualClock clock;
    // Two worker threads, so the blocking helpers and the service can make progress together.
    std::unique_ptr<async::Runtime> rt = async::Runtime::create({.name = "wifi-link-test", .threads = 2}).value();
    log::ScopedCapture log{log::Level::debug};
    SpeakerModel model;
    // Declared after the model because it serves that model; members are constructed in
    // declaration order.
    SpeakerTcpService service{model, service_keys()};
};

TEST_F(WifiLinkTest, InstallsATwoBlockBundleInAuthenticatedRecords) {
    // First sequence 40, so the capabilities request that opens the sync is record 40; its 24-byte
    // frame gives the 56-byte record checked at the end.
    auto link = open({.first_sequence = 40});
    ASSERT_TRUE(link) << link.error().debug_text();
    EXPECT_EQ((*link)->transport_kind(), sap::SpeakerAssetsTransportKind::wifi);
    EXPECT_EQ((*link)->maximum_body_bytes(), 101U);
    EXPECT_EQ((*link)->wifi_listener_epoch_nonce(), filled<16>(0xB2));
    EXPECT_TRUE(log.sink().contains("RE Dedizoda Wi-Fi speaker carrier authenticated address=127.0.0.1:" +
                                    std::to_string(service.port()) + " route="));

    const auto bundle = two_blocks();
    NoReports reports;
    auto summary = run(speaker_assets_sync::sync_device_sound_bundle(**link, bundle, reports, clock));
    ASSERT_TRUE(summary) << summary.error().debug_text();
    EXPECT_EQ(summary->transport, sap::SpeakerAssetsTransportKind::wifi);
    EXPECT_EQ(model.active(), (SpeakerModel::Active{0, 1, bundle.plan.bundle_sha256}));
    EXPECT_EQ(model.bank(0)->payload, bundle.payload);
    EXPECT_EQ(model.requests(op::BEGIN), 7U);
    EXPECT_EQ(model.block_requests(0), 41U);
    // One record per request, numbered on from the first.
    const auto sequences = service.sequences();
    ASSERT_FALSE(sequences.empty());
    for (std::size_t i = 0; i < sequences.size(); ++i) EXPECT_EQ(sequences[i], 40 + i);
    // Numbering is contiguous, so the next sequence is one past the last record sent.
    EXPECT_EQ((*link)->next_sequence(), 40 + sequences.size());
    EXPECT_TRUE(log.sink().contains("RE Dedizoda Wi-Fi speaker request committed to socket sequence=40 opcode=Capabilities "
                                    "record_bytes=56"));
}

TEST_F(WifiLinkTest, AKeyboardHeardOverIpv6IsReachedAtItsIpv6Address) {
    // Binding a UDP socket to the IPv6 loopback probes whether the machine has one before the TCP
    // service is created.
    if (!net::UdpSocket::bind(net::IPV6_LOOPBACK, 0)) GTEST_SKIP() << "this machine has no IPv6 loopback";
    SpeakerModel model6;
    SpeakerTcpService service6(model6, service_keys(), nullptr, peers::keyboard::SpeakerServiceLoopback::ipv6);
    auto at = endpoint_of(service6.keys(), service6.port());
    at.speaker_address = {net::IPV6_LOOPBACK, service6.port()};
    auto link = open(at, {.first_sequence = 7});
    ASSERT_TRUE(link) << link.error().debug_text();
    EXPECT_TRUE(log.sink().contains("RE Dedizoda Wi-Fi speaker carrier authenticated address=[::1]:" +
                                    std::to_string(service6.port()) + " route="));
    const auto answer = exchange(**link, capabilities_request(3));
    ASSERT_TRUE(answer) << answer.error().debug_text();
    EXPECT_EQ(answer->opcode, SpeakerAssetsOpcode::capabilities);
    EXPECT_EQ(answer->request_id, 3U);
    EXPECT_EQ(service6.sequences(), (std::vector<std::uint32_t>{7}));
    EXPECT_EQ(model6.requests(op::CAPABILITIES), 1U);
    // The IPv4 service saw no connection, so the link reached the keyboard at its IPv6 address
    // only.
    EXPECT_EQ(service.connections(), 0U);
}

TEST_F(WifiLinkTest, TheSequenceWrapsPastTheTopToOne) {
    auto link = open({.first_sequence = 0xFFFFFFFFU});
    ASSERT_TRUE(link);
    ASSERT_TRUE(exchange(**link, capabilities_request(1)));
    ASSERT_TRUE(exchange(**link, capabilities_request(2)));
    // After 0xFFFFFFFF the next request goes out as 1, never as 0.
    EXPECT_EQ(service.sequences(), (std::vector<std::uint32_t>{0xFFFFFFFFU, 1}));
    // Dropping the link closes its socket, freeing the service for the next open.
    link->reset();  // the keyboard serves one connection at a time
    // A drawn 0 or 1 starts at 1 as well.
    auto zero = open({.first_sequence = 0});
    ASSERT_TRUE(zero);
    EXPECT_EQ((*zero)->next_sequence(), 1U);
}

TEST_F(WifiLinkTest, EachOpenDrawsItsOwnClientNonce) {
    auto first_link = open();
    ASSERT_TRUE(first_link);
    first_link->reset();  // the keyboard serves one connection at a time
    auto second_link = open();
    ASSERT_TRUE(second_link);
    ASSERT_TRUE(exchange(**second_link, capabilities_request(1)));
    const auto nonces = service.client_nonces();
    ASSERT_EQ(nonces.size(), 2U);
    // Two opens with no seed draw different nonces, and therefore different session keys.
    EXPECT_NE(nonces[0], nonces[1]);
    EXPECT_NE(derive_session_key(endpoint(), nonces[0]), derive_session_key(endpoint(), nonces[1]));
}

TEST_F(WifiLinkTest, RepliesThatRefuseOrCannotBeTrusted) {
    struct Case {
        SpeakerReplyScript script;
        std::string text;
    };
    const Case cases[] = {
        {{SpeakerReplyScript::Kind::status, 1}, std::string(wifi_text::AUTH_REFUSED)},
        {{SpeakerReplyScript::Kind::status, 2}, std::string(wifi_text::BUSY)},
        {{SpeakerReplyScript::Kind::status, 3}, std::string(wifi_text::NOT_READY)},
        {{SpeakerReplyScript::Kind::status, 4}, std::string(wifi_text::KEY_EPOCH_MISMATCH)},
        {{SpeakerReplyScript::Kind::status, 9}, "键盘未能建立 Wi-Fi 音效通道（状态 9），请稍后重试"},
        {{SpeakerReplyScript::Kind::route_zero}, std::string(wifi_text::BAD_ROUTE)},
        {{SpeakerReplyScript::Kind::foreign_key}, std::string(wifi_text::UNVERIFIED)},
        {{SpeakerReplyScript::Kind::foreign_nonce}, std::string(wifi_text::UNVERIFIED)},
        {{SpeakerReplyScript::Kind::bad_magic}, std::string(wifi_text::BAD_HANDSHAKE)},
    };
    // Each case scripts the next reply and expects open to fail with exactly that text; status 9
    // checks the formatted text for an unknown status.
    for (const auto& c : cases) {
        service.script_reply(c.script);
        const auto link = open();
        ASSERT_FALSE(link) << c.text;
        EXPECT_EQ(link.error(), SpeakerAssetsSyncError::transport(c.text));
    }
    // The keyboard's own checks: another key (its refusal, tagged under the
    // keyboard's key, cannot be verified here either), another key epoch.
    auto wrong_key = endpoint();
    // With another key the keyboard's refusal is tagged under its own key, so the host cannot
    // verify it and reports UNVERIFIED rather than a refusal.
    wrong_key.speaker_sync_key[0] ^= 1;
    EXPECT_EQ(open(wrong_key).error().message(), wifi_text::UNVERIFIED);
    auto wrong_epoch = endpoint();
    wrong_epoch.key_epoch = 2;
    // A key epoch of 2 is refused by the keyboard with status 4.
    EXPECT_EQ(open(wrong_epoch).error().message(), wifi_text::KEY_EPOCH_MISMATCH);
}

TEST_F(WifiLinkTest, AnUnansweredHelloTimesOutAfter2s) {
    service.script_reply({SpeakerReplyScript::Kind::silent});
    // On a driven runtime the hello's completion has run, and the reply wait
    // is armed, once the keyboard holds the hello and the runtime is idle.
    auto driven = async::Runtime::driven("wifi-link-hello");
    // Captured before the spawn, and the manual clock does not move until advanced, so the reply
    // deadline is exactly start plus the limit.
    const time::Instant start = clock.now();
    auto opening = driven->spawn(SpeakerAssetsWifiLink::open(endpoint(), clock));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Drives the runtime until the service holds the hello, sleeping briefly when there is nothing
    // to run, with 20 s of real time as the bound.
    while (service.client_nonces().empty() && std::chrono::steady_clock::now() < until) {
        if (driven->run_until_idle() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(service.client_nonces().empty()) << "the keyboard never got the hello";
    driven->run_until_idle();
    // The hello's write limit is gone; only the reply wait is left.
    EXPECT_EQ(clock.pending(), 1U);
    EXPECT_EQ(clock.next_deadline(), start + WIFI_REPLY_READ_LIMIT);
    // One millisecond short of the 2 s limit the open is still waiting; the last millisecond
    // completes it with REPLY_TIMEOUT.
    clock.advance(WIFI_REPLY_READ_LIMIT - std::chrono::milliseconds(1), driven->settler());
    EXPECT_FALSE(opening.is_finished());
    clock.advance(std::chrono::milliseconds(1), driven->settler());
    ASSERT_TRUE(opening.is_finished());
    const auto r = opening.try_join();
    ASSERT_TRUE(r && *r);
    ASSERT_FALSE(r->value());
    EXPECT_EQ(r->value().error().message(), wifi_text::REPLY_TIMEOUT);
    driven->shutdown();
}

TEST_F(WifiLinkTest, ARefusedConnectionIsTheConnectPhase) {
    auto nobody = endpoint();
    {
        SpeakerModel other;
        SpeakerTcpService gone(other, service_keys());
        // The service is destroyed at the end of this scope, so nothing listens on its port and
        // the connect is refused.
        nobody.speaker_address.port = gone.port();
    }
    const auto link = open(nobody);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().message(), user_text(WifiIoPhase::connect));
    EXPECT_TRUE(log.sink().contains("RE Dedizoda Wi-Fi speaker I/O failed phase=Connect kind=ConnectionRefused: "));
}

TEST_F(WifiLinkTest, BadResponseRecordsBreakTheLinkForGood) {
    struct Case {
        SpeakerRecordScript::Action action;
        std::string_view text;
    };
    const Case cases[] = {
        {SpeakerRecordScript::Action::old_sequence, wifi_text::RESPONSE_MISMATCH},
        {SpeakerRecordScript::Action::direction_1, wifi_text::RESPONSE_MISMATCH},
        {SpeakerRecordScript::Action::length_126, wifi_text::RESPONSE_LENGTH},
        {SpeakerRecordScript::Action::bad_tag, wifi_text::RESPONSE_TAG},
    };
    for (const auto& c : cases) {
        // The service keeps its epoch nonce after the broken connection, so endpoint() stays valid
        // for the next case's open.
        service.keep_epoch_on_break(true);
        auto link = open();
        ASSERT_TRUE(link);
        ASSERT_TRUE(exchange(**link, capabilities_request(1)));
        // Targets the record after those already served, so the second exchange receives the bad
        // record.
        service.script_record({.nth = static_cast<unsigned>(service.records() + 1), .action = c.action});
        const Reply bad = exchange(**link, capabilities_request(2));
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().message(), c.text);
        EXPECT_FALSE((*link)->usable());
        // The third exchange fails with BROKEN without any I/O.
        EXPECT_EQ(exchange(**link, capabilities_request(3)).error().message(), wifi_text::BROKEN);
    }
}

TEST_F(WifiLinkTest, AnAnswerOfAnotherRequestIsAnError) {
    auto link = open();
    ASSERT_TRUE(link);
    // The model answers the first request under another request id; the record itself is valid.
    model.script({.match = {.nth = 1}, .action = Action::wrong_request_id});
    const Reply r = exchange(**link, capabilities_request(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), wifi_text::FOREIGN_RESPONSE);
    EXPECT_FALSE((*link)->usable());
}

TEST_F(WifiLinkTest, AnAnswerHeldFiveMinutesIsServedWithTheWaitLine) {
    auto link = open({.first_sequence = 7});
    ASSERT_TRUE(link);
    service.script_record({.nth = 1, .action = SpeakerRecordScript::Action::hold});
    auto pending = rt->spawn((*link)->exchange(capabilities_request(1)));
    ASSERT_TRUE(service.wait_for_holding());
    // Waiting until the header read's timer is armed ensures the advance below counts against that
    // wait.
    ASSERT_TRUE(clock.wait_for_pending(1));  // the header read's 900 s limit
    // Five minutes, 300000 ms, is inside the 900 s read limit but over the slow-exchange
    // threshold, so the wait line is logged and the link stays usable.
    clock.advance(std::chrono::minutes(5));
    service.release();
    const auto r = pending.wait();
    ASSERT_TRUE(r && *r) << (r && !*r ? r->error().debug_text() : "aborted");
    EXPECT_TRUE(log.sink().contains("RE Dedizoda Wi-Fi speaker wait sequence=7 opcode=Capabilities elapsed_ms=300000"));
    EXPECT_TRUE((*link)->usable());
}

TEST_F(WifiLinkTest, AnExchangeAbortedOnTheWayLeavesTheLinkUnusable) {
    auto link = open();
    ASSERT_TRUE(link);
    service.script_record({.nth = 1, .action = SpeakerRecordScript::Action::hold});
    auto pending = rt->spawn((*link)->exchange(capabilities_request(1)));
    ASSERT_TRUE(service.wait_for_holding());
    // Aborting while the keyboard holds the answer leaves usable cleared, because it was cleared
    // before the write.
    pending.abort();
    (void)pending.wait();
    EXPECT_EQ(exchange(**link, capabilities_request(2)).error().message(), wifi_text::BROKEN);
    // Releasing the held record at the end lets the service finish its connection.
    service.release();
}

TEST_F(WifiLinkTest, ACloseAfterTheCommitTookEffectLeavesTheOutcomeUnknown) {
    const auto bundle = two_blocks();
    // The keyboard applies the commit and then closes, so the host sees end of stream while
    // reading the response header.
    model.script({.match = {.opcode = op::COMMIT}, .action = Action::break_after});
    auto link = open();
    ASSERT_TRUE(link);
    NoReports reports;
    auto r = run(speaker_assets_sync::sync_device_sound_bundle(**link, bundle, reports, clock));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SpeakerAssetsSyncError::Kind::commit_outcome_unknown);
    // The error keeps the generation the commit was expected to install, and the model confirms
    // that generation 1 became active; no abort was sent.
    EXPECT_EQ(r.error().expectation().generation, 1U);
    EXPECT_EQ(model.requests(op::ABORT), 0U);
    EXPECT_EQ(model.active().generation, 1U);
    EXPECT_TRUE(log.sink().contains("RE Dedizoda Wi-Fi speaker I/O failed phase=ResponseHeader kind=UnexpectedEof: "));
    // The keyboard restarted its service on a new epoch.
    ASSERT_TRUE(service.wait_for_ended(1));
    // After the break the service restarts with a new epoch nonce, so the old endpoint can no
    // longer be used.
    EXPECT_NE(service.keys().epoch_nonce, filled<16>(0xB2));
}

TEST_F(WifiLinkTest, ACloseMidPayloadThenANewLinkSendsOnlyTheMissingBlocks) {
    const auto bundle = two_blocks();
    // The third fragment of block 1: one manifest record and 41 of block 0 come first.
    service.script_record({.nth = 45, .action = SpeakerRecordScript::Action::close_mid_payload, .opcode = op::DATA});
    auto link = open();
    ASSERT_TRUE(link);
    NoReports reports;
    auto first = run(speaker_assets_sync::sync_device_sound_bundle(**link, bundle, reports, clock));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), SpeakerAssetsSyncError::transport(std::string(user_text(WifiIoPhase::response_payload))));
    EXPECT_EQ(model.requests(op::ABORT), 0U);
    ASSERT_TRUE(service.wait_for_ended(1));
    link->reset();

    // A new link on the restarted service's endpoint resumes the open update.
    auto again = open();
    ASSERT_TRUE(again) << again.error().debug_text();
    auto second = run(speaker_assets_sync::sync_device_sound_bundle(**again, bundle, reports, clock));
    ASSERT_TRUE(second) << second.error().debug_text();
    EXPECT_EQ(model.active(), (SpeakerModel::Active{0, 1, bundle.plan.bundle_sha256}));
    EXPECT_EQ(model.bank(0)->payload, bundle.payload);
    // Block 0 still had only 41 requests in total, so the resumed sync sent just the blocks still
    // missing.
    EXPECT_EQ(model.block_requests(0), 41U);
}

}  // namespace wifi_link_cases
}  // namespace
}  // namespace vk::speaker_assets_transport
