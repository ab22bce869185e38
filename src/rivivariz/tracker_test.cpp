/*
 * Checks the tracker's rules on hand-built snapshots: the status word mapping and the silent
 * baseline, one task's turn and occurrence numbering across every state, tasks that appear and
 * disappear, and reset. It also checks snapshot_states's entry limit and id cutting. described
 * renders each event as "event occurrence_id turn_id", so expectations read as plain strings.
 */
#include "rivivariz/tracker.hpp"

#include <gtest/gtest.h>

namespace vk::rivivariz {
namespace {

using State = RiviVarizTaskState;

std::vector<std::string> described(const std::vector<RiviVarizAgentEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.event + " " + e.occurrence_id + " " + e.turn_id);
    return out;
}

using Snapshot = std::map<std::string, State>;

TEST(RiviVarizTaskState, StatusWords) {
    struct Case {
        const char* word;
        State state;
    };
    // Surrounding blanks, case and a tab are tolerated. An unknown word, an empty string and an
    // inner space all map to other.
    for (const Case& c : {Case{"working", State::working}, Case{" Creating ", State::working}, Case{"PLANNING", State::working},
                          Case{"pending", State::pending}, Case{"completed", State::completed}, Case{"Failed", State::failed},
                          Case{"idle", State::idle}, Case{"deleted", State::idle}, Case{"archived\t", State::idle},
                          Case{"running", State::other}, Case{"", State::other}, Case{"work ing", State::other}}) {
        EXPECT_EQ(task_state_of(c.word), c.state) << "'" << c.word << "'";
    }
}

TEST(RiviVarizTaskTracker, TheBaselineIsSilentAndTheNextPollsAnnounceChanges) {
    RiviVarizTaskTracker tracker;
    EXPECT_TRUE(tracker.apply_snapshot({{"A", State::working}, {"B", State::completed}}).empty());
    EXPECT_TRUE(tracker.apply_snapshot({{"A", State::working}, {"B", State::completed}}).empty())
        << "A was running before the monitor followed it: not published, not refreshed";
    EXPECT_EQ(described(tracker.apply_snapshot({{"A", State::completed}, {"B", State::completed}})),
              (std::vector<std::string>{"completed rivivariz:A:1:1 A:1"}));
}

TEST(RiviVarizTaskTracker, ATaskThroughItsTurns) {
    // An empty baseline, so C enters as a new task at the first step.
    RiviVarizTaskTracker tracker;
    (void)tracker.apply_snapshot({});
    // Each step applies a one-task snapshot; an empty string means no event may come. Occurrence
    // rises on each real change, from 1 to 8, while the turn rises only when working follows
    // completed or idle (2, then 3).
    const std::vector<std::pair<State, std::string>> steps = {
        {State::working, "user_prompt_submit rivivariz:C:1:1 C:1"},
        {State::working, "pre_tool_use rivivariz:C:1:1 C:1"},
        {State::pending, "waiting_user rivivariz:C:1:2 C:1"},
        {State::working, "pre_tool_use rivivariz:C:1:3 C:1"},
        {State::other, ""},
        {State::completed, "completed rivivariz:C:1:4 C:1"},
        {State::completed, ""},
        {State::working, "user_prompt_submit rivivariz:C:2:5 C:2"},
        {State::failed, "failed rivivariz:C:2:6 C:2"},
        {State::idle, "idle rivivariz:C:2:7 C:2"},
        {State::working, "user_prompt_submit rivivariz:C:3:8 C:3"},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto events = described(tracker.apply_snapshot({{"C", steps[i].first}}));
        const std::vector<std::string> expected = steps[i].second.empty() ? std::vector<std::string>{}
                                                                           : std::vector<std::string>{steps[i].second};
        EXPECT_EQ(events, expected) << "step " << i;
    }
}

TEST(RiviVarizTaskTracker, NewTasksAndTasksThatGoAway) {
    RiviVarizTaskTracker tracker;
    (void)tracker.apply_snapshot({{"done", State::completed}});
    // Events follow the map's id order f, i, p, w. o is remembered but announces nothing.
    EXPECT_EQ(described(tracker.apply_snapshot({{"done", State::completed},
                                                {"p", State::pending},
                                                {"f", State::failed},
                                                {"i", State::idle},
                                                {"o", State::other},
                                                {"w", State::working}})),
              (std::vector<std::string>{"failed rivivariz:f:1:1 f:1", "idle rivivariz:i:1:1 i:1",
                                        "waiting_user rivivariz:p:1:1 p:1", "user_prompt_submit rivivariz:w:1:1 w:1"}));
    // Gone: idle for the working, pending and failed ones that were announced.
    EXPECT_EQ(described(tracker.apply_snapshot({})),
              (std::vector<std::string>{"idle rivivariz:f:1:1 f:1", "idle rivivariz:p:1:1 p:1",
                                        "idle rivivariz:w:1:1 w:1"}));
    EXPECT_TRUE(tracker.tasks.empty());
    // Every task is gone but the baseline stays taken, so later tasks are still announced.
    EXPECT_TRUE(tracker.baseline_taken);
}

TEST(RiviVarizTaskTracker, AResetEndsWhatIsLitAndTakesANewBaseline) {
    RiviVarizTaskTracker tracker;
    (void)tracker.apply_snapshot({{"old", State::working}});
    (void)tracker.apply_snapshot({{"old", State::working}, {"w", State::working}, {"c", State::completed}, {"p", State::pending}});
    // old was working at the baseline and never changed, so it is unpublished and gets no idle;
    // completed c gets none either.
    EXPECT_EQ(described(tracker.reset()),
              (std::vector<std::string>{"idle rivivariz:p:1:1 p:1", "idle rivivariz:w:1:1 w:1"}));
    EXPECT_FALSE(tracker.baseline_taken);
    EXPECT_TRUE(tracker.apply_snapshot({{"w", State::working}}).empty()) << "a new baseline";
}

TEST(RiviVarizSnapshot, TheFirstHundredEntriesWithIdsCut) {
    std::vector<SnapshotTask> tasks;
    // Index 0 is blank: skipped by snapshot_states, yet it uses one of the 100 entries.
    tasks.push_back({"  ", "working"});  // skipped, but counted
    for (int i = 1; i < 150; ++i) tasks.push_back({"t" + std::to_string(i), "working"});
    tasks[5] = {" t1 ", "COMPLETED"};  // the same id as entry 1, later: it wins
    const auto states = snapshot_states(tasks);
    // Indices 0 to 99 are read. Index 0 is blank, and index 5 now repeats t1, so t5 is absent: 98
    // ids. t100 sits at index 100, beyond the limit.
    EXPECT_EQ(states.size(), 98u);  // entries 1..99, one of them a repeat
    EXPECT_EQ(states.at("t1"), State::completed);
    EXPECT_FALSE(states.contains("t100"));

    // Appended, not chained: GCC 12 misjudges the bounds of chained string temporaries.
    std::string long_id(" ");
    long_id.append(90, 'x').append("任务名称很长很长 ");
    std::string expected_cut(90, 'x');
    expected_cut.append("任务名称很长");
    // Trimmed, the id has 90 x plus 8 characters, 98 in all; cutting to 96 keeps 6 of the 8.
    const std::string cut = task_id_of(long_id);
    EXPECT_EQ(cut, expected_cut);
    // The largest uint64 turn is printed whole in both the occurrence and the turn id.
    const auto e = RiviVarizAgentEvent::make(long_id, 18446744073709551615u, 3, "idle");
    EXPECT_EQ(e.source, "rivivariz:" + cut);
    EXPECT_EQ(e.occurrence_id, "rivivariz:" + cut + ":18446744073709551615:3");
    EXPECT_EQ(e.turn_id, cut + ":18446744073709551615");
}

}  // namespace
}  // namespace vk::rivivariz
