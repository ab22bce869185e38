#pragma once
// The script of a simulated call: every call is recorded in order (the newest
// tens of thousands are kept), may run a hook first (to hang on a latch or
// change the world between two steps) and may be made to fail. Calls are named
// by operation ("keychain.get", "window.show") and subject (an account, a
// window label); an empty subject in a rule matches every subject.

#include "platform/sim/newest.hpp"

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::platform::sim {

class Faults {
public:
    struct Call {
        std::string operation;
        std::string subject;
        [[nodiscard]] bool operator==(const Call&) const = default;
    };

    static constexpr int ALWAYS = -1;

    // The next `times` matching calls (or all with ALWAYS) fail with `text`.
    void fail(std::string operation, std::string subject, std::string text, int times = ALWAYS);
    // Runs `hook` before each matching call, outside every lock of the world.
    void before(std::string operation, std::string subject, std::function<void()> hook);
    // Removes every rule and hook; the call log stays.
    void clear_rules();

    // Used by the simulated operations: records the call, runs the hooks and
    // answers the failure text when a rule is due.
    [[nodiscard]] std::optional<std::string> check(std::string_view operation, std::string_view subject = {});

    [[nodiscard]] std::vector<Call> calls() const;
    [[nodiscard]] std::vector<Call> calls(std::string_view operation) const;
    [[nodiscard]] std::size_t count(std::string_view operation, std::string_view subject = {}) const;
    void clear_calls();

private:
    struct Rule {
        std::string operation;
        std::string subject;
        std::string text;
        int remaining;
    };
    struct Hook {
        std::string operation;
        std::string subject;
        std::function<void()> run;
    };

    mutable std::mutex m_mutex;
    std::vector<Rule> m_rules;
    std::vector<Hook> m_hooks;
    Newest<Call> m_calls{std::size_t{1} << 16};
};

}  // namespace vk::platform::sim
