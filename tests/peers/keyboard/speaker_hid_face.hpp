#pragma once
// The keyboard's speaker face on a simulated USB HID device: each feature
// report 0x14 hands its frame to the speaker model and each answer goes back
// as input report 0x15, or in the shape the script picks (without the id
// byte, 63 to 65 bytes). A scripted break of the model unplugs the device (a
// read error for whoever waits), key and text reports can go out between
// answers, and an answer can be held until the test releases it. Its report
// handling is its own, apart from the program's.

#include "platform/sim/hid_sim.hpp"
#include "tests/peers/keyboard/speaker_hid_reports.hpp"
#include "tests/peers/keyboard/speaker_model.hpp"

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace vk::peers::keyboard {

using platform::sim::HidBytes;

class SpeakerHidFace {
public:
    // Plugs the keyboard in at `info` (see keyboard_usb_info) with `model` behind it.
    SpeakerHidFace(platform::sim::HidSim& hid, platform::HidDeviceInfo info, SpeakerModel& model);
    ~SpeakerHidFace();
    SpeakerHidFace(const SpeakerHidFace&) = delete;
    SpeakerHidFace& operator=(const SpeakerHidFace&) = delete;

    [[nodiscard]] const platform::sim::SimHidDevice& device() const { return m_device; }

    void set_shape(SpeakerAnswerShape shape);
    // Before the answers to the n-th request (1-based, every request counted)
    // these input reports go out.
    void before_answer(unsigned nth, std::vector<HidBytes> reports);
    // The answers to the n-th request wait for release().
    void hold(unsigned nth);
    void release();
    // Requests received so far.
    [[nodiscard]] std::size_t requests() const;
    // Whether the model's break has unplugged the device.
    [[nodiscard]] bool unplugged() const;

private:
    struct State;
    void on_feature(const HidBytes& report);

    platform::sim::HidSim& m_hid;
    platform::sim::SimHidDevice m_device;
    std::shared_ptr<State> m_state;
};

}  // namespace vk::peers::keyboard
