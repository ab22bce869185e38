#pragma once
// Errors are values: every fallible operation returns vk::Result<T, E>, which is
// std::expected. VK_TRY propagates the error of a failed result out of the
// enclosing function and otherwise yields the value.

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vk {

// The small error of the base facilities: a stable code for callers to branch on
// and a text for logs and messages.
struct [[nodiscard]] Error {
    std::string code;
    std::string text;

    Error() = default;
    Error(std::string code_, std::string text_) : code(std::move(code_)), text(std::move(text_)) {}

    [[nodiscard]] bool operator==(const Error&) const = default;
};

template <class T, class E = Error>
using Result = std::expected<T, E>;

template <class E>
[[nodiscard]] constexpr std::unexpected<std::decay_t<E>> fail(E&& e) {
    return std::unexpected<std::decay_t<E>>(std::forward<E>(e));
}

[[nodiscard]] inline std::unexpected<Error> fail(std::string code, std::string text) {
    return std::unexpected<Error>(Error{std::move(code), std::move(text)});
}

namespace detail {
// A failed result's error on its way out of VK_TRY: it becomes the calling
// function's result by constructing that result's error type from it, so a
// conversion between error types that is explicit is taken there too.
template <class E>
struct Propagated {
    E error;
    template <class T, class F>
        requires std::is_constructible_v<F, E&&>
    constexpr operator std::expected<T, F>() && {  // NOLINT: converts on return
        return std::expected<T, F>(std::unexpect, F(std::move(error)));
    }
};
template <class E>
Propagated<std::decay_t<E>> propagate(E&& e) {
    return {std::forward<E>(e)};
}

template <class R>
decltype(auto) take_value(R&& r) {
    if constexpr (std::is_void_v<typename std::remove_cvref_t<R>::value_type>) {
        return;
    } else {
        return std::move(*r);
    }
}
}  // namespace detail

}  // namespace vk

// Evaluates `expr` (a vk::Result). On error, returns the error from the calling
// function (whose result's error type must be constructible from it); otherwise
// the macro's value is the contained value (nothing for Result<void>).
#define VK_TRY(expr)                                                        \
    __extension__({                                                         \
        auto&& vk_try_result_ = (expr);                                     \
        if (!vk_try_result_) [[unlikely]]                                   \
            return ::vk::detail::propagate(::std::move(vk_try_result_).error());   \
        ::vk::detail::take_value(::std::move(vk_try_result_));              \
    })

// The coroutine form: co_return instead of return.
#define VK_CO_TRY(expr)                                                       \
    __extension__({                                                           \
        auto&& vk_try_result_ = (expr);                                       \
        if (!vk_try_result_) [[unlikely]]                                     \
            co_return ::std::unexpected(::std::move(vk_try_result_).error()); \
        ::vk::detail::take_value(::std::move(vk_try_result_));                \
    })
