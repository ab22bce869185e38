#pragma once
// HotkeyEngine: the gesture recogniser behind the push-to-talk shortcuts. For
// each key press and release it decides which registered gesture starts, ends or
// is spoilt, hands the resulting "hotkey-event"s to its outlet, and answers
// whether the key event must be swallowed.
//
// A plain data structure without a lock of its own: the owner keeps it behind
// one mutex and holds that mutex for every call. It never blocks or sleeps, so it
// can run inside the event-tap callback.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time/clock.hpp"
#include "hotkey_engine/frontend.hpp"
#include "hotkey_engine/gesture.hpp"
#include "hotkey_engine/types.hpp"

namespace vk::hotkey_engine {

// Bit 0: the setting enter_stops_recording; bit 1: a recording is in progress.
// Both must be set for the "enter" shortcut to be live.
using EnterActionPolicyCell = std::shared_ptr<std::atomic<std::uint8_t>>;
inline constexpr std::uint8_t ENTER_POLICY_SETTING_BIT = 0x01;
inline constexpr std::uint8_t ENTER_POLICY_BUSY_BIT = 0x02;
inline constexpr std::string_view ENTER_HOTKEY_ID = "enter";

enum class KeyEventKind : std::uint8_t { Press, Release, Other };

struct KeyEvent {
    KeyEventKind kind = KeyEventKind::Other;
    HotkeyKey key = HotkeyKey::Escape;
};

// Core Graphics modifier flag bits the reconciliation reads.
inline constexpr std::uint64_t FLAG_MASK_COMMAND = 0x100000;
inline constexpr std::uint64_t FLAG_MASK_SHIFT = 0x20000;
inline constexpr std::uint64_t FLAG_MASK_ALTERNATE = 0x80000;
inline constexpr std::uint64_t FLAG_MASK_CONTROL = 0x40000;
inline constexpr std::uint64_t FLAG_MASK_SECONDARY_FN = 0x800000;

// Told about every press and release the engine handles, before anything
// else; the hardware-hotkey path keeps its duplicate filter with it.
using NativeKeyRecorder = std::function<void(HotkeyKey key, std::string_view action)>;

class HotkeyEngine {
public:
    // No configs, empty transient state, revision 0, disabled, capture off.
    // `clock` gives the monotonic time of double taps and must outlive the engine;
    // a null policy cell gets a private one that reads 0 ("enter" never live).
    [[nodiscard]] static HotkeyEngine with_enter_action_policy(EnterActionPolicyCell policy,
                                                               const vk::time::Clock& clock = vk::time::system_clock());

    // True = swallow the event. Kinds other than press and release change nothing.
    bool process_event(KeyEvent event, FrontendOutlet& out);

    // Repairs the state after a modifier release the tap never delivered: every
    // held modifier whose group bit is clear in `flags` (other than `own_key`) is
    // dropped, and what it held up ends. Call before process_event for a
    // flags-changed event.
    void reconcile_modifier_flags(std::uint64_t flags, FrontendOutlet& out, HotkeyKey own_key);

    // Empties the transient state and re-reads the double-tap thresholds from the
    // configs. Sends nothing.
    void reset_transient_state();

    // Ends every active combo that `key` belongs to; true when one ended.
    bool check_combo_release(HotkeyKey key, FrontendOutlet& out);
    // Drops the key suppression held by the combo `id`.
    void deactivate_combo_suppression(std::string_view id);
    // Queues a "hotkey-capture" for `key` with the currently held keys.
    void handle_capture(HotkeyKey key, std::string_view phase, FrontendOutlet& out) const;
    // Ids of the live SingleModifier configs on `modifier_name` with need_release, in list order.
    [[nodiscard]] std::vector<std::string> immediate_single_modifier_ids(std::string_view modifier_name) const;
    // Marks the trackers of other keys contaminated and cancels the active
    // SingleModifier ids on other keys.
    void invalidate_single_modifier_on_other_key(std::string_view key_name, FrontendOutlet& out);
    // Cancels the active SingleModifier ids on `modifier_name`.
    void try_cancel_single_modifier(std::string_view modifier_name, FrontendOutlet& out);

    // Registration state. Replacing the configs always resets the transient state.
    void apply_registration(std::uint64_t revision, bool enabled, std::vector<HotkeyConfig> configs);
    [[nodiscard]] const std::vector<HotkeyConfig>& configs() const { return m_configs; }
    [[nodiscard]] std::uint64_t applied_revision() const { return m_applied_revision; }
    [[nodiscard]] bool enabled() const { return m_enabled; }
    [[nodiscard]] bool capture_mode() const { return m_capture_mode; }
    // The capture commands reset the transient state before switching.
    void set_capture_mode(bool on) { m_capture_mode = on; }

    void set_native_key_recorder(NativeKeyRecorder recorder) { m_native_key_recorder = std::move(recorder); }
    [[nodiscard]] const EnterActionPolicyCell& enter_action_policy() const { return m_policy; }

    // Views of the transient state (the boundary handler copies the active ids).
    // Ids whose "released" or "cancelled" is still due, sorted by byte order.
    [[nodiscard]] std::vector<std::string> active_hotkey_ids() const { return flagged_ids(m_active_hotkeys); }
    [[nodiscard]] std::vector<std::string> active_combo_ids() const { return flagged_ids(m_active_combos); }
    [[nodiscard]] KeySet currently_pressed() const { return m_pressed; }
    // How many active combos suppress `key` (0: not suppressed).
    [[nodiscard]] std::uint32_t suppression_count(HotkeyKey key) const { return m_suppressed[key_index(key)]; }
    [[nodiscard]] std::optional<gesture::DoubleTapState> double_tap_state(std::string_view key_name) const;
    [[nodiscard]] std::optional<gesture::SingleModifierTracker> single_modifier_tracker(std::string_view key_name) const;

private:
    enum class Kind : std::uint8_t { Combo, SingleModifier, DoubleTap };
    static constexpr std::uint32_t NO_ID = UINT32_MAX;

    // A config with its names resolved once per registration.
    struct Compiled {
        Kind kind = Kind::Combo;
        std::uint32_t id = 0;  // index into m_ids
        bool is_enter = false;
        bool need_release = false;
        // Combo: the main key (any spelling). SingleModifier and DoubleTap: the
        // key whose canonical name the config names exactly.
        std::optional<HotkeyKey> key;
        std::vector<KeySet> modifier_sets;  // Combo: the keys of each listed name, in order
        KeySet modifier_keys;               // Combo: their union
        std::uint64_t threshold_ms = 0;
    };

    HotkeyEngine(EnterActionPolicyCell policy, const vk::time::Clock& clock);

    [[nodiscard]] bool live(const Compiled& c) const;
    [[nodiscard]] bool is_suppressed(HotkeyKey k) const { return m_suppressed[key_index(k)] != 0; }
    [[nodiscard]] std::uint32_t id_of(std::string_view id) const;
    void send(std::uint32_t id, std::string_view action, FrontendOutlet& out) const;
    void record_native(HotkeyKey key, std::string_view action) const;

    bool on_press(HotkeyKey k, FrontendOutlet& out);
    bool on_release(HotkeyKey k, FrontendOutlet& out);
    void end_combo(std::uint32_t id, const Compiled& c, FrontendOutlet& out);
    [[nodiscard]] std::vector<std::string> flagged_ids(const std::vector<std::uint8_t>& flags) const;

    // Registration.
    std::vector<HotkeyConfig> m_configs;
    std::vector<Compiled> m_compiled;           // parallel to m_configs
    std::vector<std::string> m_ids;             // distinct ids, first-seen order
    std::vector<std::uint32_t> m_first_config;  // per id: index of its first config
    EnterActionPolicyCell m_policy;
    const vk::time::Clock* m_clock;
    NativeKeyRecorder m_native_key_recorder;

    // Transient state. Id sets are flags indexed by id; key maps are indexed by key.
    KeySet m_pressed;
    std::array<std::optional<gesture::DoubleTapState>, 9> m_double_tap{};  // per modifier key
    std::array<std::optional<gesture::SingleModifierTracker>, 9> m_trackers{};
    std::vector<std::uint8_t> m_active_hotkeys;
    std::vector<std::uint8_t> m_active_combos;
    std::size_t m_active_combo_count = 0;
    std::vector<std::optional<KeySet>> m_combo_suppressions;
    std::array<std::uint32_t, HOTKEY_KEY_COUNT> m_suppressed{};

    std::uint64_t m_applied_revision = 0;
    bool m_enabled = false;
    bool m_capture_mode = false;
};

}  // namespace vk::hotkey_engine
