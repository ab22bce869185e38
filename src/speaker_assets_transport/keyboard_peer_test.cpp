// Both links against the keyboard as an outside process: keyboard_peer
// speaker with one firmware model behind its TCP service and its USB face,
// the USB face reached through a bridged device of the simulated world.

#include "ai_keyboard_audio/control.hpp"
#include "base/async/runtime.hpp"
#include "base/process/process.hpp"
#include "platform/sim/controls.hpp"
#include "platform/sim/test_support.hpp"
#include "speaker_assets_sync/sync.hpp"
#include "speaker_assets_transport/usb_link.hpp"
#include "speaker_assets_transport/wifi_link.hpp"
#include "tests/peers/keyboard/hid_face.hpp"
#include "tests/peers/keyboard/speaker_model.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace vk::speaker_assets_transport {
namespace {

namespace fs = std::filesystem;
using platform::sim::testing::write_file;

// The key, identity and epoch nonce are passed to the peer process and also hex-decoded into the
// Wi-Fi endpoint. The link only authenticates if both sides receive the same values.
constexpr std::string_view KEY = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr std::string_view IDENTITY = "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1";
constexpr std::string_view EPOCH_NONCE = "b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2";

// Reads the whole file as bytes. A file that does not exist yet reads as empty, which lets the
// polling below simply wait.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Polls done() every 10 ms on the real steady clock and returns false once 20 seconds pass without
// it returning true.
template <class F>
bool eventually(F done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Uses the same sample ramp as the sync tests. With no base summary, the bundle is planned from
// generation 0 and a default digest; otherwise it is planned from the summary's generation and
// digest.
speaker_assets_bundle::DeviceSoundBundle bundle_on(const speaker_assets_sync::SpeakerAssetsSyncSummary* base, int shift) {
    std::vector<std::int16_t> samples(9600);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<std::int16_t>(int((i * 997 + static_cast<std::size_t>(shift)) % 30001) - 15000);
    }
    const auto sound = speaker_assets_bundle::encode_device_sound(samples).value();
    return speaker_assets_bundle::build_boot_bundle(sound, base ? base->generation : 0,
                                                    base ? base->bundle_sha256 : sap::Sha256Digest{})
        .value();
}

// Discards progress reports; these runs check only their summaries.
struct Quiet final : speaker_assets_sync::SpeakerAssetsProgressReporter {
    void report(sap::SpeakerAssetsSyncStage, std::uint64_t, std::uint64_t) override {}
};

TEST(KeyboardPeerSpeaker, OneModelBehindTheBridgedUsbFaceAndTheTcpService) {
    platform::sim::testing::TempDir dir;
    const fs::path socket = dir / "keyboard.sock";
    const fs::path state = dir / "speaker.state";
    process::Command command;
    command.program = VK_KEYBOARD_PEER;
    command.args = {"speaker", "--tcp", "--hid-bridge", socket.string(), "--key", std::string(KEY), "--epoch", "1",
                    "--identity", std::string(IDENTITY), "--epoch-nonce", std::string(EPOCH_NONCE),
                    "--state", state.string()};
    command.stdout_to = process::OutputTo::file(dir / "out");
    command.stderr_to = process::OutputTo::file(dir / "err");
    auto peer = process::Child::spawn(command);
    ASSERT_TRUE(peer) << peer.error().text;
    // The peer prints its TCP port after this prefix. stoul stops at the first non-digit, so
    // whatever follows the port on that line is ignored.
    const std::string listening = "speaker listening on 127.0.0.1:";
    ASSERT_TRUE(eventually([&] { return read_text(dir / "out").find(listening) != std::string::npos; }))
        << read_text(dir / "err");
    const std::string out = read_text(dir / "out");
    const auto port = static_cast<std::uint16_t>(std::stoul(out.substr(out.find(listening) + listening.size())));

    // A missing bridge ends the world file's start-up with its line.
    platform::sim::testing::InstalledWorld world;
    // The bridge path names a socket that nothing listens on, so applying the world file must fail
    // with the exact error line checked below.
    write_file(dir / "bad-world.json", R"({"hid_devices":[{"path":"sim:kb","bus":"usb","bridge":")" +
                                           (dir / "nobody.sock").string() + R"("}]})");
    auto refused = platform::sim::apply_world_file(world.world(), platform::sim::control_table(), dir / "bad-world.json");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "VELLUMKEY_SIM_WORLD: " + (dir / "bad-world.json").string() +
                                   ": hid bridge unavailable: " + (dir / "nobody.sock").string() +
                                   ": No such file or directory");

    // The simulated USB device forwards its reports over the bridge socket to the peer's USB face,
    // so both links reach the same firmware model.
    write_file(dir / "world.json",
               R"({"hid_devices":[{"path":"sim:keyboard-usb","bus":"usb","vendor_id":12346,"product_id":4102,)"
               R"("usage_page":65280,"usage":2,"product":"Vellumkey AI","bridge":")" +
                   socket.string() + R"("}]})");
    auto applied = platform::sim::apply_world_file(world.world(), platform::sim::control_table(), dir / "world.json");
    ASSERT_TRUE(applied) << applied.error();

    auto rt = async::Runtime::create({.name = "keyboard-peer-test", .threads = 1}).value();
    Quiet quiet;
    const auto first = bundle_on(nullptr, 0);
    std::optional<speaker_assets_sync::SpeakerAssetsSyncSummary> over_usb;
    {
        auto link = SpeakerAssetsUsbLink::open("Vellumkey AI");
        ASSERT_TRUE(link) << link.error().debug_text();
        auto r = rt->block_on(speaker_assets_sync::sync_device_sound_bundle(**link, first, quiet)).value();
        ASSERT_TRUE(r) << r.error().debug_text();
        over_usb = *r;
    }
    EXPECT_EQ(over_usb->generation, 1U);

    // The same keyboard over Wi-Fi: the next bundle is planned against the one the USB face installed.
    ai_keyboard_audio::SpeakerWifiEndpointPresence endpoint;
    endpoint.speaker_address = {net::IPV4_LOOPBACK, port};
    std::ranges::copy(crypto::hex_decode(IDENTITY).value(), endpoint.device_identity.begin());
    std::ranges::copy(crypto::hex_decode(EPOCH_NONCE).value(), endpoint.listener_epoch_nonce.begin());
    std::ranges::copy(crypto::hex_decode(KEY).value(), endpoint.speaker_sync_key.begin());
    endpoint.key_epoch = 1;
    // The second bundle is planned against the generation and digest that the USB run left active,
    // so success over Wi-Fi shows that both faces share one model.
    const auto second = bundle_on(&*over_usb, 5);
    {
        auto link = rt->block_on(SpeakerAssetsWifiLink::open(endpoint)).value();
        ASSERT_TRUE(link) << link.error().debug_text();
        auto r = rt->block_on(speaker_assets_sync::sync_device_sound_bundle(**link, second, quiet)).value();
        ASSERT_TRUE(r) << r.error().debug_text();
        EXPECT_EQ(r->transport, sap::SpeakerAssetsTransportKind::wifi);
        EXPECT_EQ(r->bank, 1);
        EXPECT_EQ(r->generation, 2U);
    }

    // The peer's end closes the bridge: the device leaves the simulated bus.
    ASSERT_TRUE(peer->kill(process::KillTarget::process, SIGTERM));
    ASSERT_TRUE(peer->wait());
    EXPECT_TRUE(eventually([&] { return !world.world().hid_sim().find("sim:keyboard-usb"); }));
    // What the keyboard's flash keeps.
    peers::keyboard::SpeakerModel restored;
    const std::string saved = read_text(state);
    // The state file is the peer's saved flash. Bank 1 must be active with generation 2, and bank
    // 0 must still hold the first bundle's payload, not overwritten by the second install.
    ASSERT_TRUE(restored.load_state(std::span(reinterpret_cast<const std::uint8_t*>(saved.data()), saved.size())));
    EXPECT_EQ(restored.active(), (peers::keyboard::SpeakerModel::Active{1, 2, second.plan.bundle_sha256}));
    ASSERT_TRUE(restored.bank(0));
    EXPECT_EQ(restored.bank(0)->payload, first.payload);
}

}  // namespace
}  // namespace vk::speaker_assets_transport
