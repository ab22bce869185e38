#pragma once
// The lifecycle services with the product's defaults filled in.

#include "tray/tray.hpp"

#include <functional>
#include <string_view>

namespace vk::tray {

struct ResolvedServices {
    std::function<void(std::string_view)> diagnostic;
    async::Executor tasks;
    time::Clock* clock = nullptr;
    std::function<async::Task<void>(shell::App&)> focus_time_check;
};

[[nodiscard]] ResolvedServices services_of(const shell::App& app);

}  // namespace vk::tray
