#pragma once
// For the tests of the keyboard audio link: a control on a manual clock whose
// listener binds 127.0.0.1, a simulated world for the lease's folder, free
// ports, and waits on the runtime with a generous real-time deadline.

#include "ai_keyboard_audio/control.hpp"
#include "base/time/manual_clock.hpp"
#include "platform/sim/test_support.hpp"
#include "tests/peers/keyboard/wifi_face.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace vk::ai_keyboard_audio::testing {

namespace peer = peers::keyboard;

// A port that was free a moment ago.
inline std::uint16_t free_port() {
    auto s = net::UdpSocket::bind(net::IPV4_LOOPBACK, 0);
    return s ? s->local_port() : 0;
}

// Whether this machine has an IPv6 loopback to test on.
inline bool ipv6_loopback_available() { return net::UdpSocket::bind(net::IPV6_LOOPBACK, 0).has_value(); }

inline peer::WifiCredentials peer_credentials(std::uint8_t seed = 0) {
    peer::WifiCredentials c;
    for (std::size_t i = 0; i < 32; ++i) c.key[i] = static_cast<std::uint8_t>(i + seed);
    for (std::size_t i = 0; i < 16; ++i) {
        c.device_identity[i] = static_cast<std::uint8_t>(0xD0 + i);
        c.listener_epoch_nonce[i] = static_cast<std::uint8_t>(0x40 + i + seed);
    }
    c.epoch = 7;
    return c;
}

inline std::string key_hex(const peer::WifiCredentials& c, bool upper = false) {
    std::string out;
    for (std::uint8_t b : c.key) out += upper ? fmt::format("{:02X}", b) : fmt::format("{:02x}", b);
    return out;
}

class Link {
public:
    Link() {
        control->clock = &clock;
        control->bind_address = net::IPV4_LOOPBACK;
    }
    ~Link() { control->shutdown(); }

    // ensure_udp_listener, with the clock moved past its settle.
    Result<void, error::AppError> ensure(std::uint16_t port) {
        Result<void, error::AppError> out;
        std::atomic<bool> done{false};
        const std::size_t before = clock.pending();
        std::thread t([&] {
            out = ensure_udp_listener(*control, port);
            done.store(true);
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done.load() && std::chrono::steady_clock::now() < deadline) {
            if (clock.pending() > before) clock.advance(LISTENER_SETTLE);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        t.join();
        return out;
    }

    // Configures the credentials of `c` (or none) on the keyboard record.
    void configure(const std::optional<peer::WifiCredentials>& c, bool upper = false) {
        config::AiKeyboardConfig k;
        k.speaker_sync_key = c ? key_hex(*c, upper) : std::string("none");
        k.speaker_sync_key_epoch = c ? c->epoch : 0;
        configure_speaker_sync_credentials(*control, k);
    }

    // Waits (real time, 10 s at most) until `pred` holds for the runtime.
    bool wait(const std::function<bool(const KeyboardAudioRuntime&)>& pred) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                auto g = control->runtime.lock_ignoring_poison();
                if (pred(*g)) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // Everything the loop counts for one more audio datagram.
    [[nodiscard]] std::uint64_t audio_seen() {
        auto g = control->runtime.lock_ignoring_poison();
        return g->packets + g->ignored_packets;
    }
    bool wait_audio(std::uint64_t n) {
        return wait([n](const KeyboardAudioRuntime& rt) { return rt.packets + rt.ignored_packets >= n; });
    }
    bool wait_heartbeats(std::uint64_t n) {
        return wait([n](const KeyboardAudioRuntime& rt) { return rt.wifi_control_heartbeat_count >= n; });
    }

    time::ManualClock clock;
    platform::sim::testing::InstalledWorld world;
    KeyboardAudio control;

    // The runtime under its lock, for a look or a change.
    sync::Mutex<KeyboardAudioRuntime>::Guard lock() { return control->runtime.lock_ignoring_poison(); }
};

}  // namespace vk::ai_keyboard_audio::testing
