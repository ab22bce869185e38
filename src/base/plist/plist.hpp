#pragma once
// libplist, opened on first use. The property-list readers (the bundle checks,
// the simulated service manager and launch services) call libplist by name
// from <plist/plist.h>; each function they call is defined in plist.cpp under
// its own name and forwards to the library, opened by soname on the first
// call. So a start that reads no property list (the agent hook client's)
// does not map it.
//
// When the library cannot be opened, every function answers nothing (a null
// node, no text, PLIST_NONE, size 0) and loaded() says why.

#include "base/result.hpp"

#include <string>

namespace vk::plist {

inline constexpr const char* PLIST_SONAME = "libplist-2.0.so.3";

// Opens the library if that has not happened yet; the loader's text when it or
// one of the functions is missing.
[[nodiscard]] Result<void, std::string> loaded();

}  // namespace vk::plist
