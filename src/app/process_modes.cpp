#include "app/process_modes.hpp"

#include <array>

namespace vk::app {

namespace {

// Empty while none of the three serving modules is part of the program.
constexpr std::array<HelperMode, 0> HELPER_MODES{};

}  // namespace

std::span<const HelperMode> helper_modes() { return HELPER_MODES; }

std::optional<int> try_helper_modes(std::span<const HelperMode> modes, std::span<const std::string> args) {
    for (const HelperMode& mode : modes) {
        if (auto code = mode.probe(args)) return code;
    }
    return std::nullopt;
}

}  // namespace vk::app
