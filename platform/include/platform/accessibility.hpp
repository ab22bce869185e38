#pragma once
// Accessibility trust of this process.

namespace vk::platform {

class Accessibility {
public:
    virtual ~Accessibility() = default;
    // Asks without any prompt.
    virtual bool is_process_trusted() = 0;
    // With `prompt`, the system shows its Accessibility dialog when the process
    // is not trusted yet; the answer is the trust at the time of asking.
    virtual bool is_process_trusted_with_prompt(bool prompt) = 0;
};

}  // namespace vk::platform
