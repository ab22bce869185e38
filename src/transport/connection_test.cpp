/*
 * Exercises the transport record's operations through a test application with one page, "main",
 * that receives transport-state-changed events. The tests cover the JSON each snapshot publishes,
 * repeated and stale-generation publications, poisoned snapshot and mutation locks, and each way a
 * lease goes stale. Connections are installed by writing the sender and liveness slots directly,
 * with the generation left alone. Every audio item carries an 8-byte tag, so the test can tell
 * which step put it into which queue. The last test races four sending threads against a thousand
 * connection replacements.
 */
#include "transport/connection.hpp"

#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "shell/shell.hpp"
#include "shell/testing/ipc_client.hpp"
#include "shell/testing/test_app.hpp"
#include "state/app_state.hpp"
#include "state/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

namespace vk::transport {
namespace {

using error::UserFacingErrorCode;
using protocol::WsOutMessage;
using shell::testing::IpcClient;
using shell::testing::TestApp;

// The installed connection as a connect task leaves it: a queue and an open flag.
struct Installed {
    async::UnboundedReceiver<WsOutMessage> receiver;
    ClosedFlag flag;
};

Installed install(TransportControl& control) {
    auto [tx, rx] = async::unbounded<WsOutMessage>();
    // The flag starts false, the open state a lease needs; the generation is not touched, so a
    // lease taken now carries whatever generation the record already holds.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    *control.sender.lock_ignoring_poison() = std::move(tx);
    *control.liveness.lock_ignoring_poison() = flag;
    return {std::move(rx), flag};
}

WsOutMessage audio_item(std::uint64_t session, std::uint64_t tag) {
    std::vector<std::uint8_t> bytes(8);
    // The tag is written little-endian; e.g. tag 0x100000002 gives 02 00 00 00 01 00 00 00, which
    // tag_of reads back as the same number.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(tag >> (8 * i));
    return WsOutMessage::audio(session, std::move(bytes));
}

std::uint64_t tag_of(const WsOutMessage& m) {
    std::uint64_t tag = 0;
    for (int i = 0; i < 8; ++i) tag |= std::uint64_t(m.audio_payload()->bytes[i]) << (8 * i);
    return tag;
}

// The audio step: the item leaves the caller's slot only when the queue takes it.
bool enqueue_from_slot(std::optional<WsOutMessage>& slot, OutgoingSender& sender) {
    // Moving out leaves the optional engaged, so the reset below is what marks the item as taken.
    auto sent = sender.send(std::move(*slot));
    if (sent) {
        slot.reset();
        return true;
    }
    // When the send is refused, the error hands the message back, so the caller's slot holds the
    // item again.
    slot = std::move(sent.error().value);
    return false;
}

class TransportControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_app = std::make_unique<TestApp>();
        m_state = state::testing::ready_state(config::AppConfig{}, "HW-1");
        ASSERT_TRUE(m_app->app().manage(m_state));
        m_page = std::make_unique<IpcClient>(m_app->app(), "main");
    }
    void TearDown() override {
        // The page client is released before the app it was built on.
        m_page.reset();
        m_app.reset();
    }

    shell::App& app() { return m_app->app(); }
    TransportControl& control() { return *m_state->transport; }
    std::vector<std::string> changes() {
        m_page->pump();
        std::vector<std::string> out;
        for (const auto& e : m_page->events(TRANSPORT_STATE_CHANGED_EVENT)) out.push_back(e.payload);
        return out;
    }

    std::unique_ptr<TestApp> m_app;
    std::shared_ptr<state::AppState> m_state;
    std::unique_ptr<IpcClient> m_page;
};

TEST_F(TransportControlTest, EachPublishedSnapshotHasItsExactJson) {
    const std::vector<std::pair<TransportSnapshot, std::string>> rows = {
        {TransportSnapshot::connecting(), R"({"status":"connecting","error_code":null,"last_error":null})"},
        {TransportSnapshot::connected(), R"({"status":"connected","error_code":null,"last_error":null})"},
        {TransportSnapshot::disconnected(), R"({"status":"disconnected","error_code":null,"last_error":null})"},
        {TransportSnapshot::failed(UserFacingErrorCode::auth_failed),
         R"({"status":"disconnected","error_code":"auth_failed","last_error":"登录操作未能完成。请检查输入后重试。"})"},
        {TransportSnapshot::failed(UserFacingErrorCode::service_unavailable),
         R"({"status":"disconnected","error_code":"service_unavailable","last_error":"语音服务暂未连接。请检查网络，等待连接恢复后重试。"})"},
        {TransportSnapshot::failed(UserFacingErrorCode::service_timeout),
         R"({"status":"disconnected","error_code":"service_timeout","last_error":"连接语音服务超时。请检查网络后重试。"})"},
    };
    std::vector<std::string> expected;
    for (const auto& [snapshot, text] : rows) {
        // Generation 0 is the record's starting value, so each publication passes. Each row
        // differs from the one before it, and the first differs from the initial disconnected
        // snapshot, so every row emits exactly one event.
        EXPECT_TRUE(publish_snapshot_for_generation(app(), control(), 0, snapshot));
        EXPECT_EQ(current_transport_snapshot(control()), snapshot);
        EXPECT_EQ(control().snapshot_watch.borrow(), snapshot);
        expected.push_back(text);
    }
    EXPECT_EQ(changes(), expected);
}

TEST_F(TransportControlTest, ASnapshotPublishedTwiceEmitsOnceButWakesTheWatchTwice) {
    auto watcher = control().snapshot_watch.subscribe();
    for (int i = 0; i < 2; ++i) {
        // The second round equals the stored snapshot, so it stores and emits nothing, yet it
        // still wakes the watcher.
        EXPECT_TRUE(publish_snapshot_for_generation(app(), control(), 0, TransportSnapshot::connecting()));
        EXPECT_TRUE(watcher.has_changed());
        EXPECT_EQ(watcher.borrow_and_update(), TransportSnapshot::connecting());
    }
    EXPECT_EQ(changes().size(), 1u);

    // A subscriber that comes later starts from the current snapshot.
    EXPECT_EQ(control().snapshot_watch.subscribe().borrow(), TransportSnapshot::connecting());
}

TEST_F(TransportControlTest, APublicationForAnOldGenerationChangesNothing) {
    // Generation 3 stands in for a newer connection, so a publication for 2 is refused before
    // anything is stored or sent.
    control().generation.store(3);
    auto watcher = control().snapshot_watch.subscribe();
    EXPECT_FALSE(publish_snapshot_for_generation(app(), control(), 2, TransportSnapshot::failed(UserFacingErrorCode::service_timeout)));
    EXPECT_FALSE(watcher.has_changed());
    EXPECT_EQ(current_transport_snapshot(control()), TransportSnapshot::disconnected());
    EXPECT_TRUE(changes().empty());
    EXPECT_TRUE(publish_snapshot_for_generation(app(), control(), 3, TransportSnapshot::connected()));
    EXPECT_EQ(changes().size(), 1u);
}

TEST_F(TransportControlTest, PoisonedLocks) {
    {
        // Snapshot lock: the publication is dropped with its log line; reads fail.
        log::ScopedCapture capture;
        state::testing::poison(control().snapshot);
        auto watcher = control().snapshot_watch.subscribe();
        // The mutation lock is intact, so the generation test passes and the call returns true.
        // publish_snapshot_locked then stops at the poisoned snapshot lock, before the watch and
        // the event.
        EXPECT_TRUE(publish_snapshot_for_generation(app(), control(), 0, TransportSnapshot::connected()));
        EXPECT_TRUE(capture.sink().contains("transport snapshot lock poisoned"));
        EXPECT_FALSE(watcher.has_changed());
        EXPECT_TRUE(changes().empty());
        EXPECT_EQ(current_transport_snapshot(control()), std::nullopt);
        auto read = get_transport_snapshot(control());
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().display_text(), "network: mutex poisoned: poisoned lock: another task failed inside");
        // Cleared so that this poisoning does not carry into the next block.
        control().snapshot.clear_poison();
    }
    {
        // Mutation lock: nothing changes; the lease operations stay silent.
        auto connection = install(control());
        // Taken before the poisoning, so the currency test and the step below each have a valid
        // lease to refuse.
        auto lease = get_transport_connection_lease(control());
        ASSERT_TRUE(lease);
        log::ScopedCapture capture;
        state::testing::poison(control().mutation_lock);
        EXPECT_FALSE(publish_snapshot_for_generation(app(), control(), 0, TransportSnapshot::connected()));
        // The one line comes from publish_snapshot_for_generation. The lease operations below
        // return none or false without logging, which the cleared sink then confirms.
        EXPECT_EQ(capture.sink().lines().size(), 1u);
        EXPECT_TRUE(capture.sink().contains("transport mutation lock poisoned"));
        capture.sink().clear();
        EXPECT_EQ(get_transport_connection_lease(control()), std::nullopt);
        EXPECT_FALSE(transport_connection_lease_is_current(control(), *lease));
        bool ran = false;
        EXPECT_EQ(with_current_transport_connection(control(), *lease, [&](OutgoingSender&) { return ran = true; }),
                  std::nullopt);
        EXPECT_FALSE(ran);
        EXPECT_TRUE(capture.sink().lines().empty());
    }
}

TEST_F(TransportControlTest, AStaleLeaseRunsNoStepAndTheItemStaysWithTheCaller) {
    struct Case {
        const char* name;
        std::function<void(TransportControl&, Installed&)> change;
    };
    // Five ways the installed connection can stop matching a lease taken just before, each caught
    // by a different check in lease_matches.
    const std::vector<Case> cases = {
        {"taken before a generation change", [](TransportControl& c, Installed&) { c.generation.fetch_add(1); }},
        {"connection cleared, same generation",
         [](TransportControl& c, Installed&) {
             // Both slots are cleared while the generation stays the same, so only the
             // empty-sender check refuses this lease.
             c.sender.lock_ignoring_poison()->reset();
             c.liveness.lock_ignoring_poison()->reset();
         }},
        {"closed flag set", [](TransportControl&, Installed& i) { i.flag->store(true); }},
        {"another queue installed",
         [](TransportControl& c, Installed&) { *c.sender.lock_ignoring_poison() = async::unbounded<WsOutMessage>().first; }},
        {"another flag installed",
         [](TransportControl& c, Installed&) {
             *c.liveness.lock_ignoring_poison() = std::make_shared<std::atomic<bool>>(false);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reinstalling each round replaces whatever the previous case left. The generation keeps
        // its value, so the lease carries the current one, even after the first case's bump.
        auto connection = install(control());
        auto lease = get_transport_connection_lease(control());
        ASSERT_TRUE(lease);
        EXPECT_EQ(lease->generation, control().generation.load());
        ASSERT_TRUE(transport_connection_lease_is_current(control(), *lease));

        c.change(control(), connection);
        EXPECT_FALSE(transport_connection_lease_is_current(control(), *lease));
        // Tag 1 lets the test confirm that the item still in the slot is this same one.
        std::optional<WsOutMessage> slot = audio_item(7, 1);
        bool ran = false;
        auto result = with_current_transport_connection(control(), *lease, [&](OutgoingSender& sender) {
            ran = true;
            return enqueue_from_slot(slot, sender);
        });
        EXPECT_EQ(result, std::nullopt);
        EXPECT_FALSE(ran);
        ASSERT_TRUE(slot);
        EXPECT_EQ(tag_of(*slot), 1u);
        // Nothing reached the queue of the connection the lease was taken on.
        EXPECT_FALSE(connection.receiver.try_recv());
    }

    // A current lease runs its step under the locks and the queue takes the item.
    auto connection = install(control());
    auto lease = get_transport_connection_lease(control());
    ASSERT_TRUE(lease);
    std::optional<WsOutMessage> slot = audio_item(7, 2);
    EXPECT_EQ(with_current_transport_connection(control(), *lease,
                                                [&](OutgoingSender& s) { return enqueue_from_slot(slot, s); }),
              true);
    // The queue took the item, so enqueue_from_slot emptied the slot.
    EXPECT_FALSE(slot);
    auto got = connection.receiver.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(tag_of(*got), 2u);
}

TEST_F(TransportControlTest, NoLeaseWhileASlotIsEmpty) {
    EXPECT_EQ(get_transport_connection_lease(control()), std::nullopt);
    auto connection = install(control());
    // The sender is present but the liveness slot is empty.
    control().liveness.lock_ignoring_poison()->reset();
    EXPECT_EQ(get_transport_connection_lease(control()), std::nullopt);
    *control().liveness.lock_ignoring_poison() = connection.flag;
    // The flag is restored and the sender removed; get_transport_sender then finds nothing either.
    control().sender.lock_ignoring_poison()->reset();
    EXPECT_EQ(get_transport_connection_lease(control()), std::nullopt);
    EXPECT_EQ(get_transport_sender(control()), std::nullopt);

    // The lease does not look at the flag; its test does.
    install(control()).flag->store(true);
    auto lease = get_transport_connection_lease(control());
    ASSERT_TRUE(lease);
    EXPECT_FALSE(transport_connection_lease_is_current(control(), *lease));

}

TEST_F(TransportControlTest, EveryItemALeaseAcceptsLandsOnTheConnectionInstalledThen) {
    constexpr int SENDERS = 4;
    constexpr int REPLACEMENTS = 1000;
    // Keeping every replaced connection's receiver alive means a stale sender's queue still
    // exists, so an item wrongly sent through it would show up in the check below.
    std::map<std::uint64_t, async::UnboundedReceiver<WsOutMessage>> queues;  // by generation
    {
        auto [tx, rx] = async::unbounded<WsOutMessage>();
        *control().sender.lock_ignoring_poison() = std::move(tx);
        *control().liveness.lock_ignoring_poison() = std::make_shared<std::atomic<bool>>(false);
        queues.emplace(0, std::move(rx));
    }
    std::atomic<bool> done{false};
    // Per sender: each accepted item's tag and the generation of the lease that took it.
    std::vector<std::map<std::uint64_t, std::uint64_t>> accepted(SENDERS);
    std::atomic<std::size_t> taken{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < SENDERS; ++t) {
        senders.emplace_back([&, t] {
            std::uint64_t next = 0;
            std::optional<TransportConnectionLease> lease;
            while (!done.load()) {
                if (!lease) lease = get_transport_connection_lease(control());
                if (!lease) continue;
                // The thread index goes in the high 32 bits and that thread's count of accepted
                // items in the low; e.g. thread 2's fourth accepted item is 0x200000003. The count
                // only advances on acceptance, so a refused tag is reused and accepted tags stay
                // unique.
                const std::uint64_t tag = (std::uint64_t(t) << 32) | next;
                std::optional<WsOutMessage> slot = audio_item(7, tag);
                auto sent = with_current_transport_connection(
                    control(), *lease, [&](OutgoingSender& s) { return enqueue_from_slot(slot, s); });
                if (sent && *sent) {
                    // Only this thread writes its own map; the main thread reads them only after
                    // the joins.
                    accepted[t].emplace(tag, lease->generation);
                    ++taken;
                    ++next;
                } else {
                    lease.reset();  // stale: take the new connection's lease
                }
            }
        });
    }
    for (int i = 0; i < REPLACEMENTS; ++i) {
        auto [tx, rx] = async::unbounded<WsOutMessage>();
        // mutation_lock is held across the whole replacement, so run_if_current sees either the
        // old connection with its generation or the new one, never a mix.
        auto mutation = control().mutation_lock.lock();
        ASSERT_TRUE(mutation);
        // fetch_add returns the old value, so adding one gives the new generation; e.g. 0 becomes
        // 1 in the first round, the key its receiver is stored under.
        const std::uint64_t generation = control().generation.fetch_add(1) + 1;
        (*control().liveness.lock_ignoring_poison())->get()->store(true);
        *control().sender.lock_ignoring_poison() = std::move(tx);
        *control().liveness.lock_ignoring_poison() = std::make_shared<std::atomic<bool>>(false);
        queues.emplace(generation, std::move(rx));
    }
    // On a loaded machine the replacements can end before a sender has run.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (taken.load() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    done = true;
    for (auto& s : senders) s.join();

    std::size_t total_accepted = 0;
    for (const auto& a : accepted) total_accepted += a.size();
    std::size_t found = 0;
    for (auto& [generation, rx] : queues) {
        while (auto item = rx.try_recv()) {
            const std::uint64_t tag = tag_of(*item);
            // The high half of the tag selects the thread whose map must hold it.
            const auto& mine = accepted[tag >> 32];
            auto it = mine.find(tag);
            ASSERT_NE(it, mine.end()) << "an item no step accepted";
            // An item in the queue of a generation other than its lease's would mean a step ran on
            // a connection that had already been replaced.
            EXPECT_EQ(it->second, generation) << "item " << tag << " in the queue of another generation";
            ++found;
        }
    }
    EXPECT_EQ(found, total_accepted);
    // Rules out a run in which no sender ever got an item through, which would pass the checks
    // above without testing anything.
    EXPECT_GT(total_accepted, 0u);
}

}  // namespace
}  // namespace vk::transport
