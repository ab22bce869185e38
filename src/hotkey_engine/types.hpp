#pragma once
// The shared vocabulary of the hotkey engine: key identifiers, the shortcut
// records the main page registers, and the records that go back to the pages.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/time/clock.hpp"

namespace vk::hotkey_engine {

// The 62 keys the engine knows. The first nine are the modifier keys; the event
// tap maps key codes onto these and never delivers any other key.
enum class HotkeyKey : std::uint8_t {
    Alt,
    AltGr,
    LeftControl,
    RightControl,
    LeftMeta,
    RightMeta,
    LeftShift,
    RightShift,
    Fn,
    Return,
    Tab,
    Space,
    Backspace,
    Escape,
    F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
    Num0, Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9,
    A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
};

inline constexpr std::size_t HOTKEY_KEY_COUNT = 62;
static_assert(static_cast<std::size_t>(HotkeyKey::Z) + 1 == HOTKEY_KEY_COUNT);

[[nodiscard]] constexpr bool is_modifier(HotkeyKey key) {
    return static_cast<std::uint8_t>(key) <= static_cast<std::uint8_t>(HotkeyKey::Fn);
}

[[nodiscard]] constexpr std::size_t key_index(HotkeyKey key) { return static_cast<std::size_t>(key); }

// A set of keys as one bit per key; the engine's key sets are this small.
class KeySet {
public:
    constexpr KeySet() = default;
    constexpr KeySet(std::initializer_list<HotkeyKey> keys) {
        for (HotkeyKey k : keys) insert(k);
    }
    [[nodiscard]] static constexpr KeySet from_bits(std::uint64_t bits) {
        KeySet s;
        s.m_bits = bits;
        return s;
    }

    constexpr void insert(HotkeyKey k) { m_bits |= bit(k); }
    constexpr void erase(HotkeyKey k) { m_bits &= ~bit(k); }
    constexpr void clear() { m_bits = 0; }
    [[nodiscard]] constexpr bool contains(HotkeyKey k) const { return (m_bits & bit(k)) != 0; }
    [[nodiscard]] constexpr bool empty() const { return m_bits == 0; }
    [[nodiscard]] constexpr std::size_t size() const { return static_cast<std::size_t>(__builtin_popcountll(m_bits)); }
    [[nodiscard]] constexpr std::uint64_t bits() const { return m_bits; }
    [[nodiscard]] constexpr bool intersects(KeySet o) const { return (m_bits & o.m_bits) != 0; }
    [[nodiscard]] constexpr KeySet operator|(KeySet o) const { return from_bits(m_bits | o.m_bits); }
    [[nodiscard]] constexpr KeySet operator&(KeySet o) const { return from_bits(m_bits & o.m_bits); }
    [[nodiscard]] constexpr KeySet without(KeySet o) const { return from_bits(m_bits & ~o.m_bits); }
    [[nodiscard]] constexpr bool operator==(const KeySet&) const = default;

    // Calls f(key) for every member in ascending key order.
    template <class F>
    constexpr void for_each(F&& f) const {
        std::uint64_t rest = m_bits;
        while (rest != 0) {
            const int i = __builtin_ctzll(rest);
            rest &= rest - 1;
            f(static_cast<HotkeyKey>(i));
        }
    }

private:
    [[nodiscard]] static constexpr std::uint64_t bit(HotkeyKey k) { return std::uint64_t{1} << key_index(k); }
    std::uint64_t m_bits = 0;
};

inline constexpr KeySet MODIFIER_KEYS = KeySet::from_bits((std::uint64_t{1} << 9) - 1);

// The gesture of one shortcut, tagged by "type" in JSON.
struct ComboSpec {
    std::vector<std::string> modifiers;  // Combo modifier names ("Shift", "Meta", ...)
    std::string key;                     // any spelling name_to_key accepts
    [[nodiscard]] bool operator==(const ComboSpec&) const = default;
};
struct SingleModifierSpec {
    std::string key;  // canonical name of a modifier key
    [[nodiscard]] bool operator==(const SingleModifierSpec&) const = default;
};
struct DoubleTapSpec {
    std::string key;  // canonical name of a modifier key
    std::uint64_t threshold_ms = 0;
    [[nodiscard]] bool operator==(const DoubleTapSpec&) const = default;
};
using HotkeySpec = std::variant<ComboSpec, SingleModifierSpec, DoubleTapSpec>;

// One registered shortcut. Names are not checked here: a config whose names do
// not resolve is kept and simply never fires.
struct HotkeyConfig {
    std::string id;
    HotkeySpec spec;
    bool need_release = false;
    [[nodiscard]] bool operator==(const HotkeyConfig&) const = default;
};

// Texts of HotkeyEvent::action.
inline constexpr const char* ACTION_PRESSED = "pressed";
inline constexpr const char* ACTION_RELEASED = "released";
inline constexpr const char* ACTION_CANCELLED = "cancelled";

// Payload of "hotkey-event".
struct HotkeyEvent {
    std::string id;
    std::string action;
    double timestamp_ms = 0.0;  // wall clock, ms since the Unix epoch, with fraction
    [[nodiscard]] bool operator==(const HotkeyEvent&) const = default;
};

// A wall-clock instant as HotkeyEvent::timestamp_ms: (seconds + nanoseconds /
// 10^9) × 1000; 0 for an instant before the epoch.
[[nodiscard]] double hotkey_timestamp_ms(vk::time::WallInstant at);

// Payload of "hotkey-capture".
struct CapturedKeyEvent {
    std::string key;
    std::vector<std::string> modifiers;  // capture names, unique, byte-order sorted
    std::vector<std::string> keys;       // non-modifier names, unique, byte-order sorted
    bool is_modifier_only = false;
    std::string phase;  // "pressed" or "released"
    [[nodiscard]] bool operator==(const CapturedKeyEvent&) const = default;
};

enum class HotkeySyncStatus { Applied, Idempotent, Stale };

// Reply of the registration command.
struct HotkeySyncResult {
    HotkeySyncStatus status = HotkeySyncStatus::Applied;
    std::uint64_t requestedRevision = 0;
    std::uint64_t appliedRevision = 0;
    bool enabled = false;
    std::uint64_t configCount = 0;
    [[nodiscard]] bool operator==(const HotkeySyncResult&) const = default;
};

// "applied" / "idempotent" / "stale": the JSON form.
[[nodiscard]] const char* sync_status_json_name(HotkeySyncStatus status);
// "Applied" / "Idempotent" / "Stale": the form log lines use.
[[nodiscard]] const char* sync_status_log_name(HotkeySyncStatus status);

}  // namespace vk::hotkey_engine
