#pragma once
// The lifecycle services with the product's defaults filled in.

#include "tray/tray.hpp"

namespace vk::tray {

// Every member left empty takes the product's default.
[[nodiscard]] LifecycleServices with_defaults(LifecycleServices s);

// The registered services (or none) with the defaults filled in.
[[nodiscard]] LifecycleServices services_of(const shell::App& app);

}  // namespace vk::tray
