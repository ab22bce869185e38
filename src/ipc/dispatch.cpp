/*
 * Holds the non-template half of the dispatcher: the error texts for absent keys and unmanaged
 * state, the one-time parse of the page's argument object, and the route from a shell invoke to
 * its bound runner. dispatch_ipc_command recognises the name, looks up the runner, checks the
 * window against the allowed callers, then gives the runner the context, the invoke and the task
 * executor.
 */
#include "ipc/dispatch.hpp"

namespace vk::ipc {

std::string missing_key_detail(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string state_not_managed_message(std::string_view command) {
    return "state not managed for command `" + std::string(command) + "`";
}

namespace detail {

// Three outcomes: a parse failure keeps the reader's text and no value; an object is kept; valid
// JSON that is not an object keeps neither, so every key is absent.
Arguments::Arguments(std::string_view json_text) {
    auto parsed = json::parse(json_text);
    if (!parsed) {
        m_unreadable = parsed.error().text;
    } else if (parsed->is_object()) {
        m_value = std::move(*parsed);
    }
}

std::string unreadable_message(const Source& s, std::string_view key) {
    return shell::invalid_args_message(s.context.name(), key, *s.args.unreadable());
}

// if_object is only reached when m_value is set, and the constructor stores an object and nothing
// else.
const json::Value* Arguments::find(std::string_view key) const {
    if (!m_value) return nullptr;
    return m_value->if_object()->find(key);
}

}  // namespace detail

std::size_t CommandTable::bound_count() const {
    std::size_t n = 0;
    for (const auto& r : m_runners) n += r ? 1 : 0;
    return n;
}

Dispatcher::Dispatcher(std::shared_ptr<const CommandTable> table, async::Executor tasks,
                       std::span<const AllowedCallers> callers)
    : m_table(std::move(table)), m_tasks(std::move(tasks)), m_callers(callers) {}

bool Dispatcher::dispatch_ipc_command(shell::App& app, shell::Invoke& invoke) const {
    const std::optional<Command> command = recognise_command(invoke.command);
    // False leaves the invoke untouched, so the shell answers with its own not-found error; an
    // unbound command takes the same route.
    if (!command) return false;
    const CommandTable::Runner* run = m_table->runner(*command);
    if (run == nullptr) return false;
    // The window check comes before any argument is parsed, so a refused window gets the same
    // answer whatever it sends.
    if (!caller_allowed(m_callers, *command, invoke.window)) {
        invoke.reply.err_text(caller_refused_message(command_name(*command), invoke.window));
        return true;
    }
    (*run)(CommandContext{&app, *command, invoke.window}, invoke, m_tasks);
    return true;
}

shell::InvokeHandler Dispatcher::handler() const {
    // The lambda holds its own copy of the dispatcher, so the original may go away; the table is
    // kept alive by the shared pointer, but the span's rows must outlive the handler.
    return [self = *this](shell::App& app, shell::Invoke& invoke) { return self.dispatch_ipc_command(app, invoke); };
}

}  // namespace vk::ipc
