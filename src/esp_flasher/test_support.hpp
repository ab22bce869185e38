#pragma once
// For the tests: a RAM loader and the keyboard's serial face that expects it,
// with the program's side of the pseudo-terminal opened as a serial port.

#include "esp_flasher/loader.hpp"
#include "platform/serial_backends.hpp"
#include "tests/peers/keyboard/serial_face.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace vk::esp_flasher::testing {

// Two segments, the second longer than one upload block.
[[nodiscard]] inline Loader test_loader() {
    Loader loader{0x40380000, {}};
    std::vector<std::uint8_t> text(7000);
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<std::uint8_t>(i * 7 + 3);
    std::vector<std::uint8_t> data{0xC0, 0xDB, 0x00, 0x11, 0xC0};
    loader.segments.push_back({0x3FC96000, data});
    loader.segments.push_back({0x40380000, text});
    return loader;
}

[[nodiscard]] inline peers::keyboard::ExpectedLoader expected(const Loader& loader) {
    peers::keyboard::ExpectedLoader out{loader.entry, {}};
    for (const auto& s : loader.segments) out.segments.emplace_back(s.address, s.data);
    return out;
}

// The face started, with its slave path.
[[nodiscard]] inline std::unique_ptr<peers::keyboard::SerialFace> start_face(peers::keyboard::SerialChip chip = {},
                                                                             const Loader& loader = test_loader()) {
    auto face = std::make_unique<peers::keyboard::SerialFace>(chip, expected(loader));
    EXPECT_TRUE(face->start());
    return face;
}

[[nodiscard]] inline std::unique_ptr<platform::SerialPort> open_port(const peers::keyboard::SerialFace& face) {
    auto port = platform::open_terminal_exclusive(face.slave_path(), 115200);
    EXPECT_TRUE(port) << (port ? "" : port.error().text);
    return port ? std::move(*port) : nullptr;
}

}  // namespace vk::esp_flasher::testing
