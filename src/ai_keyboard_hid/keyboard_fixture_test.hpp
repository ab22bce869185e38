#pragma once
// Tests' keyboard: the HID face on a simulated USB device, one handle open on
// it, and the manual clock that the device's reads and the exchanges wait on.

#include "base/time/manual_clock.hpp"
#include "platform/sim/world.hpp"
#include "tests/peers/keyboard/hid_face.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace vk::ai_keyboard_hid {

class KeyboardFixture : public ::testing::Test {
protected:
    void SetUp() override {
        world.hid_sim().set_clock(clock);
        auto ctx = world.hid_sim().create_context();
        ASSERT_TRUE(ctx.has_value());
        context = std::move(*ctx);
        auto opened = context->open_path(face.device().info().path);
        ASSERT_TRUE(opened.has_value());
        handle = std::move(*opened);
    }

    time::ManualClock clock;
    platform::sim::World world{{.home = "/nonexistent-home"}};
    peers::keyboard::HidFace face{world.hid_sim(), peers::keyboard::keyboard_usb_info(), clock};
    std::unique_ptr<platform::HidContext> context;
    std::unique_ptr<platform::HidDevice> handle;
};

}  // namespace vk::ai_keyboard_hid
