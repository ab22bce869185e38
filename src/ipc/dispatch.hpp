#pragma once
// The IPC command dispatcher: one table binds each command of the command table
// to its handler together with the handler's argument keys and types; the
// result and error types come from the handler's signature. The dispatcher
// recognises a command by its exact name, takes its arguments out of the page's
// argument object and answers with the result or the error as JSON.
//
// Binding a command (once, at start-up):
//
//   table.bind<Command::write_diagnostic_log>(
//       [](const CommandContext&, std::string message) { ...; },   // inline: plain call
//       arg<std::string>("message"));
//   table.bind<Command::get_runtime_snapshot>(
//       [](const CommandContext&, std::shared_ptr<AppState> s) -> async::Task<Result<Snapshot, std::string>> {...},
//       state<AppState>());
//
// Declarations, in the handler's parameter order after the context:
//   arg<T>("camelKey")           required; absent or of the wrong JSON type fails
//   optional_arg<T>("camelKey")  std::optional<T>; absent and null are both none
//   state<T>()                   std::shared_ptr<T> of the shell's managed state
// T is read with vk::json (text, bool, numbers, unsigned integers, records with
// a describe()). A failure is answered with the shell's argument error naming the
// key and the command, and the handler is not called. Before any argument is
// read, a caller whose window the allowed-callers table (allowed_callers.hpp)
// does not admit is refused.
//
// Handlers return R, Result<R, E>, void or Result<void, E>; task handlers return
// async::Task of one of those (the mode must match the command table, checked at
// compile time). R is written with vk::json::write (void: null). E is a type
// with an IPC form of its own (a to_ipc_json(e) found beside it, as
// error::AppError has: {kind, code, message}), a plain text (a JSON string) or a
// feature error record (written with vk::json::write).
//
// Modules that serve commands expose handlers written against context.hpp;
// only the application (src/app) binds them into its table.

#include "ipc/allowed_callers.hpp"
#include "ipc/commands.hpp"
#include "ipc/context.hpp"
#include "base/async/task.hpp"
#include "base/json/json.hpp"
#include "base/result.hpp"
#include "shell/shell.hpp"

#include <array>
#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace vk::ipc {

// ---------------------------------------------------------------- declarations

template <class T>
struct RequiredArg {
    using value_type = T;
    std::string_view key;
};
template <class T>
struct OptionalArg {
    using value_type = std::optional<T>;
    std::string_view key;
};
template <class T>
struct StateArg {
    using value_type = std::shared_ptr<T>;
};

template <class T>
[[nodiscard]] constexpr RequiredArg<T> arg(std::string_view key) {
    return {key};
}
template <class T>
[[nodiscard]] constexpr OptionalArg<T> optional_arg(std::string_view key) {
    return {key};
}
template <class T>
[[nodiscard]] constexpr StateArg<T> state() {
    return {};
}

// The detail text of a required argument that is absent.
[[nodiscard]] std::string missing_key_detail(std::string_view command, std::string_view key);
// The error text when a handler asks for state the shell does not manage.
[[nodiscard]] std::string state_not_managed_message(std::string_view command);

namespace detail {

// The page's argument object, parsed once per call (an argument text that is
// not an object has no keys). A text the reader refuses (nesting beyond its
// limit) keeps the reader's error: every argument read fails with it.
class Arguments {
public:
    explicit Arguments(std::string_view json_text);
    [[nodiscard]] const json::Value* find(std::string_view key) const;
    [[nodiscard]] const std::optional<std::string>& unreadable() const { return m_unreadable; }

private:
    std::optional<json::Value> m_value;
    std::optional<std::string> m_unreadable;
};

struct Source {
    const Arguments& args;
    const CommandContext& context;
};

template <class T>
Result<T, std::string> read_value(const json::Value& v, const Source& s, std::string_view key) {
    auto r = json::read<T>(v);
    if (!r) return std::unexpected(shell::invalid_args_message(s.context.name(), key, r.error().text));
    return std::move(*r);
}

[[nodiscard]] std::string unreadable_message(const Source& s, std::string_view key);

template <class T>
Result<T, std::string> extract(const RequiredArg<T>& d, const Source& s) {
    if (s.args.unreadable()) return std::unexpected(unreadable_message(s, d.key));
    const json::Value* v = s.args.find(d.key);
    if (v == nullptr) {
        return std::unexpected(
            shell::invalid_args_message(s.context.name(), d.key, missing_key_detail(s.context.name(), d.key)));
    }
    return read_value<T>(*v, s, d.key);
}

template <class T>
Result<std::optional<T>, std::string> extract(const OptionalArg<T>& d, const Source& s) {
    if (s.args.unreadable()) return std::unexpected(unreadable_message(s, d.key));
    const json::Value* v = s.args.find(d.key);
    if (v == nullptr || v->is_null()) return std::optional<T>{};
    auto r = read_value<T>(*v, s, d.key);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
}

template <class T>
Result<std::shared_ptr<T>, std::string> extract(const StateArg<T>&, const Source& s) {
    auto p = s.context.app->template state<T>();
    if (!p) return std::unexpected(state_not_managed_message(s.context.name()));
    return p;
}

// All declarations in order; the first failure wins.
template <class... D>
Result<std::tuple<typename D::value_type...>, std::string> extract_all(const std::tuple<D...>& decls,
                                                                     const Source& s) {
    std::optional<std::string> failure;
    auto one = [&]<class X>(const X& d) -> typename X::value_type {
        if (failure) return typename X::value_type{};
        auto r = extract(d, s);
        if (!r) {
            failure = std::move(r.error());
            return typename X::value_type{};
        }
        return std::move(*r);
    };
    // Braced initialisation evaluates left to right.
    auto values = std::apply([&](const D&... d) { return std::tuple<typename D::value_type...>{one(d)...}; }, decls);
    if (failure) return std::unexpected(std::move(*failure));
    return values;
}

template <class T>
struct is_result : std::false_type {};
template <class T, class E>
struct is_result<std::expected<T, E>> : std::true_type {};

template <class T>
struct is_task : std::false_type {};
template <class T>
struct is_task<async::Task<T>> : std::true_type {
    using value_type = T;
};

template <class E>
std::string error_json(const E& e) {
    if constexpr (requires { { to_ipc_json(e) } -> std::convertible_to<std::string>; }) {
        return to_ipc_json(e);
    } else {
        return json::write(e);
    }
}

template <class R>
void answer_ok(shell::Reply& reply, const R& value) {
    reply.ok(json::write(value));
}

// Answers the outcome of a handler (R, Result<R, E>, or nothing).
template <class Out>
void answer(shell::Reply& reply, Out&& out) {
    using O = std::remove_cvref_t<Out>;
    if constexpr (is_result<O>::value) {
        if (!out) {
            reply.err(error_json(out.error()));
        } else if constexpr (std::is_void_v<typename O::value_type>) {
            reply.ok_null();
        } else {
            answer_ok(reply, *out);
        }
    } else {
        answer_ok(reply, out);
    }
}

// One bound command: the handler and its declarations.
template <class F, class... D>
struct Bound {
    F handler;
    std::tuple<D...> decls;
};

template <class F, class... D>
void run_inline(const Bound<F, D...>& bound, CommandContext context, shell::Invoke& invoke) {
    const Arguments args(invoke.args);
    auto values = extract_all(bound.decls, Source{args, context});
    if (!values) {
        invoke.reply.err_text(values.error());
        return;
    }
    using Out = std::invoke_result_t<const F&, const CommandContext&, typename D::value_type...>;
    if constexpr (std::is_void_v<Out>) {
        std::apply([&](auto&&... v) { bound.handler(context, std::move(v)...); }, std::move(*values));
        invoke.reply.ok_null();
    } else {
        answer(invoke.reply,
               std::apply([&](auto&&... v) { return bound.handler(context, std::move(v)...); }, std::move(*values)));
    }
}

// The whole invoke moves into the task; the task owes the one answer.
template <class F, class... D>
async::Task<void> run_task(std::shared_ptr<const Bound<F, D...>> bound, CommandContext context,
                           shell::Invoke invoke) {
    const Arguments args(invoke.args);
    auto values = extract_all(bound->decls, Source{args, context});
    if (!values) {
        invoke.reply.err_text(values.error());
        co_return;
    }
    using Out = typename is_task<
        std::invoke_result_t<const F&, const CommandContext&, typename D::value_type...>>::value_type;
    auto call = [&](auto&&... v) { return bound->handler(context, std::move(v)...); };
    if constexpr (std::is_void_v<Out>) {
        co_await std::apply(call, std::move(*values));
        invoke.reply.ok_null();
    } else {
        Out out = co_await std::apply(call, std::move(*values));
        answer(invoke.reply, std::move(out));
    }
}

}  // namespace detail

// ---------------------------------------------------------------- table

class CommandTable {
public:
    // Runs one call of a bound command: inline answers before it returns; task
    // moves the invoke into a task on `tasks`.
    using Runner = std::function<void(CommandContext context, shell::Invoke& invoke, const async::Executor& tasks)>;

    // Binds `handler` to C with its argument declarations. A command is bound
    // once: a second binding is refused (false) and the first one stays.
    template <Command C, class F, class... D>
    bool bind(F handler, D... decls) {
        using Out = std::invoke_result_t<const F&, const CommandContext&, typename D::value_type...>;
        constexpr bool returns_task = detail::is_task<Out>::value;
        static_assert(returns_task == (command_mode(C) == Mode::task),
                      "task commands return async::Task<...>; inline commands return their result directly");
        if (m_runners[index_of(C)]) return false;
        auto bound = std::make_shared<const detail::Bound<F, D...>>(
            detail::Bound<F, D...>{std::move(handler), std::tuple<D...>{decls...}});
        if constexpr (returns_task) {
            m_runners[index_of(C)] = [bound](CommandContext context, shell::Invoke& invoke,
                                             const async::Executor& tasks) {
                async::spawn_detached(tasks, detail::run_task(bound, std::move(context), std::move(invoke)));
            };
        } else {
            m_runners[index_of(C)] = [bound](CommandContext context, shell::Invoke& invoke, const async::Executor&) {
                detail::run_inline(*bound, std::move(context), invoke);
            };
        }
        return true;
    }

    [[nodiscard]] bool is_bound(Command command) const { return static_cast<bool>(m_runners[index_of(command)]); }
    [[nodiscard]] std::size_t bound_count() const;
    [[nodiscard]] const Runner* runner(Command command) const {
        const Runner& r = m_runners[index_of(command)];
        return r ? &r : nullptr;
    }

private:
    std::array<Runner, COMMAND_COUNT> m_runners;
};

// ---------------------------------------------------------------- dispatcher

class Dispatcher {
public:
    // Task commands run on `tasks` (the shared runtime's executor in the product);
    // `callers` limits which windows may call which command.
    Dispatcher(std::shared_ptr<const CommandTable> table, async::Executor tasks,
               std::span<const AllowedCallers> callers = allowed_callers());

    // The shell's invoke handler. True when the name is a bound command (the
    // reply is then owed by the handler, and a task command has taken the
    // invoke); false for any other name, and for a command whose serving part
    // has not bound it, leaving the invoke alone for the shell's not-found
    // error. A caller the allowed-callers table refuses is answered with
    // caller_refused_message. Nothing is allocated before a handler is chosen.
    bool dispatch_ipc_command(shell::App& app, shell::Invoke& invoke) const;

    // For shell::Builder::invoke_handler.
    [[nodiscard]] shell::InvokeHandler handler() const;

    [[nodiscard]] const CommandTable& table() const { return *m_table; }

private:
    std::shared_ptr<const CommandTable> m_table;
    async::Executor m_tasks;
    std::span<const AllowedCallers> m_callers;
};

}  // namespace vk::ipc
