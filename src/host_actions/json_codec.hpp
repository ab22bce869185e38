#pragma once
// The JSON form of a listed host application.

#include "base/json/json.hpp"
#include "config/json_codec.hpp"
#include "host_actions/host_actions.hpp"

namespace vk::host_actions {

inline auto describe(vk::json::tag<LaunchableHostApplication>) {
    using namespace vk::json;
    using L = LaunchableHostApplication;
    return record<L>("LaunchableHostApplication", field("id", &L::id), field("display_name", &L::display_name),
                     field("target", &L::target));
}

}  // namespace vk::host_actions
