#include "app/process_modes.hpp"

#include "clipboard_reader_helper/helper_mode.hpp"

#include <array>

namespace vk::app {

namespace {

constexpr std::array HELPER_MODES{
    HelperMode{"clipboard reader", clipboard_reader_helper::try_handle_clipboard_reader_helper_cli},
};

}  // namespace

std::span<const HelperMode> helper_modes() { return HELPER_MODES; }

std::optional<int> try_helper_modes(std::span<const HelperMode> modes, std::span<const std::string> args) {
    for (const HelperMode& mode : modes) {
        if (auto code = mode.probe(args)) return code;
    }
    return std::nullopt;
}

}  // namespace vk::app
