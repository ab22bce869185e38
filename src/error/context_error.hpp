#pragma once
// The error value worker code passes around: a root cause with context texts
// wrapped around it. A ReportableError at the root or given as context can be
// found again by its type, so the public code chosen deep inside a worker
// survives the layers that add context on the way out.

#include "base/result.hpp"
#include "error/user_facing.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vk::error {

class ContextError {
public:
    explicit ContextError(std::string root_text);
    explicit ContextError(ReportableError root);
    // The base facilities' error (or one that converts to it), by its text.
    template <class E>
        requires std::is_constructible_v<vk::Error, const E&>
    [[nodiscard]] static ContextError from(const E& error) {
        return ContextError(vk::Error(error).text);
    }

    // A root cause that is a library of the program which cannot be opened
    // (base/dynlib): the mark stays through every layer, so that the reply can
    // say that a part of the program is missing.
    [[nodiscard]] static ContextError library_missing(std::string root_text);
    [[nodiscard]] bool is_library_missing() const { return m_library_missing; }

    // Wraps the error in one more layer, which becomes the outermost.
    ContextError& context(std::string text) &;
    ContextError&& context(std::string text) &&;
    ContextError& context(ReportableError error) &;
    ContextError&& context(ReportableError error) &&;

    // The outermost layer's text.
    [[nodiscard]] std::string_view text() const;
    // Every layer, outermost first, each cause after ": ".
    [[nodiscard]] std::string chain_text() const;
    // The outermost ReportableError in the chain, if any.
    [[nodiscard]] const ReportableError* find_reportable() const;
    // Number of layers, the root included.
    [[nodiscard]] std::size_t depth() const { return m_layers.size(); }

private:
    struct Layer {
        std::string text;
        std::optional<ReportableError> reportable;
    };
    std::vector<Layer> m_layers;  // root first
    bool m_library_missing = false;
};

template <class T>
using ContextResult = vk::Result<T, ContextError>;

}  // namespace vk::error
