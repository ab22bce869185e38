#pragma once
// Synthetic keyboard events: an event source, keyboard events built from it
// (virtual key code, modifier flags, an attached UTF-16 string), and posting
// them into the logged-in user's event stream or to one process.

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
