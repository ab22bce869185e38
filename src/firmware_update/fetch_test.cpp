/*
 * Exercises the fetch layer against a local HTTPS test firmware server. FetchTest owns a
 * one-thread async runtime, a signing key and the server. run blocks on a task and throws if the
 * runtime fails; start runs a task on another thread so a test can cancel it mid-flight; publish
 * and publish_good place a signed pointer and manifest for release 1.2.3, sequence 7. The cases
 * cover byte-exact success with the request headers, the cap on declared and streamed lengths,
 * HTTP and TLS failures, prompt ending on a failure or a cancel, each catalog verification
 * failure, and key errors caught before any request.
 */
#include "firmware_update/fetch.hpp"

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "firmware_update/test_catalog.hpp"

#include <gtest/gtest.h>

#include <future>

namespace vk::firmware_update {
namespace {
// A namespace of its own: the test files of a folder are compiled together.
namespace fetch_cases {

using C = FirmwareUpdateErrorCode;
using peers::platform_server::FirmwareAnswer;
using peers::platform_server::FirmwareFace;
using testing::TEST_HOST;
using Clock = std::chrono::steady_clock;

constexpr std::string_view POINTER = "/firmware/vellumkey-v2/stable/latest.json";
constexpr std::string_view POINTER_SIG = "/firmware/vellumkey-v2/stable/latest.sig";
// An outer bound for waits that a passing run should never reach.
constexpr auto LONG = std::chrono::seconds(20);
// Downloads look at their cancel flag every 20 ms and wake at once for a
// failure of the other of a pair; the bound leaves room for a loaded machine
// while staying far below the stalled transfer's 30 s time-out.
constexpr auto PROMPT = std::chrono::seconds(1);

class FetchTest : public ::testing::Test {
public:
    void SetUp() override {
        auto rt = async::Runtime::create({.threads = 1});
        ASSERT_TRUE(rt);
        runtime = std::move(*rt);
    }
    void TearDown() override {
        server.face().stop();
        runtime->shutdown();
    }

    template <class T>
    T run(async::Task<T> task) {
        // A block_on failure is a runtime problem, not a FirmwareResult error, so it is thrown to
        // fail the test instead of being inspected as a fetch outcome.
        auto out = runtime->block_on(std::move(task));
        if (!out) throw std::runtime_error(out.error().text);
        return std::move(*out);
    }
    template <class T>
    std::future<T> start(async::Task<T> task) {
        // The task sits behind a shared_ptr so the lambda copies a handle, and run can move the
        // task out on the worker thread.
        auto shared = std::make_shared<async::Task<T>>(std::move(task));
        return std::async(std::launch::async, [this, shared] { return run(std::move(*shared)); });
    }

    FirmwareHttpClient client(time::Duration timeout = CHECK_TIMEOUT) {
        auto c = catalog_client(timeout);
        EXPECT_TRUE(c);
        // Falls back to a plain client, so a failing catalog_client is recorded as a failure
        // without ending the test.
        return c.value_or(FirmwareHttpClient{timeout});
    }
    static std::string url(std::string_view path) { return "https://" + std::string(TEST_HOST) + std::string(path); }

    // A whole good release 1.2.3 (seq 7) with the given manifest and pointer texts.
    void publish(const std::string& pointer, const std::string& manifest) {
        server.publish(key, "1.2.3", pointer, manifest);
    }
    void publish_good() {
        // The manifest is built first, because the pointer text carries a digest computed from the
        // manifest's exact text.
        manifest = testing::manifest_text(TEST_HOST, "1.2.3", 7, image).text();
        pointer = testing::pointer_text(TEST_HOST, "1.2.3", 7, manifest).text();
        publish(pointer, manifest);
    }
    FirmwareResult<VerifiedCatalog> fetch_catalog(CancelFlag cancel = nullptr) {
        return run(fetch_verified_catalog(client(), server.config(key), std::move(cancel)));
    }

    testing::ReleaseKey key;
    testing::FirmwareServer server;
    std::unique_ptr<async::Runtime> runtime;
    std::string image = testing::image_bytes(1000);
    std::string manifest;
    std::string pointer;
};

TEST_F(FetchTest, AGoodCatalogGivesTheExactManifestAndSignatureBytes) {
    // Any key order and spacing: what was signed is what was served.
    testing::JsonText m = testing::manifest_text(TEST_HOST, "1.2.3", 7, image);
    // Reversed keys and a different separator show that the catalog keeps the served bytes rather
    // than a re-serialised form.
    std::reverse(m.members.begin(), m.members.end());
    m.separator = "\n   ";
    // The trailing newline is part of the signed and hashed bytes, and must come back unchanged.
    manifest = m.text() + "\n";
    testing::JsonText p = testing::pointer_text(TEST_HOST, "1.2.3", 7, manifest);
    p.separator = " ";
    publish(p.text(), manifest);

    log::ScopedCapture capture;
    auto catalog = fetch_catalog();
    ASSERT_TRUE(catalog) << debug_text(catalog.error());
    EXPECT_EQ(catalog->manifest_bytes, manifest);
    EXPECT_EQ(catalog->manifest_signature_bytes, key.sign(manifest));
    EXPECT_EQ(catalog->manifest.version, "1.2.3");
    EXPECT_EQ(catalog->manifest.release_seq, 7u);
    EXPECT_EQ(catalog->manifest.image_size, 1000u);
    EXPECT_EQ(catalog->manifest.minimum_app_version, "1.2.0");
    // A successful fetch writes no log lines at all.
    EXPECT_TRUE(capture.sink().lines().empty());

    // Each of the four went out once, as a plain uncached GET.
    const auto requests = server.face().requests();
    // Four requests in total: pointer, pointer signature, manifest and manifest signature.
    ASSERT_EQ(requests.size(), 4u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.header("User-Agent"), "Vellumkey-Firmware-OTA/1");
        EXPECT_EQ(r.header("Cache-Control"), "no-cache, no-store, max-age=0");
        EXPECT_EQ(r.header("Pragma"), "no-cache");
        EXPECT_EQ(r.header("Accept-Encoding"), "identity");
    }
    // The manifest signature is requested from the release folder of the pointer's version.
    EXPECT_EQ(server.face().requests_to(testing::release_path("1.2.3", "manifest.sig")).size(), 1u);
}

TEST_F(FetchTest, TheCapHoldsOnTheDeclaredLengthAndOnWhatArrives) {
    const std::string full(65'536, 'x');
    const std::string over(65'537, 'x');
    FirmwareAnswer declared = FirmwareAnswer::ok(over);
    // With no body ever sent, only the declared length of 65537 can trigger the rejection, which
    // isolates the head check.
    declared.stall_after = 0;  // no body byte ever comes
    server.face().serve("/declared", declared);
    FirmwareAnswer crossing = FirmwareAnswer::ok(over);
    crossing.framing = FirmwareAnswer::Framing::chunked;
    crossing.piece_bytes = 65'536;
    // One chunk of 65536 bytes fills the cap, and the next byte crosses it. Because the server
    // then stalls, the test passes only if the sink stops the transfer itself.
    crossing.stall_after = 65'537;  // the chunk that crosses the cap, then nothing
    server.face().serve("/crossing", crossing);
    FirmwareAnswer exact = FirmwareAnswer::ok(full);
    exact.framing = FirmwareAnswer::Framing::chunked;
    // Sixteen chunks of 4096 bytes sum to exactly 65536, which passes because the check is
    // strictly greater-than.
    exact.piece_bytes = 4'096;
    server.face().serve("/exact", exact);
    FirmwareAnswer closing = FirmwareAnswer::ok(full);
    // Close-delimited with no declared length, so only on_chunk guards the cap.
    closing.framing = FirmwareAnswer::Framing::close;
    server.face().serve("/closing", closing);

    for (auto [path, reason] : {std::pair{"/declared", reasons::CONTENT_LENGTH_OVER}, std::pair{"/crossing", reasons::BODY_OVER}}) {
        log::ScopedCapture capture;
        auto body = run(fetch_bounded(client(), url(path), 65'536));
        ASSERT_FALSE(body) << path;
        // Both cases give the same user-facing error; only the logged reason tells them apart.
        EXPECT_EQ(body.error(), FirmwareUpdateCommandError::make(C::catalog_invalid, messages::CATALOG_INVALID));
        EXPECT_TRUE(capture.sink().contains("Firmware catalog rejected: " + std::string(reason))) << path;
    }
    for (const char* path : {"/exact", "/closing"}) {
        auto body = run(fetch_bounded(client(), url(path), 65'536));
        ASSERT_TRUE(body) << path << ": " << debug_text(body.error());
        EXPECT_EQ(*body, full);
    }
}

TEST_F(FetchTest, FailuresOfTheServerAndTheConnection) {
    FirmwareAnswer redirect = FirmwareAnswer::status_only(302);
    redirect.headers.emplace_back("Location", url("/elsewhere"));
    server.face().serve("/moved", redirect);
    server.face().serve("/elsewhere", FirmwareAnswer::ok("never"));
    FirmwareAnswer short_body = FirmwareAnswer::ok("only part");
    // The head declares 100 bytes but only 9 arrive. The failure therefore comes after the head,
    // giving DOWNLOAD_INTERRUPTED rather than CANNOT_CONNECT.
    short_body.declared_length = 100;  // a false length: the body ends early
    server.face().serve("/short", short_body);

    struct Case {
        const char* path;
        std::string_view message;
        std::string log;
    };
    const Case cases[] = {
        {"/moved", messages::SERVICE_UNAVAILABLE, "Firmware download returned 302 url=" + url("/moved")},
        {"/missing", messages::SERVICE_UNAVAILABLE, "Firmware download returned 404 url=" + url("/missing")},
        {"/short", messages::DOWNLOAD_INTERRUPTED, "Firmware response stream failed url=" + url("/short") + ": "},
    };
    for (const Case& c : cases) {
        log::ScopedCapture capture;
        auto body = run(fetch_bounded(client(), url(c.path), 4'096));
        ASSERT_FALSE(body) << c.path;
        EXPECT_EQ(body.error(), FirmwareUpdateCommandError::make(C::catalog_unavailable, c.message)) << c.path;
        const auto lines = capture.sink().lines();
        ASSERT_EQ(lines.size(), 1u) << c.path;
        EXPECT_EQ(lines[0].level, log::Level::warn);
        // Matched by prefix, because the text after ": " comes from the transport.
        EXPECT_TRUE(lines[0].text.starts_with(c.log)) << lines[0].text;
    }
    // The redirect was not followed.
    EXPECT_EQ(server.face().requests_to("/moved").size(), 1u);
    EXPECT_TRUE(server.face().requests_to("/elsewhere").empty());

    // A server whose certificate another authority issued is not trusted.
    FirmwareFace stranger{std::string(TEST_HOST)};
    ASSERT_TRUE(stranger.start());
    stranger.serve("/x", FirmwareAnswer::ok("x"));
    // The client uses the main server's CA file, but the host is routed to stranger, whose
    // certificate that CA did not issue. The handshake fails before any head, so the error is
    // CANNOT_CONNECT and stranger records no request.
    http::ScopedEnvironment to_stranger(
        http::Environment{nullptr, server.face().ca_file().string(), {stranger.connect_to()}});
    log::ScopedCapture capture;
    auto body = run(fetch_bounded(client(), url("/x"), 4'096));
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error(), FirmwareUpdateCommandError::make(C::catalog_unavailable, messages::CANNOT_CONNECT));
    EXPECT_TRUE(capture.sink().contains("Firmware download failed url=" + url("/x") + ": TLS"));
    EXPECT_TRUE(stranger.requests().empty());
}

TEST_F(FetchTest, TheFirstFailureOfAPairEndsItWithoutWaitingForTheOther) {
    publish_good();
    FirmwareAnswer stalled = FirmwareAnswer::ok(pointer);
    // The pointer stalls after 10 bytes and stays open, so only the signature's 404 can end the
    // pair.
    stalled.stall_after = 10;
    server.face().serve(std::string(POINTER), stalled);
    server.face().serve(std::string(POINTER_SIG), FirmwareAnswer::status_only(404));

    auto catalog = fetch_catalog();
    const auto ended = Clock::now();
    ASSERT_FALSE(catalog);
    EXPECT_EQ(catalog.error(), FirmwareUpdateCommandError::make(C::catalog_unavailable, messages::SERVICE_UNAVAILABLE));
    // The delay is measured from when the server answered the 404 to when the fetch returned.
    const auto answered = server.face().requests_to(POINTER_SIG).at(0).answered_at;
    ASSERT_TRUE(answered);
    EXPECT_LT(ended - *answered, PROMPT);
    // The manifest stage never starts once the pointer stage has failed.
    EXPECT_TRUE(server.face().requests_to(testing::release_path("1.2.3", "manifest.json")).empty());
}

TEST_F(FetchTest, CancellingDuringTheManifestEndsPromptly) {
    publish_good();
    FirmwareAnswer stalled = FirmwareAnswer::ok(manifest);
    stalled.stall_after = 10;
    server.face().serve(testing::release_path("1.2.3", "manifest.json"), stalled);

    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto pending = start(fetch_verified_catalog(client(), server.config(key), cancel));
    // Once the stall is reached the manifest is downloading.
    ASSERT_TRUE(server.face().wait_answered(testing::release_path("1.2.3", "manifest.json"), LONG));
    const auto cancelled_at = Clock::now();
    cancel->store(true, std::memory_order_release);
    ASSERT_EQ(pending.wait_for(LONG), std::future_status::ready);
    const auto ended = Clock::now();
    auto catalog = pending.get();
    ASSERT_FALSE(catalog);
    EXPECT_EQ(catalog.error(), FirmwareUpdateCommandError::make(C::cancelled, messages::CANCELLED));
    EXPECT_LT(ended - cancelled_at, PROMPT);

    // A flag set before the start sends nothing. Counted for its own address:
    // the cancelled manifest's signature request may still reach the server.
    const std::size_t before = server.face().requests_to(POINTER).size();
    auto early = run(fetch_bounded(client(), url(POINTER), 4'096, cancel));
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().code, C::cancelled);
    EXPECT_EQ(server.face().requests_to(POINTER).size(), before);
}

TEST_F(FetchTest, VerificationFailuresOfTheCatalog) {
    struct Case {
        const char* label;
        std::function<void(FetchTest&)> serve;
        std::string_view reason;
    };
    const auto manifest_of = [](std::string_view version, std::uint32_t seq, const std::string& img) {
        return testing::manifest_text(TEST_HOST, version, seq, img).text();
    };
    const Case cases[] = {
        {"the manifest digest differs",
         [&](FetchTest& t) {
             // The pointer's digest is computed over the manifest plus a trailing space, so the
             // served manifest fails only the digest check.
             t.manifest = manifest_of("1.2.3", 7, t.image);
             t.publish(testing::pointer_text(TEST_HOST, "1.2.3", 7, t.manifest + " ").text(), t.manifest);
         },
         reasons::MANIFEST_DIGEST},
        {"a manifest of another version in this version's folder",
         [&](FetchTest& t) {
             // The pointer's version, digest and signature all match, so only ensure_agreement
             // catches the 1.2.4 manifest served under 1.2.3.
             t.manifest = manifest_of("1.2.4", 7, t.image);
             t.publish(testing::pointer_text(TEST_HOST, "1.2.3", 7, t.manifest).text(), t.manifest);
         },
         reasons::DISAGREE},
        {"a manifest of another release sequence",
         [&](FetchTest& t) {
             t.manifest = manifest_of("1.2.3", 8, t.image);
             t.publish(testing::pointer_text(TEST_HOST, "1.2.3", 7, t.manifest).text(), t.manifest);
         },
         reasons::DISAGREE},
        {"the pointer names another version's folder",
         [&](FetchTest& t) {
             t.manifest = manifest_of("1.2.3", 7, t.image);
             // manifest_url names the 1.2.2 folder while the version says 1.2.3; the pointer is
             // still validly signed.
             t.publish(testing::pointer_text(TEST_HOST, "1.2.3", 7, t.manifest)
                           .set("manifest_url", testing::json_string(testing::release_url(TEST_HOST, "1.2.2", "manifest.json")))
                           .text(),
                       t.manifest);
         },
         reasons::URL_PATH_MISMATCH},
        {"a pointer with an extra key",
         [&](FetchTest& t) {
             t.manifest = manifest_of("1.2.3", 7, t.image);
             t.publish(testing::pointer_text(TEST_HOST, "1.2.3", 7, t.manifest).add("note", "1").text(), t.manifest);
         },
         reasons::POINTER_SCHEMA},
        {"a manifest with a repeated key",
         [&](FetchTest& t) {
             // Adding "board" again creates a repeated key, which the manifest parse must reject.
             t.manifest = testing::manifest_text(TEST_HOST, "1.2.3", 7, t.image).add("board", "\"vellumkey-v2\"").text();
             t.publish(testing::pointer_text(TEST_HOST, "1.2.3", 7, t.manifest).text(), t.manifest);
         },
         reasons::MANIFEST_SCHEMA},
        {"a pointer signed by another key",
         [&](FetchTest& t) {
             t.publish_good();
             testing::ReleaseKey other;
             // A well-formed signature by a different key replaces the published one; the pointer
             // itself is unchanged.
             t.server.face().serve(std::string(POINTER_SIG), FirmwareAnswer::ok(other.sign(t.pointer)));
         },
         reasons::SIGNATURE_FAILED},
        {"a manifest whose image is too large",
         [&](FetchTest& t) {
             t.manifest = testing::manifest_text(TEST_HOST, "1.2.3", 7, t.image).set("image_size", "3145729").text();
             t.publish(testing::pointer_text(TEST_HOST, "1.2.3", 7, t.manifest).text(), t.manifest);
         },
         reasons::MANIFEST_IDENTITY},
    };
    for (const Case& c : cases) {
        // Each case republishes over the same server before fetching, so a case does not depend on
        // the one before it.
        c.serve(*this);
        log::ScopedCapture capture;
        auto catalog = fetch_catalog();
        ASSERT_FALSE(catalog) << c.label;
        EXPECT_EQ(catalog.error(), FirmwareUpdateCommandError::make(C::catalog_invalid, messages::CATALOG_INVALID))
            << c.label;
        EXPECT_TRUE(capture.sink().contains("Firmware catalog rejected: " + std::string(c.reason))) << c.label;
    }
}

TEST_F(FetchTest, AMissingOrMalformedKeyStopsBeforeAnyRequest) {
    publish_good();
    // A blank key gives KEY_MISSING; a non-blank value that decoding rejects gives KEY_INVALID.
    // Both fail with not_configured.
    for (auto [text, message] : {std::pair{std::string(" "), messages::KEY_MISSING},
                                 std::pair{std::string("AAAA"), messages::KEY_INVALID}}) {
        auto config = server.config(key);
        config.key = text;
        auto catalog = run(fetch_verified_catalog(client(), config));
        ASSERT_FALSE(catalog);
        EXPECT_EQ(catalog.error(), FirmwareUpdateCommandError::make(C::not_configured, message));
    }
    // Neither bad key caused any request to reach the server.
    EXPECT_TRUE(server.face().requests().empty());
}

}  // namespace fetch_cases
}  // namespace
}  // namespace vk::firmware_update
