#pragma once
// The error of the file facilities: what kind of failure, the system's error
// number and message, and for a multi-step procedure the step that failed.

#include "base/result.hpp"

#include <string>
#include <string_view>

namespace vk::fs {

enum class ErrorKind {
    not_found,
    already_exists,
    permission_denied,
    would_block,
    timed_out,
    invalid_input,
    crashed,  // a fault-injected crash: the procedure stopped without cleaning up
    other,
};

[[nodiscard]] std::string_view kind_name(ErrorKind kind);

struct [[nodiscard]] Error {
    ErrorKind kind = ErrorKind::other;
    int os_error = 0;  // errno when the system reported it, else 0
    std::string text;  // the system's message, or the facility's own
    // The step of a multi-step procedure that failed (e.g. "write", "rename");
    // empty for single operations.
    std::string_view step;

    [[nodiscard]] static Error from_errno(int err, std::string_view step = {});
    [[nodiscard]] static Error make(ErrorKind kind, std::string text, std::string_view step = {});

    [[nodiscard]] bool is(ErrorKind k) const { return kind == k; }

    // As the generic error of the base facilities: code = kind name, same text.
    explicit operator vk::Error() const { return vk::Error{std::string(kind_name(kind)), text}; }
};

template <class T = void>
using Result = vk::Result<T, Error>;

}  // namespace vk::fs
