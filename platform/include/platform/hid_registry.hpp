#pragma once
// The HID registry. For now: input-monitoring access (listening to keyboards).

namespace vk::platform {

enum class HidAccessState { granted, denied, unknown };

class HidAccess {
public:
    virtual ~HidAccess() = default;
    virtual HidAccessState check_listen_access() = 0;
    // May show the system's prompt when the state is still unknown; answers
    // whether access is granted afterwards.
    virtual bool request_listen_access() = 0;
};

}  // namespace vk::platform
