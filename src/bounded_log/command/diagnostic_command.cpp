/*
 * Answers the pages' write_diagnostic_log command: the arguments are parsed and checked, the
 * message is escaped and posted to a queue, and the reply goes out before the line is written.
 */
#include "bounded_log/command/diagnostic_command.hpp"

#include "base/json/json.hpp"

namespace vk::bounded_log {
namespace {

constexpr std::string_view MESSAGE_KEY = "message";

}  // namespace

void handle_write_diagnostic_log(shell::Invoke& invoke, DiagnosticLineQueue& queue) {
    auto args = json::parse(invoke.args);
    if (!args) {
        invoke.reply.err_text(shell::invalid_args_message(invoke.command, MESSAGE_KEY, args.error().text));
        return;
    }
    const json::Object* object = args->if_object();
    // Presence is checked apart from read_member, so a missing key or non-object arguments get the
    // missing-key text, while a present null or number gets the type error.
    if (object == nullptr || object->find(MESSAGE_KEY) == nullptr) {
        invoke.reply.err_text(shell::invalid_args_message(
            invoke.command, MESSAGE_KEY,
            "command " + invoke.command + " missing required key " + std::string(MESSAGE_KEY)));
        return;
    }
    auto message = json::read_member<std::string>(*args, MESSAGE_KEY);
    if (!message) {
        invoke.reply.err_text(shell::invalid_args_message(invoke.command, MESSAGE_KEY, message.error().text));
        return;
    }
    queue.post(escape_page_text(*message));
    invoke.reply.ok_null();
}

bool dispatch_diagnostic_command(shell::Invoke& invoke, DiagnosticLineQueue& queue) {
    if (invoke.command != WRITE_DIAGNOSTIC_LOG_COMMAND) return false;
    handle_write_diagnostic_log(invoke, queue);
    return true;
}

// The name is compared before process_diagnostic_queue() is called, so other commands never start
// the process's writer thread.
bool dispatch_diagnostic_command(shell::Invoke& invoke) {
    if (invoke.command != WRITE_DIAGNOSTIC_LOG_COMMAND) return false;
    return dispatch_diagnostic_command(invoke, process_diagnostic_queue());
}

}  // namespace vk::bounded_log
