#pragma once
// The system's general pasteboard: an ordered list of items, each holding data
// under one or more type identifiers ("public.utf8-plain-text", …), and a change
// counter that every clear of the contents advances by one. Writers first clear
// (prepare_for_new_contents, which answers the new counter) and then write their
// items; a reader tells whether someone else wrote in between by the counter.

#include "base/result.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vk::platform {

inline constexpr std::string_view PASTEBOARD_TYPE_UTF8_TEXT = "public.utf8-plain-text";
// Markers that clipboard history tools honour: the contents are temporary / secret.
inline constexpr std::string_view PASTEBOARD_TYPE_TRANSIENT = "org.nspasteboard.TransientType";
inline constexpr std::string_view PASTEBOARD_TYPE_CONCEALED = "org.nspasteboard.ConcealedType";

// One type of an item with its bytes.
struct PasteboardData {
    std::string type;
    std::string bytes;
    [[nodiscard]] bool operator==(const PasteboardData&) const = default;
};

// One item; its types in the order the item reports them.
struct PasteboardItem {
    std::vector<PasteboardData> data;
    [[nodiscard]] bool operator==(const PasteboardItem&) const = default;
};

// What the user allowed this process (the system's access behaviour numbers).
enum class PasteboardAccess : std::int64_t { default_behavior = 0, ask = 1, always_allow = 2, always_deny = 3 };

// The options of a clear.
enum class PasteboardClear { current_host_only, everywhere };

class Pasteboard {
public:
    virtual ~Pasteboard() = default;

    // Reaches the general pasteboard; fails when the system's pasteboard service
    // cannot be reached. One-off writers call it first.
    virtual Result<void, std::string> connect() = 0;

    // The change counter as the system reports it (a negative value is possible
    // and callers treat it as unusable).
    virtual Result<std::int64_t, std::string> change_count() = 0;
    // The access behaviour, or none when the system does not answer the question
    // (older systems); other numbers than the four known ones pass through.
    [[nodiscard]] virtual std::optional<std::int64_t> access_behavior() = 0;
    // The type lists of the items, in pasteboard order; none when the system
    // gives no item list (access refused, for one).
    [[nodiscard]] virtual std::optional<std::vector<std::vector<std::string>>> item_types() = 0;
    // The bytes of one type of the item at `index`; none when they cannot be read.
    [[nodiscard]] virtual std::optional<std::string> data_for_type(std::size_t index, std::string_view type) = 0;

    // Clears the contents and answers the new change counter.
    virtual Result<std::int64_t, std::string> prepare_for_new_contents(PasteboardClear options) = 0;
    // Writes items after a clear (the counter stays); fails when the system
    // refuses them.
    virtual Result<void, std::string> write_items(std::span<const PasteboardItem> items) = 0;

    // Adds one type with its bytes to an item being built for a write; false
    // when the system refuses the data.
    [[nodiscard]] virtual bool set_data(PasteboardItem& item, std::string_view type, std::string_view bytes) = 0;

    // The environment a child process needs to reach this same pasteboard
    // (nothing where every process shares the system's one).
    [[nodiscard]] virtual std::vector<std::pair<std::string, std::string>> child_environment() = 0;
};

// One item holding `text` as plain UTF-8 text.
[[nodiscard]] PasteboardItem plain_text_item(std::string_view text);

}  // namespace vk::platform
