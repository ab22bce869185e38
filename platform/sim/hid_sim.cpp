// Simulated HID devices, contexts and handles.
#include "platform/sim/hid_sim.hpp"

#include "base/time/manual_clock.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>

namespace vk::platform::sim {

namespace {
// Error text for any handle call made after its device was unplugged or the world was destroyed.
// open_path also answers it for a device that is found but no longer plugged.
constexpr std::string_view DISCONNECTED = "device disconnected";
}

// One inbox per open handle. The device keeps only a weak_ptr to it, so the inbox dies with its
// handle and send_input then prunes it. Each handle gets its own copy of every input report sent
// while it is open.
struct HandleInbox {
    std::deque<HidBytes> reports;
    bool disconnected = false;
};

// Shared by the SimHidDevice far side, every SimHandle on the device and the world's device list.
// The mutex guards every field below. `changed` is notified on input, on unplug and when a
// manual-clock read deadline passes, and that wakes read_timeout.
struct HidDeviceCore {
    HidDeviceInfo info;
    // The world holds its devices and each device holds the world, a cycle that ~HidSim breaks by
    // swapping the device list out.
    std::shared_ptr<HidSimCore> sim;
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool plugged = true;
    std::vector<std::weak_ptr<HandleInbox>> inboxes;
    // Both logs are built with 1 << 15, that is 32768.
    Newest<HidBytes> feature_log{std::size_t{1} << 15};
    Newest<HidBytes> output_log{std::size_t{1} << 15};
    std::function<void(const HidBytes&)> on_feature;
    std::function<void(const HidBytes&)> on_output;
    // When set, write returns this number instead of the report's length.
    std::optional<std::size_t> write_count;
    std::function<std::optional<HidBytes>(std::uint8_t)> on_get;
    time::Duration stall{0};
    std::size_t open_handles = 0;
    // A lifetime count that is never decremented. open_handles and held_exclusively are undone in
    // ~SimHandle.
    std::size_t exclusive_opens = 0;
    bool held_exclusively = false;
};

// Shared by HidSim, every SimContext and every device. The mutex guards devices and kinds. The
// clock is atomic so set_clock can swap it while handles load it.
struct HidSimCore {
    explicit HidSimCore(Faults& f) : faults(f) {}
    Faults& faults;
    std::mutex mutex;
    std::vector<std::shared_ptr<HidDeviceCore>> devices;
    // Keyed by (operation, path). An empty path stands for every path of that operation. The
    // stored kind may itself be nullopt.
    std::map<std::pair<std::string, std::string>, std::optional<HidIoKind>> kinds;
    std::atomic<time::Clock*> clock{&time::system_clock()};

    // The fault due for this call, as the error it answers.
    std::optional<HidError> fault(std::string_view operation, std::string_view path) {
        // Faults decides whether a fault is due; the kind is looked up only then. Example: with
        // ("hid.read","") → k1 and ("hid.read","/d/a") → nullopt, a read on /d/b gets k1, while
        // /d/a gets no kind because the exact key wins. With neither entry the kind stays nullopt.
        auto text = faults.check(operation, path);
        if (!text) return std::nullopt;
        std::lock_guard lock(mutex);
        std::optional<HidIoKind> kind;
        if (auto it = kinds.find({std::string(operation), std::string(path)}); it != kinds.end()) kind = it->second;
        else if (auto any = kinds.find({std::string(operation), std::string()}); any != kinds.end()) kind = any->second;
        return HidError{kind, std::move(*text)};
    }

    // Copies each device's info under the lock, in plug order, so a context keeps a snapshot that
    // later plugs and unplugs do not touch.
    std::vector<HidDeviceInfo> enumerate() {
        std::lock_guard lock(mutex);
        std::vector<HidDeviceInfo> out;
        for (const auto& device : devices) out.push_back(device->info);
        return out;
    }
};

namespace {

// The program's side of one open device. Its shared_ptr keeps the device alive after an unplug,
// and every call then fails on the inbox's disconnected flag.
class SimHandle final : public HidDevice {
public:
    SimHandle(std::shared_ptr<HidDeviceCore> device, std::shared_ptr<HandleInbox> inbox, bool exclusive)
        : m_device(std::move(device)), m_inbox(std::move(inbox)), m_exclusive(exclusive) {}

    // Undoes what open_path counted. Clearing held_exclusively lets other opens succeed again.
    ~SimHandle() override {
        std::lock_guard lock(m_device->mutex);
        --m_device->open_handles;
        if (m_exclusive) m_device->held_exclusively = false;
    }

    // Steps run in this order: stall, then fault rule, then disconnect check, then log. The
    // handler is copied under the lock but run after it is released, so it may call back into
    // SimHidDevice, which takes the same mutex. The call always answers the full report length.
    Result<std::size_t, HidError> send_feature_report(std::span<const std::uint8_t> report) override {
        wait_stall();
        if (auto error = m_device->sim->fault("hid.send", m_device->info.path)) return fail(std::move(*error));
        std::function<void(const HidBytes&)> handler;
        HidBytes bytes(report.begin(), report.end());
        {
            std::lock_guard lock(m_device->mutex);
            if (m_inbox->disconnected) return fail(HidError{std::nullopt, std::string(DISCONNECTED)});
            m_device->feature_log.push(bytes);
            handler = m_device->on_feature;
        }
        if (handler) handler(bytes);
        return report.size();
    }

    Result<std::size_t, HidError> write(std::span<const std::uint8_t> report) override {
        wait_stall();
        if (auto error = m_device->sim->fault("hid.write", m_device->info.path)) return fail(std::move(*error));
        std::function<void(const HidBytes&)> handler;
        std::optional<std::size_t> count;
        HidBytes bytes(report.begin(), report.end());
        {
            std::lock_guard lock(m_device->mutex);
            if (m_inbox->disconnected) return fail(HidError{std::nullopt, std::string(DISCONNECTED)});
            m_device->output_log.push(bytes);
            handler = m_device->on_output;
            // Read under the same lock as the log push. Example: with write_count 3, a 65-byte
            // write is still logged whole but answers 3; with it unset, it answers 65.
            count = m_device->write_count;
        }
        if (handler) handler(bytes);
        return count.value_or(report.size());
    }

    Result<std::size_t, HidError> get_feature_report(std::span<std::uint8_t> buffer) override {
        wait_stall();
        if (auto error = m_device->sim->fault("hid.get", m_device->info.path)) return fail(std::move(*error));
        // Checked after the fault rule, so a due fault wins over an empty buffer.
        if (buffer.empty()) return fail(HidError{std::nullopt, "get feature report: empty buffer"});
        std::function<std::optional<HidBytes>(std::uint8_t)> handler;
        {
            std::lock_guard lock(m_device->mutex);
            if (m_inbox->disconnected) return fail(HidError{std::nullopt, std::string(DISCONNECTED)});
            handler = m_device->on_get;
        }
        // buffer[0] is the report id handed to the handler. The answer is cut to the buffer: a
        // 10-byte answer in a 64-byte buffer copies and returns 10, and in a 4-byte buffer it
        // copies and returns 4.
        std::optional<HidBytes> answer = handler ? handler(buffer[0]) : std::nullopt;
        if (!answer) return fail(HidError{std::nullopt, "get feature report failed"});
        const std::size_t n = std::min(buffer.size(), answer->size());
        std::copy_n(answer->begin(), n, buffer.begin());
        return n;
    }

    Result<std::size_t, HidError> read_timeout(std::span<std::uint8_t> buffer,
                                               std::chrono::milliseconds timeout) override {
        wait_stall();
        if (auto error = m_device->sim->fault("hid.read", m_device->info.path)) return fail(std::move(*error));
        time::Clock& clock = *m_device->sim->clock.load();
        // The deadline is taken on the world's clock. A timeout of zero or less never waits: the
        // call answers a queued report, or 0.
        const time::Instant deadline = clock.now() + timeout;
        // Reads the inbox, so it may only run with the device mutex held.
        auto ready = [&] { return !m_inbox->reports.empty() || m_inbox->disconnected; };
        bool ready_now = false;
        {
            std::lock_guard lock(m_device->mutex);
            ready_now = ready();
        }

        // On the manual clock the deadline arrives through a wake-up callback;
        // the flag outlives this call in case the callback runs late. A read
        // that finds its report waiting sets no timer, so a test driving the
        // clock sees only reads that really wait.
        auto passed = std::make_shared<bool>(false);
        std::optional<time::ManualClock::WakeId> wake;
        time::ManualClock* manual = clock.as_manual();
        if (manual != nullptr && timeout.count() > 0 && !ready_now) {
            // Captures the device and the flag by value, so a callback that fires after this call
            // returned still touches live memory.
            wake = manual->call_at(deadline, [device = m_device, passed] {
                std::lock_guard lock(device->mutex);
                *passed = true;
                device->changed.notify_all();
            });
        }

        std::unique_lock lock(m_device->mutex);
        // Readiness is checked again under the unique_lock, since a report may have arrived after
        // the first look. With a manual timer the wait has no deadline of its own and ends only on
        // a report, a disconnect or the callback.
        if (timeout.count() > 0 && !ready()) {
            if (manual != nullptr && wake) {
                m_device->changed.wait(lock, [&] { return ready() || *passed; });
            } else {
                m_device->changed.wait_until(lock, deadline, ready);
            }
        }
        // The flag is read under the lock. A timer that has already fired is not cancelled.
        // Cancelling happens after unlocking, because the callback takes this same mutex.
        const bool timer_fired = *passed;
        // A disconnect is checked before the queue, so reports still queued when the device went
        // away are never delivered.
        if (m_inbox->disconnected) {
            lock.unlock();
            if (wake && !timer_fired) manual->cancel(*wake);
            return fail(HidError{std::nullopt, std::string(DISCONNECTED)});
        }
        std::size_t n = 0;
        // An empty queue, as after a timeout, returns 0. A report longer than the buffer is cut,
        // and its rest is dropped.
        if (!m_inbox->reports.empty()) {
            HidBytes report = std::move(m_inbox->reports.front());
            m_inbox->reports.pop_front();
            n = std::min(buffer.size(), report.size());
            std::copy_n(report.begin(), n, buffer.begin());
        }
        lock.unlock();
        if (wake && !timer_fired) manual->cancel(*wake);
        return n;
    }

private:
    // The delay is read under the lock and slept outside it, so the far side can send input or
    // change the stall meanwhile. It sleeps on the world's clock, so a manual clock must be
    // advanced past it.
    void wait_stall() {
        time::Duration delay;
        {
            std::lock_guard lock(m_device->mutex);
            delay = m_device->stall;
        }
        if (delay.count() > 0) m_device->sim->clock.load()->sleep_for(delay);
    }

    std::shared_ptr<HidDeviceCore> m_device;
    std::shared_ptr<HandleInbox> m_inbox;
    bool m_exclusive;
};

// Lists the devices as they were at creation or at the last refresh, but open_path searches the
// live device list.
class SimContext final : public HidContext {
public:
    explicit SimContext(std::shared_ptr<HidSimCore> sim) : m_sim(std::move(sim)), m_devices(m_sim->enumerate()) {}

    const std::vector<HidDeviceInfo>& devices() const override { return m_devices; }

    Result<void, HidError> refresh() override {
        if (auto error = m_sim->fault("hid.refresh", "")) return fail(std::move(*error));
        m_devices = m_sim->enumerate();
        return {};
    }

    void set_open_exclusive(HidExclusive exclusive) override { m_exclusive = exclusive; }

    Result<std::unique_ptr<HidDevice>, HidError> open_path(std::string_view path) override {
        if (auto error = m_sim->fault("hid.open", path)) return fail(std::move(*error));
        std::shared_ptr<HidDeviceCore> device;
        {
            std::lock_guard lock(m_sim->mutex);
            for (const auto& d : m_sim->devices) {
                // No break here: if paths repeat, the last plugged match is opened.
                if (d->info.path == path) device = d;
            }
        }
        if (device == nullptr) {
            return fail(HidError{HidIoKind::other, "Failed to open a device with path '" + std::string(path) +
                                                       "': No such file or directory"});
        }
        const bool exclusive = m_exclusive == HidExclusive::on;
        auto inbox = std::make_shared<HandleInbox>();
        {
            std::lock_guard lock(device->mutex);
            // Checked again under the device lock, because an unplug may land between releasing
            // the world lock and taking this one.
            if (!device->plugged) return fail(HidError{HidIoKind::other, std::string(DISCONNECTED)});
            // As on the product's system: an exclusive holder keeps everyone out,
            // and an exclusive open fails while anyone holds the device.
            if (device->held_exclusively || (exclusive && device->open_handles > 0)) {
                return fail(HidError{std::nullopt, "(0xE00002C5) exclusive access and device already open"});
            }
            ++device->open_handles;
            if (exclusive) {
                ++device->exclusive_opens;
                device->held_exclusively = true;
            }
            // Registered so that send_input reaches this handle from now on. Earlier reports are
            // not replayed.
            device->inboxes.push_back(inbox);
        }
        // open_handles was counted above, matching the decrement in ~SimHandle.
        return std::unique_ptr<HidDevice>(std::make_unique<SimHandle>(device, inbox, exclusive));
    }

private:
    std::shared_ptr<HidSimCore> m_sim;
    std::vector<HidDeviceInfo> m_devices;
    // hidapi's own default on the product's system.
    HidExclusive m_exclusive = HidExclusive::on;
};

}  // namespace

const HidDeviceInfo& SimHidDevice::info() const { return m_core->info; }

void SimHidDevice::send_input(HidBytes report) const {
    std::lock_guard lock(m_core->mutex);
    auto& inboxes = m_core->inboxes;
    // Inboxes of closed handles are dropped first. A report sent while no handle is open reaches
    // no one.
    std::erase_if(inboxes, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : inboxes) {
        if (auto inbox = weak.lock()) inbox->reports.push_back(report);
    }
    // Wakes reads blocked in read_timeout on any handle of this device.
    m_core->changed.notify_all();
}

std::vector<HidBytes> SimHidDevice::output_reports() const {
    std::lock_guard lock(m_core->mutex);
    return m_core->output_log.kept();
}

void SimHidDevice::on_output_report(std::function<void(const HidBytes&)> handler) const {
    std::lock_guard lock(m_core->mutex);
    m_core->on_output = std::move(handler);
}

void SimHidDevice::set_write_count(std::optional<std::size_t> count) const {
    std::lock_guard lock(m_core->mutex);
    m_core->write_count = count;
}

std::vector<HidBytes> SimHidDevice::feature_reports() const {
    std::lock_guard lock(m_core->mutex);
    return m_core->feature_log.kept();
}

std::pair<std::vector<HidBytes>, std::uint64_t> SimHidDevice::feature_reports_from(std::uint64_t since) const {
    std::lock_guard lock(m_core->mutex);
    // Both values are read under one lock, so passing the returned number back as `since` yields
    // only newer reports, without a gap.
    return {m_core->feature_log.from(since), m_core->feature_log.next()};
}

void SimHidDevice::on_feature_report(std::function<void(const HidBytes&)> handler) const {
    std::lock_guard lock(m_core->mutex);
    m_core->on_feature = std::move(handler);
}

void SimHidDevice::on_get_feature_report(std::function<std::optional<HidBytes>(std::uint8_t)> handler) const {
    std::lock_guard lock(m_core->mutex);
    m_core->on_get = std::move(handler);
}

void SimHidDevice::stall(time::Duration delay) const {
    std::lock_guard lock(m_core->mutex);
    // Takes effect at each later call's wait_stall. A call already sleeping keeps its old delay.
    m_core->stall = delay;
}

std::size_t SimHidDevice::open_handles() const {
    std::lock_guard lock(m_core->mutex);
    return m_core->open_handles;
}

std::size_t SimHidDevice::exclusive_opens() const {
    std::lock_guard lock(m_core->mutex);
    return m_core->exclusive_opens;
}

HidSim::HidSim(Faults& faults) : m_core(std::make_shared<HidSimCore>(faults)) {}

HidSim::~HidSim() {
    // Bridged devices first: their readers unplug through this world.
    {
        std::vector<std::unique_ptr<HidBridge, BridgeDeleter>> bridges;
        {
            std::lock_guard lock(m_bridges_mutex);
            // The bridges are swapped out under the lock, and the vector is destroyed at the end
            // of the block, after the lock is released.
            bridges.swap(m_bridges);
        }
    }
    // Devices point back at the world's core: let them go so that neither keeps
    // the other alive. Handles still open keep their device and fail on use.
    std::vector<std::shared_ptr<HidDeviceCore>> devices;
    {
        std::lock_guard lock(m_core->mutex);
        devices.swap(m_core->devices);
    }
    // Each device is marked unplugged and every live inbox disconnected, so handles that outlive
    // the world fail on use.
    for (auto& device : devices) {
        std::lock_guard device_lock(device->mutex);
        device->plugged = false;
        for (const auto& weak : device->inboxes) {
            if (auto inbox = weak.lock()) inbox->disconnected = true;
        }
    }
}

Result<std::unique_ptr<HidContext>, HidError> HidSim::create_context() {
    if (auto error = m_core->fault("hid.context", "")) return fail(std::move(*error));
    // A hid.refresh rule therefore fails context creation as well as refresh().
    if (auto error = m_core->fault("hid.refresh", "")) return fail(std::move(*error));
    return std::unique_ptr<HidContext>(std::make_unique<SimContext>(m_core));
}

SimHidDevice HidSim::plug(HidDeviceInfo info) {
    auto device = std::make_shared<HidDeviceCore>();
    device->info = std::move(info);
    // The back pointer is set before the device is published in the list, so no handle can see it
    // unset.
    device->sim = m_core;
    std::lock_guard lock(m_core->mutex);
    m_core->devices.push_back(device);
    return SimHidDevice(device);
}

std::optional<SimHidDevice> HidSim::find(std::string_view path) const {
    std::lock_guard lock(m_core->mutex);
    for (const auto& device : m_core->devices) {
        if (device->info.path == path) return SimHidDevice(device);
    }
    return std::nullopt;
}

// Removes every device with this path under the world lock. It then marks each one and wakes its
// waiting reads under that device's own lock only.
void HidSim::unplug(std::string_view path) {
    std::vector<std::shared_ptr<HidDeviceCore>> gone;
    {
        std::lock_guard lock(m_core->mutex);
        auto& devices = m_core->devices;
        for (auto it = devices.begin(); it != devices.end();) {
            if ((*it)->info.path == path) {
                gone.push_back(*it);
                it = devices.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& device : gone) {
        std::lock_guard lock(device->mutex);
        device->plugged = false;
        for (const auto& weak : device->inboxes) {
            if (auto inbox = weak.lock()) inbox->disconnected = true;
        }
        device->changed.notify_all();
    }
}

void HidSim::set_fault_kind(std::string operation, std::string path, std::optional<HidIoKind> kind) {
    std::lock_guard lock(m_core->mutex);
    // Pass an empty path to set the kind for every path of the operation. A stored entry, even one
    // holding nullopt, overrides that for its own path.
    m_core->kinds[{std::move(operation), std::move(path)}] = kind;
}

// Later calls load the new clock. A read or stall that already loaded the old one keeps using it
// until it returns.
void HidSim::set_clock(time::Clock& clock) { m_core->clock.store(&clock); }

}  // namespace vk::platform::sim
