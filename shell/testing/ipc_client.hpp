#pragma once
// An in-process page for tests: attaches to a window as its page connection
// would, invokes commands through the same message path, and records every
// event the window receives, in order. By default invoke() and wait_event()
// drive the application's main loop themselves (tests that run the loop on
// another thread pass Pump::none).

#include "shell/shell.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::shell::testing {

struct IpcReply {
    bool ok = false;
    // The reply's value as the exact JSON text the shell sent.
    std::string value;
    bool timed_out = false;
};

struct RecordedEvent {
    std::string event;
    std::string payload;  // exact JSON text
    [[nodiscard]] bool operator==(const RecordedEvent&) const = default;
};

enum class Pump { main_loop, none };

class IpcClient {
public:
    IpcClient(App& app, std::string label, Pump pump = Pump::main_loop);
    ~IpcClient();
    IpcClient(const IpcClient&) = delete;
    IpcClient& operator=(const IpcClient&) = delete;

    [[nodiscard]] const std::string& label() const { return m_label; }

    IpcReply invoke(std::string_view command, std::string_view args_json = "{}",
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Sends a message as it stands and answers the next message the shell sends
    // that is not an event (nullopt on time-out).
    std::optional<std::string> send_raw(std::string text,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

    [[nodiscard]] std::vector<RecordedEvent> events() const;
    [[nodiscard]] std::vector<RecordedEvent> events(std::string_view name) const;
    std::optional<RecordedEvent> wait_event(std::string_view name,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void clear_events();
    // Runs the main loop's ready jobs (nothing with Pump::none).
    void pump();
    // The shell closed this page's connection (window destroyed, page replaced).
    [[nodiscard]] bool closed() const;

    struct State;

private:
    template <class Pred>
    bool wait_until(Pred pred, std::chrono::milliseconds timeout);

    App& m_app;
    std::string m_label;
    Pump m_pump;
    std::shared_ptr<State> m_state;
    std::shared_ptr<class TestConnection> m_connection;
    std::uint64_t m_next_id = 1;
};

}  // namespace vk::shell::testing
