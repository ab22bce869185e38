/*
 * Exercises the simulated service manager. Two simulations that share a jobs file see each other's
 * loaded jobs and call log. Scripted failures end calls as configured, and a hanging call is
 * released by advancing a manual clock. The world key is read strictly, and each kind of bad value
 * gets its own error text. With run_jobs, a RunAtLoad job runs as a daemon in its own session, and
 * bootout has to kill it. The world-key test resets the process-wide simulation afterwards, so
 * later tests see none of its configuration.
 */
#include "platform/sim/launchd_sim.hpp"

#include "base/json/json.hpp"
#include "base/time/manual_clock.hpp"
#include "platform/sim/controls.hpp"
#include "platform/sim/test_support.hpp"
#include "platform/sim/world.hpp"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>

#include <fstream>
#include <future>
#include <thread>

namespace vk::platform::sim {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Builds a minimal property list with Label, ProgramArguments (one unescaped string element per
// program entry) and RunAtLoad; for example, program {"/bin/true"} with run_at_load gives one
// <string>/bin/true</string> line and <true/>.
std::string job_plist(const std::string& label, const std::vector<std::string>& program, bool run_at_load) {
    std::string args;
    for (const auto& a : program) args += "<string>" + a + "</string>\n";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n<key>Label</key>\n<string>" +
           label + "</string>\n<key>ProgramArguments</key>\n<array>\n" + args + "</array>\n<key>RunAtLoad</key>\n" +
           (run_at_load ? "<true/>" : "<false/>") + "\n</dict>\n</plist>\n";
}

// The status texts of the recorded calls, in order.
std::vector<std::string> statuses(LaunchdSim& sim) {
    // Each entry is the call's args, each followed by a space, then "-> " and the status; for
    // example, user_id's args {"-u"} give "-u -> exit status: 0". A missing or non-array "calls"
    // gives an empty list.
    std::vector<std::string> out;
    auto state = sim.state();
    if (const json::Value* calls = state.find("calls"); calls != nullptr && calls->is_array()) {
        for (const json::Value& c : *calls->if_array()) {
            std::string line;
            for (const json::Value& a : *c.find("args")->if_array()) line += *a.if_string() + " ";
            out.push_back(line + "-> " + *c.find("status")->if_string());
        }
    }
    return out;
}

// Answers the exit code, or -1 when the call did not run or ended without a code, as not started
// and timed out calls do.
int launchctl(LaunchdSim& sim, std::vector<std::string> args) {
    auto r = sim.launchctl(args, LaunchctlStreams::null, 5s);
    return r && r->code ? *r->code : -1;
}

TEST(LaunchdSim, LoadsUnloadsAndKickstartsJobsByLabelAndRecordsEveryCallInTheSharedFile) {
    TempDir dir;
    const auto plist = dir / "job.plist";
    testing::write_file(plist, job_plist("com.example.job", {"/bin/true"}, true));
    LaunchdSim a(time::system_clock());
    LaunchdSim b(time::system_clock());
    // Both simulations name the same jobs file, so the second stands in for another process; uid
    // "501" makes gui/501 this user's domain.
    for (LaunchdSim* sim : {&a, &b}) sim->configure({.jobs_file = dir / "jobs.json", .uid = "501"});

    auto id = a.user_id(2s);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->stdout_text, "501\n");
    // Nothing is loaded yet, so the label is unknown and kickstart answers 113.
    EXPECT_EQ(launchctl(a, {"kickstart", "gui/501/com.example.job"}), LAUNCHCTL_NOT_LOADED);
    EXPECT_EQ(launchctl(a, {"bootstrap", "gui/501", plist.string()}), 0);
    // The second simulation (another process, in a real run) sees the loaded job.
    EXPECT_EQ(launchctl(b, {"bootstrap", "gui/501", plist.string()}), LAUNCHCTL_IO_ERROR);
    EXPECT_EQ(launchctl(b, {"kickstart", "gui/501/com.example.job"}), 0);
    // The job loaded under gui/501 is not found under gui/502, so this gives 113.
    EXPECT_EQ(launchctl(b, {"kickstart", "gui/502/com.example.job"}), LAUNCHCTL_NOT_LOADED);
    EXPECT_EQ(launchctl(a, {"bootstrap", "gui/502", plist.string()}), LAUNCHCTL_IO_ERROR);
    EXPECT_EQ(launchctl(a, {"bootout", "gui/501", plist.string()}), 0);
    // The first bootout removed the job, so the second finds nothing loaded and answers 3.
    EXPECT_EQ(launchctl(a, {"bootout", "gui/501", plist.string()}), LAUNCHCTL_NO_SUCH_PROCESS);
    EXPECT_EQ(launchctl(a, {"bootstrap", "gui/501", (dir / "missing.plist").string()}), LAUNCHCTL_IO_ERROR);
    EXPECT_EQ(launchctl(a, {"list"}), LAUNCHCTL_USAGE);

    // The log is read through b although most calls went through a; it matches only because the
    // log lives in the shared file.
    const std::string p = plist.string();
    EXPECT_EQ(statuses(b), (std::vector<std::string>{
                               "-u -> exit status: 0",
                               "kickstart gui/501/com.example.job -> exit status: 113",
                               "bootstrap gui/501 " + p + " -> exit status: 0",
                               "bootstrap gui/501 " + p + " -> exit status: 5",
                               "kickstart gui/501/com.example.job -> exit status: 0",
                               "kickstart gui/502/com.example.job -> exit status: 113",
                               "bootstrap gui/502 " + p + " -> exit status: 5",
                               "bootout gui/501 " + p + " -> exit status: 0",
                               "bootout gui/501 " + p + " -> exit status: 3",
                               "bootstrap gui/501 " + (dir / "missing.plist").string() + " -> exit status: 5",
                               "list -> exit status: 64",
                           }));
}

TEST(LaunchdSim, ScriptedFailuresEndTheirCallsAsToldAndAreRecorded) {
    time::ManualClock clock;
    LaunchdSim sim(clock);
    // With a manual clock, the hanging kickstart returns only once the clock is advanced past its
    // 5 s limit.
    sim.configure({.fail = {{"id", "exit:1"}, {"bootout", "not_started"}, {"kickstart", "hang"}}});

    auto id = sim.user_id(2s);
    ASSERT_TRUE(id);
    EXPECT_EQ(platform::exit_status_text(*id), "exit status: 1");
    auto bootout = sim.launchctl(std::vector<std::string>{"bootout", "gui/1", "/x"}, LaunchctlStreams::inherit, 5s);
    ASSERT_FALSE(bootout);
    EXPECT_EQ(bootout.error().kind, ToolRunError::Kind::not_started);

    auto hanging = std::async(std::launch::async, [&] {
        return sim.launchctl(std::vector<std::string>{"kickstart", "gui/1/x"}, LaunchctlStreams::null, 5s);
    });
    // Waits until one call is waiting on the manual clock, so the advance below is what releases
    // the hanging kickstart.
    ASSERT_TRUE(clock.wait_for_pending(1));
    EXPECT_EQ(hanging.wait_for(50ms), std::future_status::timeout);
    clock.advance(5s);
    auto hung = hanging.get();
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().kind, ToolRunError::Kind::timed_out);
    EXPECT_EQ(hung.error().text, "timed out after 5s");
    EXPECT_EQ(statuses(sim), (std::vector<std::string>{"-u -> exit status: 1", "bootout gui/1 /x -> not started",
                                                       "kickstart gui/1/x -> timed out"}));
    // Without a uid of its own the simulation answers this process's.
    sim.configure({});
    EXPECT_EQ(sim.user_id(2s)->stdout_text, std::to_string(::getuid()) + "\n");
}

TEST(LaunchdSim, WorldKeyIsReadStrictly) {
    TempDir home;
    World world({.home = home.path()});
    const auto path = home / "w.json";
    testing::write_file(path, R"({"launchd": {"jobs": "/tmp/j.json", "uid": "501", "run_jobs": true,
                                  "fail": {"id": "hang", "bootstrap": "exit:5"}}})");
    // Applying the world file configures the process-wide launchd_sim(), which launchd() then
    // answers.
    ASSERT_TRUE(apply_world_file(world, control_table(), path));
    EXPECT_EQ(launchd_sim().uid(), "501");
    EXPECT_EQ(&platform::launchd(), &launchd_sim());

    const std::vector<std::pair<std::string, std::string>> bad = {
        {R"({"launchd": []})", "launchd: expected an object"},
        {R"({"launchd": {"jobs": "rel.json"}})", "launchd.jobs: expected an absolute path"},
        {R"({"launchd": {"uid": 501}})", "launchd.uid: expected a string"},
        {R"({"launchd": {"run_jobs": "yes"}})", "launchd.run_jobs: expected a boolean"},
        {R"({"launchd": {"fail": {"print": "hang"}}})", "unknown launchd call: print"},
        {R"({"launchd": {"fail": {"id": "exit:x"}}})", R"(launchd.fail.id: expected "hang", "not_started" or "exit:<n>")"},
        {R"({"launchd": {"fail": {"id": "crash"}}})", R"(launchd.fail.id: expected "hang", "not_started" or "exit:<n>")"},
        {R"({"launchd": {"domain": "gui"}})", "unknown launchd key: domain"},
    };
    // Each bad text must make the whole file fail, with an error that contains the expected
    // reason; unknown call names and unknown keys are rejected as well.
    for (const auto& [text, reason] : bad) {
        testing::write_file(path, text);
        auto r = apply_world_file(world, control_table(), path);
        ASSERT_FALSE(r) << text;
        EXPECT_NE(r.error().find(reason), std::string::npos) << r.error();
    }
    // launchd_sim() is shared by the whole process, so its configuration from this test is cleared
    // for the tests that follow.
    launchd_sim().reset();
}

// Reaps `pid` (this test is the daemons' subreaper) within the limit.
bool reaped(int pid, time::Duration limit = 20s) {
    // Polls waitpid without blocking every 5 ms until it returns the pid or the limit passes; the
    // steady clock keeps changes to the system time from moving the deadline.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

TEST(LaunchdSim, RunJobsStartsARunAtLoadJobAsADaemonOnceAndBootoutStopsIt) {
    // The simulation does not wait for the daemons it starts; as a child subreaper, this process
    // can reap them itself with waitpid.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    TempDir dir;
    const auto plist = dir / "job.plist";
    // The job ignores SIGTERM, so only the SIGKILL after the grace ends it.
    testing::write_file(plist, job_plist("com.example.daemon", {"/bin/sh", "-c", "trap '' TERM; exec sleep 60"}, true));
    LaunchdSim sim(time::system_clock());
    sim.configure({.uid = "501", .run_jobs = true});

    EXPECT_EQ(launchctl(sim, {"bootstrap", "gui/501", plist.string()}), 0);
    // Reads the pid recorded for the job in the table, or -1 when the job or its pid is absent; it
    // expects "jobs" to exist.
    auto pid_of = [&] {
        const json::Value state = sim.state();
        const json::Value* job = state.find("jobs")->find("com.example.daemon");
        const json::Value* pid = job != nullptr ? job->find("pid") : nullptr;
        return pid != nullptr ? static_cast<int>(*pid->if_number()->as_i64()) : -1;
    };
    const int pid = pid_of();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(process_is_running(pid));
    // The session id equals the pid, so the daemon leads its own session.
    EXPECT_EQ(::getsid(pid), pid);
    // A running job is not started again.
    EXPECT_EQ(launchctl(sim, {"kickstart", "gui/501/com.example.daemon"}), 0);
    EXPECT_EQ(pid_of(), pid);

    // Once the shell has set its trap and become sleep, only SIGKILL ends it.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Reads the process's command name. It reads "sleep" only after the shell has set its trap and
    // exec'd; a bootout before that could end the job with SIGTERM and never test the SIGKILL
    // path.
    auto comm = [&] {
        std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(in, name);
        return name;
    };
    while (comm() != "sleep" && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(comm(), "sleep");
    // Bootout sends SIGTERM, then SIGKILL after the 2 s grace on the system clock, so this call
    // takes about two seconds.
    EXPECT_EQ(launchctl(sim, {"bootout", "gui/501", plist.string()}), 0);
    // process_is_running is false for a zombie, so this holds before the test reaps the process.
    EXPECT_FALSE(process_is_running(pid));
    EXPECT_TRUE(reaped(pid));
    const json::Value state = sim.state();
    EXPECT_EQ(state.find("jobs")->find("com.example.daemon"), nullptr);
}

}  // namespace
}  // namespace vk::platform::sim
