#pragma once
// The desktop the delivery tests run against: a simulated world installed for
// the test, once-cells of its own, a clock whose sleeps move time at once (and
// are counted), and one external editor in front.

#include "base/log/log.hpp"
#include "base/time/clock.hpp"
#include "platform/key_events.hpp"
#include "platform/pasteboard.hpp"
#include "platform/platform.hpp"
#include "platform/sim/world.hpp"
#include "text_injection/macos/ax.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vk::text_injection::macos::testing {

using platform::sim::AppSpec;
using platform::sim::AxNodeId;
using platform::sim::Desktop;

// Sleeping moves time to the deadline at once; every sleep is recorded.
class SteppingClock final : public time::Clock {
public:
    [[nodiscard]] time::Instant now() const override { return m_now; }
    [[nodiscard]] time::WallInstant wall_now() const override { return time::WallInstant{}; }
    [[nodiscard]] int utc_offset_at(time::WallInstant) const override { return 0; }
    void sleep_until(time::Instant deadline) override {
        if (deadline > m_now) {
            m_sleeps.push_back(deadline - m_now);
            m_now = deadline;
        }
    }
    [[nodiscard]] const std::vector<time::Duration>& sleeps() const { return m_sleeps; }

private:
    time::Instant m_now = time::Instant{} + std::chrono::hours(1);
    std::vector<time::Duration> m_sleeps;
};

inline constexpr std::int32_t EDITOR_PID = 4242;
inline const AppSpec EDITOR{"Notes", "com.example.notes", EDITOR_PID};
inline const AppSpec OTHER{"Mail", "com.example.mail", 5151};

class DesktopTest : public ::testing::Test {
protected:
    DesktopTest() : world(platform::sim::World::Options{.home = "/tmp/vk-typing-test-home", .clock = &clock}) {}

    Desktop& desk() { return world.desktop(); }
    platform::sim::Faults& faults() { return world.faults(); }
    // The editor in front with its text area focused.
    AxNodeId open_editor(std::string role = "AXTextArea") { return desk().open_editor(EDITOR, std::move(role)); }
    AxElement el(AxNodeId node) { return desk().element(node); }
    std::size_t ax_reads() { return faults().count("ax.copy"); }

    SteppingClock clock;
    platform::sim::World world;
    platform::ScopedInstall install{world};
    // The cells of this test's desktop, fresh for each test.
    MacOnceCells cells;
    log::ScopedCapture logs{log::Level::debug};
};

// The user's clipboard the clipboard tests start from: three items, five
// types, binary data with NUL bytes and an empty type.
inline std::vector<platform::PasteboardItem> user_clipboard(std::size_t big_bytes = 4096) {
    std::string big(big_bytes, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
    return {
        {{{"public.utf8-plain-text", "héllo"}, {"public.rtf", std::string("{\\rtf1\0\x01\xff}", 10)}}},
        {{{"com.example.empty", ""}, {"public.png", std::move(big)}}},
        {{{"public.html", "<b>x</b>"}}},
    };
}

// The helpers are public so that tables of cases can arrange through them.
class ClipboardDeskTest : public DesktopTest {
public:
    using DesktopTest::desk;
    using DesktopTest::faults;
    platform::sim::PasteboardSim& pb() { return world.pasteboard_sim(); }
    std::size_t calls(std::string_view operation) { return faults().count(operation); }
    // Another application writes `text` when the next matching call begins
    // (once).
    void other_writer_before(std::string operation, std::string text = "newer") {
        auto done = std::make_shared<bool>(false);
        faults().before(std::move(operation), "", [this, done, text = std::move(text)] {
            if (!std::exchange(*done, true)) pb().write_as_other_app({platform::plain_text_item(text)});
        });
    }
    // Runs `change` once, right after the first Cmd+V key-down.
    void after_paste_key_down(std::function<void()> change) {
        auto done = std::make_shared<bool>(false);
        desk().add_post_observer([change = std::move(change), done](const platform::sim::PostedKey& key) {
            if (key.pasted && !std::exchange(*done, true)) change();
        });
    }
    [[nodiscard]] std::size_t cmd_v_posts() {
        std::size_t n = 0;
        for (const auto& key : desk().posted()) n += key.key_code == platform::KEY_CODE_V && key.down ? 1 : 0;
        return n;
    }
};

}  // namespace vk::text_injection::macos::testing
