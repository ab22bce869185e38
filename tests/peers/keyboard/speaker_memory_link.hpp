#pragma once
// A SpeakerAssetsLink over the in-memory keyboard model, in the USB or the
// Wi-Fi flavour: the carrier's maximum body and padding rule, every answer the
// model gives handed to the engine as it comes (nothing filtered), a scripted
// break or a silent keyboard as Transport.

#include "base/time/clock.hpp"
#include "speaker_assets_protocol/engine.hpp"
#include "tests/peers/keyboard/speaker_model.hpp"

#include <deque>

namespace vk::peers::keyboard {

enum class SpeakerLinkFlavour { usb, wifi };

class MemorySpeakerLink final : public speaker_assets_protocol::SpeakerAssetsLink {
public:
    // How long a silent keyboard is waited for before the exchange fails.
    static constexpr time::Duration SILENCE_TIMEOUT = std::chrono::seconds(5);

    MemorySpeakerLink(SpeakerModel& model, SpeakerLinkFlavour flavour, time::Clock& clock = time::system_clock())
        : m_model(model), m_flavour(flavour), m_clock(clock) {}

    [[nodiscard]] speaker_assets_protocol::SpeakerAssetsTransportKind transport_kind() const override;
    [[nodiscard]] std::size_t maximum_body_bytes() const override;
    [[nodiscard]] std::optional<std::array<std::uint8_t, 16>> wifi_listener_epoch_nonce() const override;
    async::Task<Result<speaker_assets_protocol::SpeakerAssetsFrame, speaker_assets_protocol::SpeakerAssetsSyncError>>
    exchange(speaker_assets_protocol::SpeakerAssetsFrame request) override;

    // A maximum body other than the carrier's, for capability checks.
    void set_maximum_body_bytes(std::size_t bytes) { m_max_body_override = bytes; }
    [[nodiscard]] std::size_t exchanges() const { return m_exchanges; }

private:
    SpeakerModel& m_model;
    SpeakerLinkFlavour m_flavour;
    time::Clock& m_clock;
    std::optional<std::size_t> m_max_body_override;
    std::deque<Bytes> m_pending;  // answers not yet taken, oldest first
    std::size_t m_exchanges = 0;
};

}  // namespace vk::peers::keyboard
