/*
 * Keeps a ContextError's layers root first in a vector, so context() appends and the outermost
 * layer is the last element. The readers walk the layers backwards from there. A ReportableError
 * layer also stores its message as the layer text, so chain_text treats every layer alike. The
 * library-missing mark is a flag on the whole error, so wrapping it in more layers does not lose
 * it.
 */
#include "error/context_error.hpp"

namespace vk::error {

// Each constructor pushes a root layer, which is what lets text() read back() without checking for
// empty.
ContextError::ContextError(std::string root_text) { m_layers.push_back(Layer{std::move(root_text), std::nullopt}); }

ContextError::ContextError(ReportableError root) {
    std::string text(root.message());
    m_layers.push_back(Layer{std::move(text), std::move(root)});
}

ContextError ContextError::library_missing(std::string root_text) {
    ContextError error(std::move(root_text));
    error.m_library_missing = true;
    return error;
}

ContextError& ContextError::context(std::string text) & {
    m_layers.push_back(Layer{std::move(text), std::nullopt});
    return *this;
}

// The rvalue form appends and then moves the error out, so a chain like
// ContextError("x").context("a") can be returned directly.
ContextError&& ContextError::context(std::string text) && { return std::move(context(std::move(text))); }

ContextError& ContextError::context(ReportableError error) & {
    std::string text(error.message());
    m_layers.push_back(Layer{std::move(text), std::move(error)});
    return *this;
}

ContextError&& ContextError::context(ReportableError error) && { return std::move(context(std::move(error))); }

std::string_view ContextError::text() const { return m_layers.back().text; }

std::string ContextError::chain_text() const {
    std::string out;
    for (auto it = m_layers.rbegin(); it != m_layers.rend(); ++it) {
        // e.g. root "open failed" wrapped by "load stats" gives "load stats: open failed".
        if (it != m_layers.rbegin()) out += ": ";
        out += it->text;
    }
    return out;
}

const ReportableError* ContextError::find_reportable() const {
    for (auto it = m_layers.rbegin(); it != m_layers.rend(); ++it) {
        // Walking from the back finds the outermost ReportableError first, so one added as context
        // overrides any deeper one.
        if (it->reportable) return &*it->reportable;
    }
    return nullptr;
}

}  // namespace vk::error
