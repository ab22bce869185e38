#pragma once
// Freezing the text an edit session rewrites: the selection of the focused
// control in another application, read through Accessibility when the control
// proves its one selection range, otherwise through a guarded Copy whose
// pasteboard change is attributed to exactly that Copy and read back by the
// isolated clipboard reader. Only the Accessibility route can prove that
// nothing is selected. Blocks its thread (a blocking worker); the owning
// session may cancel it at any point, and a cancelled capture never returns a
// source.
//
//   auto cancellation = std::make_shared<EditPreparationCancellation>();
//   auto prepared = capture_edit_selection(session_id, cancellation);   // on a blocking worker
//   ... on expiry elsewhere: cancellation->cancel();

#include "base/result.hpp"
#include "clipboard_reader_helper/reader.hpp"
#include "base/time/clock.hpp"
#include "selection/edit_preparation.hpp"
#include "text_injection/macos/ax.hpp"
#include "transport/protocol_client.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace vk::selection {

// The focused control reliably reports that nothing is selected.
struct NoSelection {
    [[nodiscard]] bool operator==(const NoSelection&) const = default;
};
struct CapturedSource {
    std::string original_text;  // never empty
    transport::protocol::SelectionMeta selection_metadata;
    [[nodiscard]] bool operator==(const CapturedSource&) const = default;
};
using EditSourcePreparation = std::variant<NoSelection, CapturedSource>;

enum class EditSourceCaptureErrorKind : std::uint8_t {
    Required,           // the Copy ran but gave no usable source
    Unavailable,        // the Copy, the pasteboard, the reader, a focus check or the attribution failed
    TargetUnavailable,  // no frontmost external target
    Cancelled,          // the owning session cancelled the preparation
};

struct EditSourceCaptureError {
    EditSourceCaptureErrorKind kind = EditSourceCaptureErrorKind::Unavailable;
    std::string message;

    [[nodiscard]] static EditSourceCaptureError required(std::string message) {
        return {EditSourceCaptureErrorKind::Required, std::move(message)};
    }
    [[nodiscard]] static EditSourceCaptureError unavailable(std::string message) {
        return {EditSourceCaptureErrorKind::Unavailable, std::move(message)};
    }
    // The display text is the message alone.
    [[nodiscard]] const std::string& text() const { return message; }
    [[nodiscard]] bool operator==(const EditSourceCaptureError&) const = default;
};

template <class T = void>
using CaptureResult = Result<T, EditSourceCaptureError>;

inline constexpr std::string_view CANCELLED_MESSAGE = "edit source capture was cancelled by its owning generation";
inline constexpr std::string_view NO_COPY_RESULT_MESSAGE = "系统 Copy 未返回原文，无法确认当前是否有选区";
inline constexpr std::string_view EMPTY_COPY_MESSAGE = "系统 Copy 返回了空选区，请重新选中文字后重试";
inline constexpr std::string_view REJECTED_COPY_MESSAGE = "系统无法验证 Copy 是否更新了剪贴板";

// Cancelled once the flag is set.
[[nodiscard]] CaptureResult<> ensure_edit_preparation_active(const EditPreparationCancellation& cancellation);
[[nodiscard]] EditSourceCaptureError rejected_macos_copy_error();

// What the capture waits with, where its diagnostic lines go, which program
// reads the copied text (the program's own reader mode unless set) and the
// once cells its focus reads use (the process's unless set).
struct EditCaptureContext {
    time::Clock* clock = nullptr;
    std::function<void(std::string_view)> diagnostic;
    clipboard_reader_helper::ReaderProgram reader;
    text_injection::macos::MacOnceCells* once_cells = &text_injection::macos::process_once_cells();
};
// The system clock and the process's diagnostic log.
[[nodiscard]] EditCaptureContext process_edit_capture_context();

// `session_id` only names the session in the log.
[[nodiscard]] CaptureResult<EditSourcePreparation> capture_edit_selection(
    std::uint64_t session_id, std::shared_ptr<EditPreparationCancellation> cancellation,
    const EditCaptureContext& context = process_edit_capture_context());

}  // namespace vk::selection
