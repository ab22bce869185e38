/*
 * Logs each simulated call in a bounded log, runs the hooks that match it, and then lets the first
 * matching rule fail it. Rules and hooks match on operation plus either an empty subject or an
 * equal one. Rules are searched in the order they were added, and a counted rule is erased when
 * its count reaches zero. One mutex guards the rules, the hooks and the log, but hooks are copied
 * out and run with the lock released.
 */
#include "platform/sim/faults.hpp"

#include <algorithm>

namespace vk::platform::sim {

namespace {
bool matches(std::string_view rule_op, std::string_view rule_subject, std::string_view op, std::string_view subject) {
    // The rule's fields come first. count() passes the caller's query as the rule, so an empty
    // subject there counts calls with every subject.
    return rule_op == op && (rule_subject.empty() || rule_subject == subject);
}
}  // namespace

void Faults::fail(std::string operation, std::string subject, std::string text, int times) {
    // A count of zero or below, other than ALWAYS, adds nothing; for example, times = 0 is a
    // no-op.
    if (times != ALWAYS && times <= 0) return;
    std::lock_guard lock(m_mutex);
    m_rules.push_back(Rule{std::move(operation), std::move(subject), std::move(text), times});
}

void Faults::before(std::string operation, std::string subject, std::function<void()> hook) {
    std::lock_guard lock(m_mutex);
    m_hooks.push_back(Hook{std::move(operation), std::move(subject), std::move(hook)});
}

void Faults::clear_rules() {
    std::lock_guard lock(m_mutex);
    m_rules.clear();
    m_hooks.clear();
}

std::optional<std::string> Faults::check(std::string_view operation, std::string_view subject) {
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard lock(m_mutex);
        // The call is logged before hooks run and whether or not a rule fires, so count() sees
        // failed calls too.
        m_calls.push(Call{std::string(operation), std::string(subject)});
        for (const auto& hook : m_hooks) {
            // The functions are copied, so running them later does not touch m_hooks, which other
            // threads may change once the lock is dropped.
            if (matches(hook.operation, hook.subject, operation, subject)) hooks.push_back(hook.run);
        }
    }
    // Hooks may block or call back into the world, so no lock is held here.
    for (auto& hook : hooks) hook();

    // Rules added or removed by a hook during this call already apply to it.
    std::lock_guard lock(m_mutex);
    for (auto it = m_rules.begin(); it != m_rules.end(); ++it) {
        if (!matches(it->operation, it->subject, operation, subject)) continue;
        std::string text = it->text;
        // The text is copied before erase invalidates the iterator. With times = 2, the first call
        // takes 2 to 1, the second takes 1 to 0 and erases the rule, and the third call passes.
        if (it->remaining != ALWAYS && --it->remaining == 0) m_rules.erase(it);
        return text;
    }
    return std::nullopt;
}

std::vector<Faults::Call> Faults::calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls.kept();
}

std::vector<Faults::Call> Faults::calls(std::string_view operation) const {
    std::lock_guard lock(m_mutex);
    std::vector<Call> out;
    std::copy_if(m_calls.kept().begin(), m_calls.kept().end(), std::back_inserter(out),
                 [&](const Call& c) { return c.operation == operation; });
    return out;
}

std::size_t Faults::count(std::string_view operation, std::string_view subject) const {
    std::lock_guard lock(m_mutex);
    return static_cast<std::size_t>(std::count_if(m_calls.kept().begin(), m_calls.kept().end(), [&](const Call& c) {
        return matches(operation, subject, c.operation, c.subject);
    }));
}

void Faults::clear_calls() {
    std::lock_guard lock(m_mutex);
    m_calls.clear();
}

}  // namespace vk::platform::sim
