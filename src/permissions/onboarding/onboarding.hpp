#pragma once
// The onboarding progress (completed flag and current step), kept only in the
// configuration file and read fresh on every request. Writes go through the
// settings service's update protocol and announce nothing to the pages;
// completing onboarding starts the hotkey listener when the process is trusted.

#include "base/async/task_fwd.hpp"
#include "base/result.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vk::shell {
class App;
}
namespace vk::state {
class AppState;
}

namespace vk::permissions {

inline constexpr std::string_view COMPLETED_NOT_READY = "配置尚未恢复，不能读取引导状态";
inline constexpr std::string_view STEP_NOT_READY = "配置尚未恢复，不能读取引导步骤";

// The main page's guide has five steps, stored as 0 to 4.
inline constexpr std::uint8_t ONBOARDING_STEP_COUNT = 5;
inline constexpr std::string_view STEP_OUT_OF_RANGE = "引导步骤无效：引导共 5 步，只能是 0 到 4。";

[[nodiscard]] Result<bool, std::string> get_onboarding_completed(const state::AppState& state);
[[nodiscard]] Result<std::uint8_t, std::string> get_onboarding_step(const state::AppState& state);

// Sets the flag and puts the step back to 0.
[[nodiscard]] async::Task<Result<void, std::string>> set_onboarding_completed(shell::App& app,
                                                                              std::shared_ptr<state::AppState> state);
// Leaves the flag alone; never starts the listener. A step past the guide's
// last is refused and nothing is written.
[[nodiscard]] async::Task<Result<void, std::string>> set_onboarding_step(std::uint8_t step,
                                                                         std::shared_ptr<state::AppState> state);

}  // namespace vk::permissions
