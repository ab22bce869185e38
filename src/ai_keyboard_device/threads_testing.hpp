#pragma once
// For tests on the simulated Bluetooth world: whether the threads a test has
// started have all come to rest. The Bluetooth library's worker thread hands
// events on by itself, so a drained runtime and settled simulated queues do
// not show that an answer is no longer on its way; a thread that is handed
// work is runnable before the hand-over returns, so a test that finds every
// new thread asleep, twice with its own queues drained in between, knows
// that nothing is left in flight, however slow the machine.

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace vk::ai_keyboard_device::testing {

class ThreadsAtRest {
public:
    // Threads that already run are left out: the workers of earlier tests
    // wake up by themselves but can no longer reach this one.
    ThreadsAtRest() : m_before(threads()) {}

    // True when no thread started since construction, the caller's aside,
    // is running, ready to run or in an uninterruptible wait.
    [[nodiscard]] bool at_rest() const {
        const pid_t self = ::gettid();
        for (const Seen& t : threads()) {
            if (t.tid == self || m_before.contains(t)) continue;
            if (t.state == 'R' || t.state == 'D') return false;
        }
        return true;
    }

    // Runs `drain` (the test's own queues: its runtime, the simulated world;
    // true when it found work) until it finds none and every new thread is
    // asleep, twice in a row. Throws when that has not happened in 30 s.
    void settle(const std::function<bool()>& drain) const {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (int rest = 0; rest < 2;) {
            const bool worked = drain();
            if (!worked && at_rest()) {
                ++rest;
                continue;
            }
            rest = 0;
            if (std::chrono::steady_clock::now() > limit) throw std::runtime_error("the test's threads never came to rest");
            // Another thread has work: give it the processor.
            if (!worked) std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }

private:
    struct Seen {
        pid_t tid = 0;
        unsigned long long start = 0;  // a reused id comes with a later start
        char state = '?';
        bool operator<(const Seen& o) const { return std::pair(tid, start) < std::pair(o.tid, o.start); }
    };

    static std::set<Seen> threads() {
        std::set<Seen> out;
        DIR* dir = ::opendir("/proc/self/task");
        if (!dir) return out;
        while (const dirent* e = ::readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/stat");
            const std::string line{std::istreambuf_iterator<char>(in), {}};
            // "tid (name) state ..."; the name may hold spaces and parentheses.
            const auto close = line.rfind(')');
            if (close == std::string::npos) continue;  // ended meanwhile
            std::istringstream fields(line.substr(close + 1));
            Seen t;
            t.tid = static_cast<pid_t>(std::atoi(e->d_name));
            fields >> t.state;
            // The start time is the 22nd field; the state is the 3rd.
            std::string skip;
            for (int i = 4; i < 22; ++i) fields >> skip;
            fields >> t.start;
            out.insert(t);
        }
        ::closedir(dir);
        return out;
    }

    std::set<Seen> m_before;
};

}  // namespace vk::ai_keyboard_device::testing
