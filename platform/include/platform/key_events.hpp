#pragma once
// Synthetic keyboard events: an event source, keyboard events built from it
// (virtual key code, modifier flags, an attached UTF-16 string), and posting
// them into the logged-in user's event stream or to one process.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vk::platform {

enum class EventSourceState : std::int32_t { private_state = -1, combined_session = 0, hid_system = 1 };

inline constexpr std::uint64_t EVENT_FLAG_MASK_SHIFT = 0x20000;
inline constexpr std::uint64_t EVENT_FLAG_MASK_CONTROL = 0x40000;
inline constexpr std::uint64_t EVENT_FLAG_MASK_ALTERNATE = 0x80000;
inline constexpr std::uint64_t EVENT_FLAG_MASK_COMMAND = 0x100000;

// Virtual key codes used by the program.
inline constexpr std::uint16_t KEY_CODE_A = 0;
inline constexpr std::uint16_t KEY_CODE_C = 8;
inline constexpr std::uint16_t KEY_CODE_V = 9;
inline constexpr std::uint16_t KEY_CODE_RETURN = 36;

class EventSource {
public:
    virtual ~EventSource() = default;
};

class KeyboardEvent {
public:
    virtual ~KeyboardEvent() = default;
    virtual void set_flags(std::uint64_t flags) = 0;
    // The characters the event carries instead of the key's own.
    virtual void set_unicode_string(std::u16string_view text) = 0;
};

class KeyEvents {
public:
    virtual ~KeyEvents() = default;
    // Null when the source cannot be created.
    virtual std::unique_ptr<EventSource> create_source(EventSourceState state) = 0;
    // Null when the event cannot be created.
    virtual std::unique_ptr<KeyboardEvent> create_keyboard_event(EventSource* source, std::uint16_t key_code,
                                                                 bool key_down) = 0;
    // At the session tap: whatever has the keyboard focus receives it.
    virtual void post_to_session(const KeyboardEvent& event) = 0;
    virtual void post_to_pid(std::int32_t pid, const KeyboardEvent& event) = 0;
};

}  // namespace vk::platform

// ---------------------------------------------------------------- event taps
//
// An event tap sees the events of the whole login session before they reach
// any application: its callback runs on the thread whose run loop holds the
// tap's run-loop source, and an active tap may swallow an event. A tap the
// system finds too slow, or that user input switched off, is disabled; its
// callback then receives one of the two "disabled" event types.

namespace vk::platform {

enum class TapLocation : std::uint32_t { hid = 0, session = 1, annotated_session = 2 };
enum class TapPlacement : std::uint32_t { head_insert = 0, tail_append = 1 };
enum class TapOptions : std::uint32_t { active = 0, listen_only = 1 };

using EventType = std::uint32_t;
inline constexpr EventType EVENT_LEFT_MOUSE_DOWN = 1;
inline constexpr EventType EVENT_RIGHT_MOUSE_DOWN = 3;
inline constexpr EventType EVENT_KEY_DOWN = 10;
inline constexpr EventType EVENT_KEY_UP = 11;
inline constexpr EventType EVENT_FLAGS_CHANGED = 12;
inline constexpr EventType EVENT_OTHER_MOUSE_DOWN = 25;
inline constexpr EventType EVENT_TAP_DISABLED_BY_TIMEOUT = 0xFFFFFFFEu;
inline constexpr EventType EVENT_TAP_DISABLED_BY_USER_INPUT = 0xFFFFFFFFu;

[[nodiscard]] constexpr std::uint64_t event_mask_bit(EventType type) { return std::uint64_t{1} << type; }

using EventField = std::uint32_t;
inline constexpr EventField FIELD_KEYBOARD_EVENT_KEYCODE = 9;
inline constexpr EventField FIELD_EVENT_SOURCE_UNIX_PROCESS_ID = 41;

inline constexpr std::uint64_t EVENT_FLAG_MASK_SECONDARY_FN = 0x800000;

// The virtual key codes of the keys the program knows, by the names its
// hotkeys use. Any other code (Caps Lock 57, arrows, keypad, punctuation) is
// not one of them.
struct NamedKeyCode {
    std::uint16_t code;
    std::string_view name;
};
inline constexpr std::array<NamedKeyCode, 62> NAMED_KEY_CODES = {{
    {0, "A"}, {1, "S"}, {2, "D"}, {3, "F"}, {4, "H"}, {5, "G"}, {6, "Z"}, {7, "X"}, {8, "C"}, {9, "V"}, {11, "B"},
    {12, "Q"}, {13, "W"}, {14, "E"}, {15, "R"}, {16, "Y"}, {17, "T"}, {18, "1"}, {19, "2"}, {20, "3"}, {21, "4"},
    {22, "6"}, {23, "5"}, {25, "9"}, {26, "7"}, {28, "8"}, {29, "0"}, {31, "O"}, {32, "U"}, {34, "I"}, {35, "P"},
    {36, "Return"}, {37, "L"}, {38, "J"}, {40, "K"}, {45, "N"}, {46, "M"}, {48, "Tab"}, {49, "Space"},
    {51, "Backspace"}, {53, "Escape"}, {54, "RightMeta"}, {55, "LeftMeta"}, {56, "LeftShift"}, {58, "Alt"},
    {59, "LeftControl"}, {60, "RightShift"}, {61, "AltGr"}, {62, "RightControl"}, {63, "Fn"}, {96, "F5"}, {97, "F6"},
    {98, "F7"}, {99, "F3"}, {100, "F8"}, {101, "F9"}, {103, "F11"}, {109, "F10"}, {111, "F12"}, {118, "F4"},
    {120, "F2"}, {122, "F1"},
}};

// A modifier key's group bit in an event's flags: the bit belongs to the
// group (Command, Shift, Option, Control, Fn), not to a side. 0 for the codes
// of other keys.
[[nodiscard]] constexpr std::uint64_t modifier_group_flag(std::int64_t key_code) {
    switch (key_code) {
        case 54: case 55: return EVENT_FLAG_MASK_COMMAND;
        case 56: case 60: return EVENT_FLAG_MASK_SHIFT;
        case 58: case 61: return EVENT_FLAG_MASK_ALTERNATE;
        case 59: case 62: return EVENT_FLAG_MASK_CONTROL;
        case 63: return EVENT_FLAG_MASK_SECONDARY_FN;
        default: return 0;
    }
}

// The event a tap callback is handed; valid only during the call.
class TapEvent {
public:
    virtual ~TapEvent() = default;
    [[nodiscard]] virtual std::int64_t integer_field(EventField field) const = 0;
    [[nodiscard]] virtual std::uint64_t flags() const = 0;
};

enum class TapVerdict : std::uint8_t { pass, swallow };
// `user_info` is what the tap was created with.
using TapCallback = TapVerdict (*)(EventType type, const TapEvent& event, void* user_info);

// The tap itself (a port), its run-loop source and a thread's run loop:
// opaque, reference-counted handles.
class EventTap {
public:
    virtual ~EventTap() = default;
};
class RunLoopSource {
public:
    virtual ~RunLoopSource() = default;
};
class RunLoop {
public:
    virtual ~RunLoop() = default;
};

class EventTaps {
public:
    virtual ~EventTaps() = default;
    // Null when the system refuses the tap (without Accessibility trust above all).
    virtual std::shared_ptr<EventTap> create_tap(TapLocation location, TapPlacement placement, TapOptions options,
                                                 std::uint64_t events_of_interest, TapCallback callback,
                                                 void* user_info) = 0;
    virtual void enable_tap(EventTap& tap, bool enable) = 0;
    [[nodiscard]] virtual bool is_tap_enabled(EventTap& tap) = 0;
    // Null when the source cannot be created.
    virtual std::shared_ptr<RunLoopSource> create_run_loop_source(EventTap& tap, std::int64_t order) = 0;
    // The calling thread's run loop (made on first use).
    virtual std::shared_ptr<RunLoop> current_run_loop() = 0;
    // In the common modes.
    virtual void add_source(RunLoop& loop, RunLoopSource& source) = 0;
    virtual void remove_source(RunLoop& loop, RunLoopSource& source) = 0;
    // Runs the calling thread's run loop until it is stopped. A stop that came
    // before the run ends the next run at once.
    virtual void run_current_loop() = 0;
    // Any thread.
    virtual void stop_run_loop(RunLoop& loop) = 0;
};

}  // namespace vk::platform
