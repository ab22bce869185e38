#pragma once
// For test and bench programs that start themselves as the reader child: call
// first thing in main. Started with the reader flag, the program serves the
// mode over the simulated pasteboard its parent names (and never returns);
// otherwise this returns at once.

#include "clipboard_reader_helper/helper_mode.hpp"
#include "platform/platform.hpp"
#include "platform/sim/world.hpp"

#include <string>
#include <vector>

namespace vk::clipboard_reader_helper::testing {

inline void serve_reader_mode_if_asked(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    if (!is_clipboard_reader_invocation(args)) return;
    static platform::sim::World world(platform::sim::World::options_from_environment());
    platform::install(&world);
    (void)try_handle_clipboard_reader_helper_cli(args);
}

}  // namespace vk::clipboard_reader_helper::testing
