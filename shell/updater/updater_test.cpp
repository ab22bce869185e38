/*
 * Tests the updater's version precedence and parsing, its RFC 3339 date parsing and formatting,
 * and the builder's endpoint and key checks. It then runs the check, download and install steps
 * against a local platform-server peer. For each test the fixture starts a two-thread async
 * runtime and the peer, and writes a throwaway applications folder whose bundle executable holds
 * "old". The updater's async calls are driven synchronously through runtime->block_on, with the
 * peer's routes set by offer or answer before each call. Install tests snapshot the whole
 * applications tree before and after, to show that a refused install changes nothing on disk.
 */
#include "shell/updater/updater.hpp"

#include "base/async/runtime.hpp"
#include "base/dynlib/test_support.hpp"
#include "base/http/curl_library.hpp"
#include "shell/updater/archive_library.hpp"
#include "tests/peers/platform_server/peer.hpp"
#include "tests/peers/platform_server/release.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vk::shell::updater {
namespace {

namespace fs = std::filesystem;
namespace peer = peers::platform_server;
using K = peer::TarEntry::Kind;

// One identifier is used for both the bundle written at setup and every bundle the server serves,
// so old and new describe the same app.
constexpr std::string_view IDENTIFIER = "com.marrowfen.vellum-key";

TEST(UpdaterVersions, SemanticPrecedenceAndRefusals) {
    // The order covers each precedence rule. Numeric identifiers compare as numbers (beta.2 <
    // beta.11). A shorter identifier list ranks lower (alpha < alpha.1). A number ranks below text
    // (alpha.1 < alpha.beta). A pre-release ranks below its release (rc.1 < 0.1.42).
    const char* ascending[] = {"0.1.9", "0.1.42-alpha", "0.1.42-alpha.1", "0.1.42-alpha.beta", "0.1.42-beta.2",
                               "0.1.42-beta.11", "0.1.42-rc.1", "0.1.42", "0.1.43", "0.2.0", "1.0.0"};
    // Each neighbouring pair is compared, so the list must be strictly ascending from first to
    // last.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        auto a = parse_semantic_version(ascending[i]);
        auto b = parse_semantic_version(ascending[i + 1]);
        ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
        EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
    }
    // Build metadata after '+' is validated but dropped, so it plays no part in equality.
    EXPECT_EQ(*parse_semantic_version("1.2.3+build.7"), *parse_semantic_version("1.2.3"));
    // These are refused: too few or too many core parts, a leading zero in the core or in a
    // numeric pre-release, a non-digit core, a prefix or leading space, and an empty pre-release
    // or build part.
    for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "v1.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", " 1.2.3"})
        EXPECT_FALSE(parse_semantic_version(bad)) << bad;
}

TEST(UpdaterDates, Rfc3339RoundTripsAndRefusals) {
    struct Case {
        const char* in;
        const char* out;
        std::int64_t unix_ms;
    };
    // Each case gives the input, the canonical text it formats back to, and its instant in
    // milliseconds. Lowercase t and z are accepted but formatted in upper case, ".500" is trimmed
    // to ".5", and a non-zero offset is kept in the output rather than converted to Z.
    const Case cases[] = {
        {"2025-03-07T14:05:09Z", "2025-03-07T14:05:09Z", 1741356309000},
        {"2025-03-07t14:05:09.500z", "2025-03-07T14:05:09.5Z", 1741356309500},
        {"2025-03-07T22:05:09+08:00", "2025-03-07T22:05:09+08:00", 1741356309000},
        {"2024-02-29T00:00:00-03:30", "2024-02-29T00:00:00-03:30", 1709177400000},
    };
    for (const auto& c : cases) {
        auto d = parse_rfc3339(c.in);
        ASSERT_TRUE(d) << c.in;
        // The instant ignores the offset: 22:05:09 at +08:00 less eight hours is 14:05:09 UTC, the
        // same millisecond count as the first case.
        EXPECT_EQ(time::to_unix_ms(d->at), c.unix_ms) << c.in;
        EXPECT_EQ(*format_rfc3339(*d), c.out);
    }
    // These are refused: the 29th of February in a non-leap year, a space instead of T, no zone,
    // hour 24, second 60, a dot with no digits, an offset without a colon, and free text.
    for (const char* bad : {"2025-02-29T00:00:00Z", "2025-03-07 14:05:09Z", "2025-03-07T14:05:09", "2025-03-07T24:00:00Z",
                            "2025-03-07T14:05:60Z", "2025-03-07T14:05:09.Z", "2025-03-07T14:05:09+0800", "yesterday"})
        EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

TEST(UpdaterBuilder, EndpointsAndKeyFailApart) {
    peer::ReleaseKey key;
    // Only the executable path is filled in. It points inside an app bundle, like a real installed
    // location.
    UpdaterConfig config{{}, "", "/Applications/Vellumkey.app/Contents/MacOS/vellumkey"};
    // parse_endpoint refuses a URL with no scheme, a scheme other than http or https, a URL with
    // no path, and a port above 65535.
    EXPECT_FALSE(parse_endpoint("updates.example/latest.json"));
    EXPECT_FALSE(parse_endpoint("ftp://updates.example/latest.json"));
    EXPECT_FALSE(parse_endpoint("https://updates.example"));
    EXPECT_FALSE(parse_endpoint("https://updates.example:99999/latest.json"));

    struct Case {
        std::vector<std::string> urls;
        bool accepted;
    };
    // Accepted: one https endpoint, or plain http to a loopback host by address or by name.
    // Refused: plain http to any other host, including a private address, an empty list, and a
    // list of two endpoints.
    const Case lists[] = {
        {{"https://updates.example/updates/latest.json"}, true},
        {{"http://127.0.0.1:8080/updates/latest.json"}, true},
        {{"http://localhost/updates/latest.json"}, true},
        {{"http://updates.example/updates/latest.json"}, false},
        {{"http://10.0.0.1/updates/latest.json"}, false},
        {{}, false},
        {{"https://a.example/x", "https://b.example/x"}, false},
    };
    for (const auto& c : lists) {
        // A fresh builder per case keeps each list judged on its own.
        UpdaterBuilder b(config, "0.1.42");
        std::vector<Endpoint> endpoints;
        for (const auto& url : c.urls) endpoints.push_back(*parse_endpoint(url));
        // Only acceptance is compared; the message names the first URL, or "none" for the empty
        // list.
        EXPECT_EQ(b.endpoints(endpoints).has_value(), c.accepted) << (c.urls.empty() ? "none" : c.urls[0]);
    }
    UpdaterBuilder b(config, "0.1.42");
    ASSERT_TRUE(b.endpoints({*parse_endpoint("https://updates.example/updates/latest.json")}));
    // A bad key makes build fail with an error naming the expected key format. The same builder
    // then accepts a valid key and builds, so a failed build leaves it usable.
    EXPECT_NE(b.pubkey("not a key").build().error().find("not a minisign key"), std::string::npos);
    EXPECT_TRUE(b.pubkey(key.public_key()).build());
}

// ---------------------------------------------------------------- against the update server

class UpdaterServerTest : public ::testing::Test {
protected:
    // Each test gets a fresh runtime, server and folder, so a route or file left by one test
    // cannot affect another.
    void SetUp() override {
        auto rt = async::Runtime::create({.name = "updater-test", .threads = 2});
        ASSERT_TRUE(rt);
        runtime = std::move(*rt);
        ASSERT_TRUE(server.start());
        // The folder name joins the process id and the test name, so parallel processes and tests
        // never share a folder.
        root = fs::temp_directory_path() / ("vk-updater-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears anything a crashed earlier run left under the same name before the bundle is
        // written.
        fs::remove_all(root);
        fs::create_directories(root / "Applications");
        // The returned path is the bundle's executable, which holds "old" until an install
        // replaces it.
        executable = peer::write_app_bundle((root / "Applications").string(), IDENTIFIER, "vellumkey", "old");
    }
    void TearDown() override {
        // The server is stopped before the runtime shuts down, and the folder is removed last.
        server.stop();
        runtime->shutdown();
        fs::remove_all(root);
    }

    // Builds an updater that believes it runs version 0.1.42 and reads its manifest from the peer.
    // The peer's plain http URL is accepted because it is a loopback host, and the 15-second
    // timeout bounds each request.
    Updater updater(const peer::ReleaseKey& k) {
        UpdaterBuilder b(UpdaterConfig{{}, "", executable}, "0.1.42");
        EXPECT_TRUE(b.endpoints({*parse_endpoint(server.http_url() + "/updates/latest.json")}));
        return *b.pubkey(k.public_key()).timeout(std::chrono::seconds(15)).build();
    }
    // Replaces all routes with a manifest naming the version, a download URL on the peer, signer's
    // signature over bundle, the body "notes" and the given publish date. It also serves bundle at
    // that URL. A test that signs with another key or omits the date only needs to change the
    // arguments.
    void offer(std::string_view version, const std::string& bundle, const peer::ReleaseKey& signer,
               std::optional<std::string_view> pub_date = "2025-03-07T14:05:09Z") {
        // Clearing first drops the previous offer, so a repeated call within one test serves only
        // the latest version.
        server.clear_routes();
        server.answer("GET", "/updates/latest.json",
                      peer::Answer::respond(200, peer::update_manifest(version, server.http_url() + "/b.tar",
                                                                       signer.sign(bundle), "notes", pub_date)));
        server.answer("GET", "/b.tar", peer::Answer::respond(200, bundle));
    }
    std::string read(const fs::path& p) {
        // Reads in binary so file bytes compare exactly, with no newline translation.
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Every file below the applications folder with its bytes.
    std::map<std::string, std::string> tree() {
        std::map<std::string, std::string> out;
        // Keys are paths relative to root, so every key starts with "Applications/". Folders map
        // to "<dir>", so an added empty folder still changes the map, and comparing two maps
        // catches any added, removed or rewritten entry.
        for (const auto& e : fs::recursive_directory_iterator(root / "Applications"))
            out[fs::relative(e.path(), root).string()] = e.is_regular_file() ? read(e.path()) : "<dir>";
        return out;
    }

    // The runtime is created in SetUp and shut down in TearDown.
    std::unique_ptr<async::Runtime> runtime;
    peer::PlatformServerPeer server;
    // The release key whose public half every updater built by updater() trusts.
    peer::ReleaseKey key;
    // The per-test folder that tree() and TearDown work under.
    fs::path root;
    std::string executable;
};

TEST_F(UpdaterServerTest, AHigherVersionIsOfferedAndAnotherIsNot) {
    const std::string bundle = peer::make_tar(peer::app_bundle_entries(IDENTIFIER, "vellumkey", "new"));
    offer("0.2.0", bundle, key);
    auto u = updater(key);
    // check yields three layers. The outer one comes from block_on, the middle one is success or
    // an error, and the innermost is empty when nothing newer is offered.
    auto offered = runtime->block_on(u.check());
    // The message reads "none" when the check succeeded but offered nothing, and "error"
    // otherwise.
    ASSERT_TRUE(offered && *offered && **offered) << (offered && *offered ? "none" : "error");
    const Update& update = ***offered;
    EXPECT_EQ(update.version, "0.2.0");
    EXPECT_EQ(update.body, "notes");
    // The publish date from the manifest formats back to the same text.
    EXPECT_EQ(*format_rfc3339(*update.date), "2025-03-07T14:05:09Z");

    // The same version, a pre-release of it (which ranks lower) and an older version all produce
    // no update, so only a strictly higher version is offered. The same updater is reused across
    // offers.
    for (const char* same_or_lower : {"0.1.42", "0.1.42-rc.1", "0.0.1"}) {
        offer(same_or_lower, bundle, key);
        auto none = runtime->block_on(u.check());
        ASSERT_TRUE(none && *none) << same_or_lower;
        EXPECT_FALSE(**none) << same_or_lower;
    }
}

TEST_F(UpdaterServerTest, UnreadableManifestsFailTheCheck) {
    auto u = updater(key);
    // A well-formed manifest is served with status 500, so the failure can only come from the
    // status.
    const std::string good = peer::update_manifest("0.2.0", "https://x.example/b", "c");
    struct Case {
        peer::Answer answer;
        std::string error;
    };
    // Covers, in order: bytes that are not JSON, a two-part version, an unparsable date, JSON
    // missing required fields, a server error status and a dropped connection. None of them may be
    // reported as a missing library.
    const Case cases[] = {
        {peer::Answer::respond(200, "{not json"), "manifest is not valid"},
        {peer::Answer::respond(200, peer::update_manifest("2.0", "https://x.example/b", "c")), "is not MAJOR.MINOR.PATCH"},
        {peer::Answer::respond(200, peer::update_manifest("0.2.0", "https://x.example/b", "c", std::nullopt, "soon")),
         "is not RFC 3339"},
        {peer::Answer::respond(200, R"({"version":"0.2.0"})"), "manifest is not valid"},
        {peer::Answer::respond(500, good), "500 Internal Server Error"},
        {peer::Answer::of_kind(peer::Answer::Kind::drop), "manifest request failed"},
    };
    for (const auto& c : cases) {
        server.clear_routes();
        server.answer("GET", "/updates/latest.json", c.answer);
        auto out = runtime->block_on(u.check());
        ASSERT_TRUE(out);
        ASSERT_FALSE(*out) << c.error;
        // Errors are matched by substring, so the cases hold only the stable part of each message.
        EXPECT_NE(out->error().text.find(c.error), std::string::npos) << out->error().text;
        EXPECT_FALSE(out->error().library_missing) << c.error;
    }
}

TEST_F(UpdaterServerTest, ASignedBundleDownloadsAndInstallsInPlaceOfTheRunningOne) {
    const std::string bundle = peer::make_tar(peer::app_bundle_entries(IDENTIFIER, "vellumkey", "new"));
    offer("0.2.0", bundle, key);
    auto u = updater(key);
    auto offered = runtime->block_on(u.check());
    ASSERT_TRUE(offered && *offered && **offered);
    Update update = ***offered;
    // The download timeout is set on the update itself, separately from the builder's timeout.
    update.set_download_timeout(std::chrono::seconds(300));
    // The download succeeds only after the signature from the manifest verifies against the
    // trusted key, and the bytes come back unchanged.
    auto bytes = runtime->block_on(u.download(update));
    ASSERT_TRUE(bytes && *bytes) << (bytes ? bytes->error().text : "");
    EXPECT_EQ(**bytes, bundle);

    fs::path checked;
    // install takes the verified bytes and a callback that receives the new bundle's executable
    // path before it goes into place. Returning success lets the install go on.
    auto installed = runtime->block_on(u.install(**bytes, [&](const fs::path& exe) -> Result<void, std::string> {
        checked = exe;
        return {};
    }));
    ASSERT_TRUE(installed && *installed) << (installed ? installed->error().text : "");
    EXPECT_EQ(checked.filename(), "vellumkey");
    // The running executable's own path now reads "new", so the bundle was replaced at the same
    // location.
    EXPECT_EQ(read(executable), "new");
    const auto after = tree();
    EXPECT_EQ(after.at("Applications/Vellumkey.app/Contents/Resources/version.txt"), "new");
    // Only the new bundle is left: the staging folder left with the old one.
    for (const auto& [path, _] : after) EXPECT_TRUE(path.starts_with("Applications/Vellumkey.app")) << path;
    // The installed executable carries exactly mode 0755.
    EXPECT_TRUE(fs::status(executable).permissions() == static_cast<fs::perms>(0755));
}

TEST_F(UpdaterServerTest, TamperedOrForeignSignaturesFailTheDownload) {
    const std::string bundle = peer::make_tar(peer::app_bundle_entries(IDENTIFIER, "vellumkey", "new"));
    auto u = updater(key);
    // Built from different seed bytes, this key has its own key id, which the updater tells apart
    // from the trusted one.
    peer::ReleaseKey other_id({9, 9, 9, 9, 9, 9, 9, 9});
    struct Case {
        std::string served;
        std::string signature;
        std::string error;
    };
    // Covers, in order: data changed after signing, a signature from the other key, a prehashed
    // signature with its own trusted comment, and a base64 text whose decoded form has one line.
    // The prehashed case is expected to succeed, which its empty error marks.
    const Case cases[] = {
        {bundle + "x", key.sign(bundle), "signature does not match the data"},
        {bundle, other_id.sign(bundle), "signature was made with another key"},
        {bundle, key.sign(bundle, peer::ReleaseKey::Hashing::prehashed, "timestamp:1"), ""},
        {bundle, "bm90IGEgc2lnbmF0dXJl", "signature has 1 lines"},
    };
    for (const auto& c : cases) {
        server.clear_routes();
        server.answer("GET", "/b.tar", peer::Answer::respond(200, c.served));
        // The update is filled in by hand, so download runs without a prior check.
        Update update;
        update.version = "0.2.0";
        update.download_url = server.http_url() + "/b.tar";
        update.signature = c.signature;
        auto out = runtime->block_on(u.download(update));
        ASSERT_TRUE(out);
        // An empty expected error means the download must succeed.
        if (c.error.empty()) {
            EXPECT_TRUE(*out);
        } else {
            ASSERT_FALSE(*out);
            EXPECT_NE(out->error().text.find(c.error), std::string::npos) << out->error().text;
            EXPECT_FALSE(out->error().library_missing) << c.error;
        }
    }
    // A trusted comment changed after signing.
    std::string sig_text;
    {
        // A valid signature is decoded, and one character of its trusted comment is changed after
        // signing. Only the comment's own signature then fails, and the exact text is checked.
        auto decoded = crypto::base64_decode(key.sign(bundle));
        sig_text.assign(decoded->begin(), decoded->end());
        sig_text.replace(sig_text.find("timestamp:"), 10, "timestamp;");
    }
    Update update;
    update.download_url = server.http_url() + "/b.tar";
    update.signature = crypto::base64_encode(sig_text);
    server.clear_routes();
    server.answer("GET", "/b.tar", peer::Answer::respond(200, bundle));
    auto out = runtime->block_on(u.download(update));
    ASSERT_TRUE(out && !*out);
    EXPECT_EQ(out->error().text, "trusted comment signature does not match");
}

TEST_F(UpdaterServerTest, UnsafeOrBrokenBundlesLeaveEveryFileAsItWas) {
    const auto good = peer::app_bundle_entries(IDENTIFIER, "vellumkey", "new");
    // Builds the good bundle with one extra entry placed at index 2, among the good entries rather
    // than after them.
    const auto with = [&](peer::TarEntry extra) {
        auto entries = good;
        entries.insert(entries.begin() + 2, std::move(extra));
        return peer::make_tar(entries);
    };
    struct Case {
        std::string name;
        std::string bytes;
        std::string error;
    };
    // Covers, in order: an absolute path, a ".." escape, a second top folder, a fifo, symlinks
    // with an absolute or escaping target, and a file written through a symlinked folder. It also
    // covers a hard link, random bytes, an archive cut at 1600 bytes, and a bundle built with
    // another executable name.
    const Case cases[] = {
        {"absolute", with({K::file, "/tmp/evil", "x"}), "is absolute"},
        {"dot-dot", with({K::file, "Vellumkey.app/../evil", "x"}), "leads out of the bundle"},
        {"other top folder", with({K::file, "Other.app/x", "x"}), "is not inside Vellumkey.app"},
        {"fifo", with({K::fifo, "Vellumkey.app/Contents/pipe", ""}), "neither a file, a folder nor a link"},
        {"absolute link", with({K::symlink, "Vellumkey.app/Contents/l", "/etc"}), "links out of the bundle"},
        {"escaping link", with({K::symlink, "Vellumkey.app/Contents/l", "../../x"}), "links out of the bundle"},
        {"write through link",
         [&] {
             auto entries = good;
             // Frameworks becomes a link to MacOS, so the next entry would land inside MacOS
             // through the link.
             entries.push_back({K::symlink, "Vellumkey.app/Contents/Frameworks", "MacOS"});
             entries.push_back({K::file, "Vellumkey.app/Contents/Frameworks/x", "x"});
             return peer::make_tar(entries);
         }(),
         "lies below a link"},
        {"hard link", with({K::hardlink, "Vellumkey.app/Contents/h", "Vellumkey.app/Contents/Info.plist"}), "hard link"},
        {"not a tar", std::string(4096, 'z'), "archive"},
        {"truncated", peer::make_tar(good).substr(0, 1600), "archive is broken"},
        {"no executable", peer::make_tar(peer::app_bundle_entries(IDENTIFIER, "other", "new")), "has no executable"},
    };
    // Taken once: every refused case must leave the tree byte-for-byte as at setup.
    const auto before = tree();
    auto u = updater(key);
    for (const auto& c : cases) {
        // An empty callback is passed, so each refusal comes from the archive checks themselves.
        auto out = runtime->block_on(u.install(c.bytes, {}));
        ASSERT_TRUE(out);
        ASSERT_FALSE(*out) << c.name;
        EXPECT_NE(out->error().text.find(c.error), std::string::npos) << c.name << ": " << out->error().text;
        EXPECT_FALSE(out->error().library_missing) << c.name;
        EXPECT_EQ(tree(), before) << c.name;
    }
    // The absolute entry was not written outside the folder either.
    EXPECT_FALSE(fs::exists("/tmp/evil"));
    // The caller's check refuses: nothing changes either.
    auto refused = runtime->block_on(u.install(peer::make_tar(good), [](const fs::path&) -> Result<void, std::string> {
        return std::unexpected(std::string("wrong identifier"));
    }));
    ASSERT_TRUE(refused && !*refused);
    EXPECT_EQ(refused->error().text, "wrong identifier");
    EXPECT_EQ(tree(), before);
}

TEST_F(UpdaterServerTest, WithoutTheHttpOrArchiveLibraryTheStepSaysWhichAndEveryFileStaysAsItWas) {
    const std::string bundle = peer::make_tar(peer::app_bundle_entries(IDENTIFIER, "vellumkey", "new"));
    offer("0.2.0", bundle, key);
    auto u = updater(key);
    const auto before = tree();
    {
        // While the guard lives, the HTTP library cannot be loaded. check then fails with
        // library_missing set, which lets a caller tell a missing library apart from a network or
        // manifest failure.
        dynlib::testing::HiddenLibrary hide(http::CURL_SONAME);
        auto checked = runtime->block_on(u.check());
        ASSERT_TRUE(checked);
        ASSERT_FALSE(*checked);
        EXPECT_NE(checked->error().text.find("the HTTP library is unavailable: libvk-absent-libcurl.so.4"),
                  std::string::npos)
            << checked->error().text;
        EXPECT_TRUE(checked->error().library_missing);
    }
    {
        // The same is done for the archive library during install. The expected text includes the
        // name under which the hidden library was sought.
        dynlib::testing::HiddenLibrary hide(ARCHIVE_SONAME);
        auto installed = runtime->block_on(u.install(bundle, {}));
        ASSERT_TRUE(installed);
        ASSERT_FALSE(*installed);
        EXPECT_NE(installed->error().text.find("cannot start the archive reader: libvk-absent-libarchive.so.13"),
                  std::string::npos)
            << installed->error().text;
        EXPECT_TRUE(installed->error().library_missing);
    }
    // Neither failure touched the installed bundle, and the executable still holds "old".
    EXPECT_EQ(tree(), before);
    EXPECT_EQ(read(executable), "old");
}

}  // namespace
}  // namespace vk::shell::updater
