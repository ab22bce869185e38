/*
 * Implements the engine's link over the in-memory SpeakerModel. Each exchange encodes the request,
 * hands it to the model, queues whatever answers come back and decodes the oldest queued one. The
 * flavour decides the transport kind, the default maximum body, whether a listener nonce exists
 * and whether zero-padded answers are accepted.
 */
#include "tests/peers/keyboard/speaker_memory_link.hpp"

#include "base/async/time.hpp"
#include "speaker_assets_protocol/constants.hpp"

namespace vk::peers::keyboard {

namespace sap = speaker_assets_protocol;

sap::SpeakerAssetsTransportKind MemorySpeakerLink::transport_kind() const {
    return m_flavour == SpeakerLinkFlavour::usb ? sap::SpeakerAssetsTransportKind::usb
                                                : sap::SpeakerAssetsTransportKind::wifi;
}

std::size_t MemorySpeakerLink::maximum_body_bytes() const {
    if (m_max_body_override) return *m_max_body_override;
    return m_flavour == SpeakerLinkFlavour::usb ? sap::USB_MAX_BODY_BYTES : sap::WIFI_MAX_BODY_BYTES;
}

std::optional<std::array<std::uint8_t, 16>> MemorySpeakerLink::wifi_listener_epoch_nonce() const {
    // Only the Wi-Fi flavour has a nonce, and its 16 bytes are the same on every call.
    if (m_flavour == SpeakerLinkFlavour::usb) return std::nullopt;
    return std::array<std::uint8_t, 16>{0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7,
                                        0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF};
}

async::Task<Result<sap::SpeakerAssetsFrame, sap::SpeakerAssetsSyncError>> MemorySpeakerLink::exchange(
    sap::SpeakerAssetsFrame request) {
    // This is counted before anything can fail, so failed exchanges count too.
    ++m_exchanges;
    const std::size_t max_body = maximum_body_bytes();
    auto encoded = sap::encode_logical_frame(request, max_body);
    if (!encoded) co_return fail(sap::SpeakerAssetsSyncError(encoded.error()));
    SpeakerModel::Output out = m_model.handle(*encoded);
    if (out.broken) co_return fail(sap::SpeakerAssetsSyncError::transport("simulated link break"));
    // Answers queue rather than replace. With earlier_answer_first the stale answer is taken now,
    // and the right one is left for the next exchange.
    for (Bytes& answer : out.answers) m_pending.push_back(std::move(answer));
    if (m_pending.empty()) {
        // This waits on the injected clock, so a test clock can pass the timeout without real
        // delay.
        co_await async::sleep_for(m_clock, SILENCE_TIMEOUT);
        co_return fail(sap::SpeakerAssetsSyncError::transport("the keyboard did not answer"));
    }
    Bytes answer = std::move(m_pending.front());
    m_pending.pop_front();
    const bool usb = m_flavour == SpeakerLinkFlavour::usb;
    // USB answers arrive in the report's fixed slot, zero-padded.
    if (usb && answer.size() < sap::USB_FRAME_SLOT_BYTES) answer.resize(sap::USB_FRAME_SLOT_BYTES, 0);
    auto decoded = sap::decode_logical_frame(
        answer, max_body, usb ? sap::SpeakerAssetsPadding::allowed : sap::SpeakerAssetsPadding::forbidden);
    if (!decoded) co_return fail(sap::SpeakerAssetsSyncError(decoded.error()));
    co_return std::move(*decoded);
}

}  // namespace vk::peers::keyboard
