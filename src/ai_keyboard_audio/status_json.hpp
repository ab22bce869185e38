/*
 * Registers how KeyboardMicTestStatus is written as JSON. describe is selected through its tag
 * type and returns a record named after the type. Each field pairs a key with the member it reads,
 * and every key is spelled exactly like its member.
 */
#pragma once
// The microphone test status as JSON: keys in the record's order, floats in
// their shortest 32-bit form.

#include "ai_keyboard_audio/control.hpp"
#include "base/json/json.hpp"

namespace vk::ai_keyboard_audio {

inline auto describe(json::tag<KeyboardMicTestStatus>) {
    using S = KeyboardMicTestStatus;
    // Each member is listed once here. A status member added to the type gets a key in the output
    // only once it has its own field entry in this list.
    return json::record<S>(
        "KeyboardMicTestStatus", json::field("active", &S::active),
        json::field("confirmation_active", &S::confirmation_active), json::field("capture", &S::capture),
        json::field("port", &S::port), json::field("packets", &S::packets), json::field("bytes", &S::bytes),
        json::field("uptime_ms", &S::uptime_ms), json::field("last_packet_age_ms", &S::last_packet_age_ms),
        json::field("last_rms", &S::last_rms), json::field("peak_rms", &S::peak_rms),
        json::field("last_peer", &S::last_peer), json::field("last_error", &S::last_error),
        json::field("sequence_gap_packets", &S::sequence_gap_packets),
        json::field("sequence_resets", &S::sequence_resets),
        json::field("out_of_order_packets", &S::out_of_order_packets),
        json::field("max_packet_gap_ms", &S::max_packet_gap_ms),
        json::field("wifi_control_ready", &S::wifi_control_ready),
        json::field("wifi_control_peer", &S::wifi_control_peer),
        json::field("wifi_control_heartbeat_count", &S::wifi_control_heartbeat_count));
}

}  // namespace vk::ai_keyboard_audio
