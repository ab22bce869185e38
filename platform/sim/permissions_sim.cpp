// Accessibility trust and input-monitoring access.
#include "platform/sim/world.hpp"

namespace vk::platform::sim {

// The fault check runs under "accessibility.is_trusted", but its result is discarded, so the
// answer is always the stored flag.
bool AccessibilitySim::is_process_trusted() {
    (void)m_faults.check("accessibility.is_trusted");
    std::lock_guard lock(m_mutex);
    return m_trusted;
}

// Without a prompt this defers to is_process_trusted and its fault name. With one, every call
// counts as a request, a prompt counts only while untrusted, and the answer is the trust from
// before the prompt: untrusted with grant-on-prompt set returns false now, and the next call
// returns true.
bool AccessibilitySim::is_process_trusted_with_prompt(bool prompt) {
    if (!prompt) return is_process_trusted();
    (void)m_faults.check("accessibility.prompt");
    std::lock_guard lock(m_mutex);
    ++m_prompt_requests;
    const bool answer = m_trusted;
    if (!m_trusted) {
        ++m_prompts_shown;
        if (m_grant_on_prompt) m_trusted = true;
    }
    return answer;
}

bool AccessibilitySim::trusted() const {
    std::lock_guard lock(m_mutex);
    return m_trusted;
}

void AccessibilitySim::set_trusted(bool trusted) {
    std::lock_guard lock(m_mutex);
    m_trusted = trusted;
}

void AccessibilitySim::set_grant_on_prompt(bool grant) {
    std::lock_guard lock(m_mutex);
    m_grant_on_prompt = grant;
}

int AccessibilitySim::prompts_shown() const {
    std::lock_guard lock(m_mutex);
    return m_prompts_shown;
}

int AccessibilitySim::prompt_requests() const {
    std::lock_guard lock(m_mutex);
    return m_prompt_requests;
}

// A set loader failure takes precedence over any stored access value; otherwise the raw access
// constant is returned unchanged.
Result<std::int64_t, std::string> HidAccessSim::check_listen_access() {
    (void)m_faults.check("hid_access.check");
    std::lock_guard lock(m_mutex);
    if (m_loader_failure) return fail(*m_loader_failure);
    return m_access;
}

// A loader failure returns before the request is counted. A stored denial stays denied and returns
// false without a prompt.
Result<bool, std::string> HidAccessSim::request_listen_access() {
    (void)m_faults.check("hid_access.request");
    std::lock_guard lock(m_mutex);
    if (m_loader_failure) return fail(*m_loader_failure);
    ++m_requests;
    // The system asks the user only while no decision is recorded.
    if (m_access == HID_ACCESS_UNKNOWN) {
        ++m_prompts_shown;
        m_access = m_prompt_answer ? HID_ACCESS_GRANTED : HID_ACCESS_DENIED;
    }
    return m_access == HID_ACCESS_GRANTED;
}

// The raw value is stored without a range check; setting HID_ACCESS_UNKNOWN makes the next
// request_listen_access prompt again.
void HidAccessSim::set_access(std::int64_t raw) {
    std::lock_guard lock(m_mutex);
    m_access = raw;
}

void HidAccessSim::set_loader_failure(std::optional<std::string> text) {
    std::lock_guard lock(m_mutex);
    m_loader_failure = std::move(text);
}

void HidAccessSim::set_prompt_answer(bool grant) {
    std::lock_guard lock(m_mutex);
    m_prompt_answer = grant;
}

int HidAccessSim::prompts_shown() const {
    std::lock_guard lock(m_mutex);
    return m_prompts_shown;
}

int HidAccessSim::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

}  // namespace vk::platform::sim
