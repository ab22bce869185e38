/*
 * Simulates the platform Bluetooth central for tests: a Core shared by everything holds the
 * peripherals by canonical UUID, weak references to managers, scripted behaviours per peripheral
 * and operation, held callbacks, the event log with its observers, and the clock with its delay
 * timer. SimManager and SimPeripheral implement the platform interfaces over a GATT tree that
 * shares one mutex per peripheral. A central or GATT call records an event, may consult the
 * process-wide read/write handler registry, then goes through Core::answer, which picks a fault or
 * the behaviour and delivers now, holds, or schedules later. Delivery posts the delegate callback
 * onto the home manager's queue, looking the delegate up only when it runs. The scripting side
 * adds peripherals, advertises, notifies, drops, releases held answers, blocks queues and waits
 * for them to settle.
 */
#include "platform/sim/bluetooth_sim.hpp"

#include "platform/sim/ble_gatt_handlers.hpp"

#include "platform/sim/serial_queue.hpp"

#include "base/crypto/crypto.hpp"
#include "base/thread/thread.hpp"
#include "base/time/manual_clock.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace vk::platform::sim {

using namespace bt;

namespace {

// The error text that drop() hands to did_disconnect.
constexpr std::string_view DROP_ERROR = "The peripheral dropped the connection.";

class SimManager;
class SimPeripheral;
class SimService;
class SimCharacteristic;
class SimDescriptor;

// Canonical form of a UUID when it parses, else the text unchanged. All the keyed maps here
// (peripherals, behaviours, the handler registry) use it, so "ABCD…" and "abcd…" find the same
// entry, and an unparseable string still works as its own exact key.
std::string key_of(std::string_view uuid) {
    auto canonical = uuid_string(uuid);
    return canonical ? *canonical : std::string(uuid);
}

// Process-wide, keyed by (peripheral key, characteristic key). It belongs to no BluetoothSim, so
// entries outlive any one simulation until set_ble_gatt_handlers removes them.
struct GattHandlerRegistry {
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, BleGattHandlers> handlers;
};
GattHandlerRegistry& gatt_handler_registry() {
    // Allocated once and never deleted, so a lookup made while the process exits still finds a
    // live object.
    static auto* registry = new GattHandlerRegistry();
    return *registry;
}
// Returns a copy, so the handlers run after the registry lock is released. A missing key gives
// empty handlers, whose on_read and on_write test false.
BleGattHandlers gatt_handlers_for(const std::string& peripheral, const std::string& characteristic) {
    auto& r = gatt_handler_registry();
    std::lock_guard lock(r.mutex);
    auto it = r.handlers.find({peripheral, characteristic});
    return it == r.handlers.end() ? BleGattHandlers{} : it->second;
}

// True when any filter entry names the same UUID by same_uuid; an empty filter matches nothing.
bool matches_any(const std::string& uuid, const std::vector<std::string>& filter) {
    return std::any_of(filter.begin(), filter.end(), [&](const std::string& f) { return same_uuid(uuid, f); });
}

// Adds the objects of `all` that `filter` names (all when absent) to
// `discovered`, once each, in tree order: discovery accumulates.
template <class T, class Base>
void add_discovered(const std::vector<std::shared_ptr<T>>& all, const std::optional<std::vector<std::string>>& filter,
                    std::vector<std::shared_ptr<Base>>& discovered) {
    // The check is by object identity, so repeated discovery never adds duplicates. Order is call
    // order first, then tree order. Example: tree A,B,C; discover [B], then [A], then no filter
    // gives B,A,C.
    for (const auto& object : all) {
        if (filter && !matches_any(object->uuid(), *filter)) continue;
        const bool known = std::any_of(discovered.begin(), discovered.end(),
                                       [&](const auto& k) { return k.get() == object.get(); });
        if (!known) discovered.push_back(object);
    }
}

// Runs `fn` on `queue` after what is queued already.
void post(DispatchQueue& queue, std::function<void()> fn) {
    // async_f takes a void* context and a plain function, so the std::function goes on the heap.
    // The trampoline adopts it in a unique_ptr, which frees it after it runs.
    auto* item = new std::function<void()>(std::move(fn));
    queue.async_f(item, [](void* context) {
        std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(context));
        (*owned)();
    });
}

// Runs the delayed answers of a real clock on one thread, earliest first (in
// order of scheduling for equal times). The thread starts with the first
// delay; stop() joins it and drops what still waits, as the answers of a
// simulation that is gone.
class DelayTimer {
public:
    // Holds a raw `this` in the thread's lambda, so copying is deleted and the destructor joins
    // through stop().
    DelayTimer() = default;
    ~DelayTimer() { stop(); }
    DelayTimer(const DelayTimer&) = delete;
    DelayTimer& operator=(const DelayTimer&) = delete;

    // The worker thread starts lazily, on the first schedule, under the lock. m_clock is
    // overwritten on each call, so loop() compares with the clock given most recently. After
    // stop(), new work is silently dropped.
    void schedule(time::Clock& clock, time::Instant due, std::function<void()> run) {
        std::lock_guard lock(m_mutex);
        if (m_stopped) return;
        if (!m_thread.joinable()) {
            auto thread = thread::Thread::spawn("bluetooth-sim-timer", {}, [this] { loop(); });
            if (!thread) return;  // no thread, no delayed answer: as a peripheral that never answers
            m_thread = std::move(*thread);
        }
        m_clock = &clock;
        // A multimap keeps entries with equal due times in insertion order, which gives the
        // first-scheduled-first rule.
        m_due.emplace(due, std::move(run));
        m_changed.notify_one();
    }

    // Pending work is swapped out under the lock and destroyed only when `dropped` leaves scope,
    // after the join. The captured state of those callbacks is therefore released without m_mutex
    // held.
    void stop() {
        std::multimap<time::Instant, std::function<void()>> dropped;
        {
            std::lock_guard lock(m_mutex);
            m_stopped = true;
            dropped.swap(m_due);
        }
        m_changed.notify_one();
        m_thread.join();
    }

private:
    void loop() {
        std::unique_lock lock(m_mutex);
        // Each wake rechecks m_stopped first, so stop() ends the loop even when work is still due.
        while (!m_stopped) {
            if (m_due.empty()) {
                // A bare wait: spurious wakeups just go round the loop again.
                m_changed.wait(lock);
                continue;
            }
            auto first = m_due.begin();
            // A real clock's instants are the steady clock's.
            if (m_clock->now() < first->first) {
                // Wakes at the due instant, or earlier when schedule adds sooner work or stop()
                // notifies.
                m_changed.wait_until(lock, first->first);
                continue;
            }
            auto run = std::move(first->second);
            m_due.erase(first);
            // Runs the callback unlocked, so it can call schedule() again without deadlocking on
            // m_mutex.
            lock.unlock();
            run();
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::multimap<time::Instant, std::function<void()>> m_due;
    // Null until the first schedule. loop() reads it only when m_due is non-empty, and that
    // implies schedule has set it.
    time::Clock* m_clock = nullptr;
    bool m_stopped = false;
    thread::Thread m_thread;
};

}  // namespace

// State shared by the simulation and by every simulated manager and peripheral. Managers hold it
// strongly. Peripherals hold it weakly, so a peripheral that outlives the simulation answers
// nothing.
struct BluetoothSim::Core : std::enable_shared_from_this<BluetoothSim::Core> {
    // One callback held back by hold mode. uuid and op are its key for release().
    struct Held {
        std::string uuid;
        BleOperation op;
        std::function<void()> deliver;
    };

    // start is the zero point of every event's t_ms.
    explicit Core(std::shared_ptr<Faults> f, time::Clock& c) : faults(std::move(f)), clock(&c), start(c.now()) {}

    std::shared_ptr<Faults> faults;
    mutable std::mutex mutex;
    time::Clock* clock;
    time::Instant start;
    Authorization authorization = Authorization::allowed_always;
    ManagerState state = ManagerState::powered_on;
    // Keyed by key_of(identifier). add_peripheral with an existing key replaces the entry.
    std::map<std::string, std::shared_ptr<SimPeripheral>> peripherals;
    // Weak, so a manager its user drops disappears. Expired entries are pruned in live_managers.
    std::vector<std::weak_ptr<SimManager>> managers;
    // Scripted behaviour per (key_of(uuid), operation). With no entry, answer() uses a
    // default-constructed BleBehaviour.
    std::map<std::pair<std::string, BleOperation>, BleBehaviour> behaviours;
    std::vector<Held> held;
    std::vector<BleEvent> events;
    std::function<void(const BleEvent&)> event_sink;
    std::map<std::size_t, std::function<void(const BleEvent&)>> observers;
    std::size_t next_observer = 1;
    DelayTimer timer;  // stopped by the simulation's owner

    // Returns strong references, so callers can use the managers after the core lock is released.
    std::vector<std::shared_ptr<SimManager>> live_managers() {
        std::lock_guard lock(mutex);
        std::vector<std::shared_ptr<SimManager>> out;
        std::erase_if(managers, [](const auto& w) { return w.expired(); });
        for (auto& w : managers) {
            if (auto m = w.lock()) out.push_back(std::move(m));
        }
        return out;
    }

    std::shared_ptr<SimPeripheral> find(std::string_view uuid) const {
        std::lock_guard lock(mutex);
        auto it = peripherals.find(key_of(uuid));
        return it == peripherals.end() ? nullptr : it->second;
    }

    // t_ms is milliseconds since start; e.g. start at 10.000 s and now 10.250 s gives 250. The
    // sink and the observers run while the core mutex is held. They must not call anything that
    // takes it, such as events() or add_event_observer, because std::mutex is not recursive.
    void record(BleEvent event) {
        std::lock_guard lock(mutex);
        event.t_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - start).count();
        if (event_sink) event_sink(event);
        for (const auto& [id, observer] : observers) observer(event);
        events.push_back(std::move(event));
    }

    // Runs the scripted behaviour of (uuid, op): `deliver(error)` posts the
    // callback. A fault rule's text wins over the behaviour.
    void answer(const std::string& uuid, BleOperation op, std::string_view operation,
                std::function<void(const ErrorText&)> deliver) {
        // Consulted before the behaviour and outside the lock.
        std::optional<std::string> fault = faults->check(operation, uuid);
        BleBehaviour behaviour;
        {
            std::lock_guard lock(mutex);
            if (auto it = behaviours.find({uuid, op}); it != behaviours.end()) behaviour = it->second;
        }
        // Stays empty, meaning success, unless a fault fired or the mode is fail.
        ErrorText error;
        if (fault) {
            error = *fault;
        } else if (behaviour.mode == BleBehaviour::Mode::fail) {
            error = behaviour.error;
        }
        // The repeat count is clamped to at least 1. Repeat 0 still delivers once; repeat 3
        // delivers the same error three times.
        auto run = [deliver = std::move(deliver), error, repeat = std::max(behaviour.repeat, 1)] {
            for (int i = 0; i < repeat; ++i) deliver(error);
        };
        // A fault is delivered at once whatever the mode, so it bypasses hold and delay.
        if (fault) {
            run();
            return;
        }
        switch (behaviour.mode) {
            case BleBehaviour::Mode::answer:
            case BleBehaviour::Mode::fail:
                run();
                return;
            case BleBehaviour::Mode::hold: {
                std::lock_guard lock(mutex);
                // run already carries the repeat count and the error, so release() delivers
                // exactly what answer would have.
                held.push_back(Held{uuid, op, std::move(run)});
                return;
            }
            case BleBehaviour::Mode::delay:
                later(behaviour.delay, std::move(run));
                return;
        }
    }

    // The clock pointer is read under the lock because set_clock can replace it. A manual clock
    // gets the callback through its own call_at. Any other clock goes to the DelayTimer thread.
    void later(time::Duration delay, std::function<void()> run) {
        time::Clock* c;
        {
            std::lock_guard lock(mutex);
            c = clock;
        }
        if (auto* manual = c->as_manual()) {
            manual->call_at(manual->now() + delay, std::move(run));
            return;
        }
        timer.schedule(*c, c->now() + delay, std::move(run));
    }
};

namespace {

using Core = BluetoothSim::Core;

// Simulated central manager. Every delegate callback is posted on its own queue, and it receives
// the callbacks of each peripheral that connect() made it home to.
class SimManager final : public CentralManager, public std::enable_shared_from_this<SimManager> {
public:
    SimManager(std::shared_ptr<Core> core, std::weak_ptr<CentralManagerDelegate> delegate,
               std::shared_ptr<DispatchQueue> queue, ManagerState state)
        : m_core(std::move(core)), m_delegate(std::move(delegate)), m_queue(std::move(queue)), m_state(state) {}

    ManagerState state() const override {
        std::lock_guard lock(m_mutex);
        return m_state;
    }
    std::vector<std::shared_ptr<Peripheral>> retrieve_connected_peripherals(const std::vector<std::string>& services) override;
    void scan_for_peripherals(std::optional<std::vector<std::string>> services, ScanOptions options) override;
    void stop_scan() override;
    void connect(const std::shared_ptr<Peripheral>& peripheral) override;
    void cancel_connection(const std::shared_ptr<Peripheral>& peripheral) override;

    // Central callbacks on the queue; the delegate is looked up when it runs.
    void on_queue(std::function<void(SimManager&, CentralManagerDelegate&)> callback) {
        // self keeps the manager alive until the callback runs. A delegate that is gone by then
        // means the callback is skipped.
        post(*m_queue, [self = shared_from_this(), callback = std::move(callback)] {
            if (auto delegate = self->m_delegate.lock()) callback(*self, *delegate);
        });
    }
    void post_plain(std::function<void()> fn) { post(*m_queue, std::move(fn)); }
    DispatchQueue& queue() { return *m_queue; }

    // The new state is stored before the callback is posted, so the delegate reads the new value
    // through state().
    void set_state(ManagerState state) {
        {
            std::lock_guard lock(m_mutex);
            m_state = state;
        }
        on_queue([](SimManager& m, CentralManagerDelegate& d) { d.did_update_state(m); });
    }

    // An advertisement of `peripheral`; sent when this manager scans for it.
    void offer(const std::shared_ptr<SimPeripheral>& peripheral, const AdvertisementData& advertisement,
               std::int64_t rssi);
    bool is_scanning() const {
        std::lock_guard lock(m_mutex);
        return m_scanning;
    }

private:
    std::shared_ptr<Core> m_core;
    std::weak_ptr<CentralManagerDelegate> m_delegate;
    std::shared_ptr<DispatchQueue> m_queue;
    mutable std::mutex m_mutex;
    ManagerState m_state;
    // Scan settings, reset by each scan_for_peripherals. m_seen holds the identifiers reported in
    // the current scan.
    bool m_scanning = false;
    std::optional<std::vector<std::string>> m_filter;
    bool m_allow_duplicates = false;
    std::set<std::string> m_seen;
};

// One lock per peripheral guards it and its whole GATT tree.
using TreeLock = std::shared_ptr<std::mutex>;

// Children own nothing upward. Parents hold children in shared vectors, and children keep weak
// parents, so the tree has no ownership cycle.
class SimDescriptor final : public Descriptor {
public:
    SimDescriptor(TreeLock lock, std::string uuid, DescriptorValue value, std::weak_ptr<SimCharacteristic> parent)
        : m_lock(std::move(lock)), m_uuid(std::move(uuid)), m_value(std::move(value)), m_parent(std::move(parent)) {}
    std::string uuid() const override { return m_uuid; }
    DescriptorValue value() const override {
        std::lock_guard lock(*m_lock);
        return m_value;
    }
    std::shared_ptr<Characteristic> characteristic() const override;
    void set_value(DescriptorValue value) {
        std::lock_guard lock(*m_lock);
        m_value = std::move(value);
    }
    // After this, characteristic() returns null; BluetoothSim::detach uses it to simulate a
    // vanished parent.
    void drop_parent() {
        std::lock_guard lock(*m_lock);
        m_parent.reset();
    }

private:
    TreeLock m_lock;
    std::string m_uuid;
    DescriptorValue m_value;
    std::weak_ptr<SimCharacteristic> m_parent;
};

class SimCharacteristic final : public Characteristic, public std::enable_shared_from_this<SimCharacteristic> {
public:
    SimCharacteristic(TreeLock lock, const BleCharacteristicSpec& spec, std::weak_ptr<SimService> parent)
        : m_lock(std::move(lock)),
          m_uuid(key_of(spec.uuid)),
          m_properties(spec.properties),
          m_value(spec.value),
          m_parent(std::move(parent)) {}
    // weak_from_this is empty inside the constructor, so the children are made here, after
    // make_shared, and build must be called before the object is used.
    void build(const BleCharacteristicSpec& spec) {
        for (const auto& d : spec.descriptors) {
            m_all.push_back(std::make_shared<SimDescriptor>(m_lock, key_of(d.uuid), d.value, weak_from_this()));
        }
    }

    std::string uuid() const override { return m_uuid; }
    Properties properties() const override { return m_properties; }
    std::optional<Bytes> value() const override {
        std::lock_guard lock(*m_lock);
        return m_value;
    }
    // nullopt until discover_descriptors has run. After that it holds every descriptor, since no
    // filter applies.
    std::optional<std::vector<std::shared_ptr<Descriptor>>> descriptors() const override {
        std::lock_guard lock(*m_lock);
        if (!m_discovered) return std::nullopt;
        return std::vector<std::shared_ptr<Descriptor>>(m_all.begin(), m_all.end());
    }
    bool is_notifying() const override {
        std::lock_guard lock(*m_lock);
        return m_notifying;
    }
    std::shared_ptr<Service> service() const override;

    void discover_descriptors() {
        std::lock_guard lock(*m_lock);
        m_discovered = true;
    }
    void set_value(Bytes value) {
        std::lock_guard lock(*m_lock);
        m_value = std::move(value);
    }
    void set_notifying(bool on) {
        std::lock_guard lock(*m_lock);
        m_notifying = on;
    }
    void drop_parent() {
        std::lock_guard lock(*m_lock);
        m_parent.reset();
    }
    // Reads m_all without the tree lock. m_all is written only by build, which runs before the
    // tree is reachable from the core.
    std::shared_ptr<SimDescriptor> find(std::string_view uuid) const {
        for (const auto& d : m_all) {
            if (same_uuid(d->uuid(), uuid)) return d;
        }
        return nullptr;
    }

private:
    TreeLock m_lock;
    std::string m_uuid;
    Properties m_properties;
    std::optional<Bytes> m_value;
    std::weak_ptr<SimService> m_parent;
    std::vector<std::shared_ptr<SimDescriptor>> m_all;
    bool m_discovered = false;
    bool m_notifying = false;
};

class SimService final : public Service, public std::enable_shared_from_this<SimService> {
public:
    SimService(TreeLock lock, const BleServiceSpec& spec, std::weak_ptr<SimPeripheral> parent)
        : m_lock(std::move(lock)), m_uuid(key_of(spec.uuid)), m_primary(spec.primary), m_parent(std::move(parent)) {}
    void build(const BleServiceSpec& spec) {
        for (const auto& c : spec.characteristics) {
            auto ch = std::make_shared<SimCharacteristic>(m_lock, c, weak_from_this());
            ch->build(c);
            m_all.push_back(std::move(ch));
        }
    }

    std::string uuid() const override { return m_uuid; }
    bool is_primary() const override { return m_primary; }
    // nullopt until a discovery succeeds. After that it is the list that add_discovered has built
    // up over all discoveries.
    std::optional<std::vector<std::shared_ptr<Characteristic>>> characteristics() const override {
        std::lock_guard lock(*m_lock);
        if (!m_discovered) return std::nullopt;
        return m_discovered_list;
    }
    std::shared_ptr<Peripheral> peripheral() const override;

    void discover(const std::optional<std::vector<std::string>>& filter) {
        std::lock_guard lock(*m_lock);
        m_discovered = true;
        add_discovered(m_all, filter, m_discovered_list);
    }
    std::shared_ptr<SimCharacteristic> find(std::string_view uuid) const {
        for (const auto& c : m_all) {
            if (same_uuid(c->uuid(), uuid)) return c;
        }
        return nullptr;
    }

private:
    TreeLock m_lock;
    std::string m_uuid;
    bool m_primary;
    std::weak_ptr<SimPeripheral> m_parent;
    std::vector<std::shared_ptr<SimCharacteristic>> m_all;
    std::vector<std::shared_ptr<Characteristic>> m_discovered_list;
    bool m_discovered = false;
};

class SimPeripheral final : public Peripheral, public std::enable_shared_from_this<SimPeripheral> {
public:
    // m_system_connected feeds retrieve_connected_peripherals only. The connection state is
    // m_state, which starts disconnected whatever the spec says.
    SimPeripheral(std::weak_ptr<Core> core, const BlePeripheralSpec& spec)
        : m_core(std::move(core)),
          m_identifier(key_of(spec.uuid)),
          m_name(spec.name),
          m_system_connected(spec.connected),
          m_advertisement(spec.advertisement),
          m_rssi(spec.rssi) {}
    void build(const BlePeripheralSpec& spec) {
        for (const auto& s : spec.services) {
            auto service = std::make_shared<SimService>(m_lock, s, weak_from_this());
            service->build(s);
            m_all.push_back(std::move(service));
        }
    }

    std::string identifier() const override { return m_identifier; }
    std::optional<std::string> name() const override {
        std::lock_guard lock(*m_lock);
        return m_name;
    }
    PeripheralState state() const override {
        std::lock_guard lock(*m_lock);
        return m_state;
    }
    std::optional<std::vector<std::shared_ptr<Service>>> services() const override {
        std::lock_guard lock(*m_lock);
        if (!m_discovered) return std::nullopt;
        return m_discovered_list;
    }
    void set_delegate(std::weak_ptr<PeripheralDelegate> delegate) override {
        std::lock_guard lock(*m_lock);
        m_delegate = std::move(delegate);
    }

    // On success the discovered list is updated on the queue just before the delegate call, so the
    // delegate already sees services(). On error, services() is left as it was.
    void discover_services(std::optional<std::vector<std::string>> services) override {
        answer(BleOperation::discover_services, "bluetooth.discover_services",
               [filter = std::move(services)](SimPeripheral& p, PeripheralDelegate& d, const ErrorText& error) {
                   if (!error) p.discover(filter);
                   d.did_discover_services(p.shared_from_this(), error);
               });
    }
    void discover_characteristics(std::optional<std::vector<std::string>> characteristics,
                                  const std::shared_ptr<Service>& service) override {
        auto s = std::static_pointer_cast<SimService>(service);
        answer(BleOperation::discover_characteristics, "bluetooth.discover_characteristics",
               [filter = std::move(characteristics), s](SimPeripheral& p, PeripheralDelegate& d, const ErrorText& error) {
                   if (!error) s->discover(filter);
                   d.did_discover_characteristics(p.shared_from_this(), s, error);
               });
    }
    void discover_descriptors(const std::shared_ptr<Characteristic>& characteristic) override {
        auto c = std::static_pointer_cast<SimCharacteristic>(characteristic);
        answer(BleOperation::discover_descriptors, "bluetooth.discover_descriptors",
               [c](SimPeripheral& p, PeripheralDelegate& d, const ErrorText& error) {
                   if (!error) c->discover_descriptors();
                   d.did_discover_descriptors(p.shared_from_this(), c, error);
               });
    }
    // The on_read handler runs now, on the caller's thread, and its value is stored before the
    // answer is scheduled. The delegate, even on a failed or held read, reads the handler's value.
    // A nullopt from the handler keeps the current value.
    void read_value(const std::shared_ptr<Characteristic>& characteristic) override {
        auto c = std::static_pointer_cast<SimCharacteristic>(characteristic);
        record(BleOperation::read, *c);
        if (auto handlers = gatt_handlers_for(m_identifier, c->uuid()); handlers.on_read) {
            if (auto value = handlers.on_read()) c->set_value(std::move(*value));
        }
        answer(BleOperation::read, "bluetooth.read", [c](SimPeripheral& p, PeripheralDelegate& d, const ErrorText& error) {
            d.did_update_value(p.shared_from_this(), std::static_pointer_cast<Characteristic>(c), error);
        });
    }
    // The write event carries the bytes and the response flag. The characteristic's value is never
    // changed by a write. Only on_write sees the data.
    void write_value(Bytes data, const std::shared_ptr<Characteristic>& characteristic, WriteType type) override {
        auto c = std::static_pointer_cast<SimCharacteristic>(characteristic);
        BleEvent event = event_for(BleOperation::write, *c);
        event.value = data;
        event.with_response = type == WriteType::with_response;
        if (auto core = m_core.lock()) core->record(std::move(event));
        if (auto handlers = gatt_handlers_for(m_identifier, c->uuid()); handlers.on_write) {
            handlers.on_write(data, type == WriteType::with_response);
        }
        // Without response there is no delegate callback. The fault rule is still consulted, but
        // its result is discarded.
        if (type == WriteType::without_response) {
            if (auto core = m_core.lock()) (void)core->faults->check("bluetooth.write", m_identifier);
            return;
        }
        answer(BleOperation::write, "bluetooth.write", [c](SimPeripheral& p, PeripheralDelegate& d, const ErrorText& error) {
            d.did_write_value(p.shared_from_this(), std::static_pointer_cast<Characteristic>(c), error);
        });
    }
    // A set_notify behaviour's is_notifying overrides what is reported. Example: enabled=true with
    // a behaviour whose is_notifying is false marks the characteristic not notifying on success.
    // The event still records the requested true.
    void set_notify_value(bool enabled, const std::shared_ptr<Characteristic>& characteristic) override {
        auto c = std::static_pointer_cast<SimCharacteristic>(characteristic);
        BleEvent event = event_for(BleOperation::set_notify, *c);
        event.enabled = enabled;
        std::optional<bool> reported;
        if (auto core = m_core.lock()) {
            core->record(std::move(event));
            // Taken only after record(), which locks the same mutex itself.
            std::lock_guard lock(core->mutex);
            if (auto it = core->behaviours.find({m_identifier, BleOperation::set_notify}); it != core->behaviours.end()) {
                reported = it->second.is_notifying;
            }
        }
        answer(BleOperation::set_notify, "bluetooth.set_notify",
               [c, state = reported.value_or(enabled)](SimPeripheral& p, PeripheralDelegate& d, const ErrorText& error) {
                   if (!error) c->set_notifying(state);
                   d.did_update_notification_state(p.shared_from_this(), std::static_pointer_cast<Characteristic>(c),
                                                   error);
               });
    }
    // No event is recorded, and the value is not changed; the delegate reads whatever the
    // descriptor holds.
    void read_value(const std::shared_ptr<Descriptor>& descriptor) override {
        auto dsc = std::static_pointer_cast<SimDescriptor>(descriptor);
        answer(BleOperation::read_descriptor, "bluetooth.read_descriptor",
               [dsc](SimPeripheral& p, PeripheralDelegate& d, const ErrorText& error) {
                   d.did_update_value(p.shared_from_this(), std::static_pointer_cast<Descriptor>(dsc), error);
               });
    }
    void write_value(Bytes data, const std::shared_ptr<Descriptor>& descriptor) override {
        auto dsc = std::static_pointer_cast<SimDescriptor>(descriptor);
        answer(BleOperation::write_descriptor, "bluetooth.write_descriptor",
               [dsc, data = std::move(data)](SimPeripheral& p, PeripheralDelegate& d, const ErrorText& error) {
                   // Stored only on success, and only when the callback runs on the queue.
                   if (!error) dsc->set_value(data);
                   d.did_write_value(p.shared_from_this(), std::static_pointer_cast<Descriptor>(dsc), error);
               });
    }

    // Scripting side.
    void set_state(PeripheralState state) {
        std::lock_guard lock(*m_lock);
        m_state = state;
    }
    // Weak. Set by connect; without it, on_queue drops every peripheral callback.
    void set_home(const std::shared_ptr<SimManager>& manager) {
        std::lock_guard lock(*m_lock);
        m_home = manager;
    }
    std::shared_ptr<SimManager> home() const {
        std::lock_guard lock(*m_lock);
        return m_home.lock();
    }
    std::shared_ptr<PeripheralDelegate> delegate() const {
        std::lock_guard lock(*m_lock);
        return m_delegate.lock();
    }
    bool system_connected() const {
        std::lock_guard lock(*m_lock);
        return m_system_connected;
    }
    void set_system_connected(bool on) {
        std::lock_guard lock(*m_lock);
        m_system_connected = on;
    }
    std::optional<AdvertisementData> advertisement() const {
        std::lock_guard lock(*m_lock);
        return m_advertisement;
    }
    std::int64_t rssi() const {
        std::lock_guard lock(*m_lock);
        return m_rssi;
    }
    // Looks at every service in the tree, discovered or not. An empty list gives false.
    bool carries_any(const std::vector<std::string>& services) const {
        return std::any_of(m_all.begin(), m_all.end(), [&](const auto& s) { return matches_any(s->uuid(), services); });
    }
    std::shared_ptr<SimService> find(std::string_view uuid) const {
        for (const auto& s : m_all) {
            if (same_uuid(s->uuid(), uuid)) return s;
        }
        return nullptr;
    }
    std::shared_ptr<SimCharacteristic> find_characteristic(std::string_view uuid) const {
        for (const auto& s : m_all) {
            if (auto c = s->find(uuid)) return c;
        }
        return nullptr;
    }

    // A peripheral callback on the home manager's queue, to the delegate
    // the peripheral has when it runs.
    void on_queue(std::function<void(SimPeripheral&, PeripheralDelegate&)> callback) {
        // No home manager, for instance before any connect, means the callback is silently lost.
        auto manager = home();
        if (!manager) return;
        manager->post_plain([self = shared_from_this(), callback = std::move(callback)] {
            if (auto d = self->delegate()) callback(*self, *d);
        });
    }

    // A gone core means no answer at all. The home queue is looked up at delivery time, so a held
    // or delayed answer goes to whichever manager is home by then.
    void answer(BleOperation op, std::string_view operation,
                std::function<void(SimPeripheral&, PeripheralDelegate&, const ErrorText&)> callback) {
        auto core = m_core.lock();
        if (!core) return;
        core->answer(m_identifier, op, operation,
                     [self = shared_from_this(), callback = std::move(callback)](const ErrorText& error) {
                         self->on_queue([callback, error](SimPeripheral& p, PeripheralDelegate& d) { callback(p, d, error); });
                     });
    }

private:
    // The service field stays empty when the characteristic has been detached from its service.
    BleEvent event_for(BleOperation op, const SimCharacteristic& c) const {
        BleEvent event{.op = op, .uuid = m_identifier};
        if (auto s = c.service()) event.service = s->uuid();
        event.characteristic = c.uuid();
        return event;
    }
    void record(BleOperation op, const SimCharacteristic& c) {
        if (auto core = m_core.lock()) core->record(event_for(op, c));
    }
    void discover(const std::optional<std::vector<std::string>>& filter) {
        std::lock_guard lock(*m_lock);
        m_discovered = true;
        add_discovered(m_all, filter, m_discovered_list);
    }

    std::weak_ptr<Core> m_core;
    TreeLock m_lock = std::make_shared<std::mutex>();
    std::string m_identifier;
    std::optional<std::string> m_name;
    bool m_system_connected;
    std::optional<AdvertisementData> m_advertisement;
    std::int64_t m_rssi;
    PeripheralState m_state = PeripheralState::disconnected;
    std::weak_ptr<PeripheralDelegate> m_delegate;
    std::weak_ptr<SimManager> m_home;
    std::vector<std::shared_ptr<SimService>> m_all;
    std::vector<std::shared_ptr<Service>> m_discovered_list;
    bool m_discovered = false;
};

// These three return null once drop_parent has run or the parent object is gone.
std::shared_ptr<Characteristic> SimDescriptor::characteristic() const {
    std::lock_guard lock(*m_lock);
    return m_parent.lock();
}

std::shared_ptr<Service> SimCharacteristic::service() const {
    std::lock_guard lock(*m_lock);
    return m_parent.lock();
}

std::shared_ptr<Peripheral> SimService::peripheral() const {
    std::lock_guard lock(*m_lock);
    return m_parent.lock();
}

// A firing fault yields an empty list. Holding the core mutex while system_connected takes a tree
// lock gives the lock order core, then tree.
std::vector<std::shared_ptr<Peripheral>> SimManager::retrieve_connected_peripherals(
    const std::vector<std::string>& services) {
    if (m_core->faults->check("bluetooth.retrieve_connected")) return {};
    std::vector<std::shared_ptr<Peripheral>> out;
    std::lock_guard lock(m_core->mutex);
    for (const auto& [uuid, p] : m_core->peripherals) {
        if (p->system_connected() && p->carries_any(services)) out.push_back(p);
    }
    return out;
}

// A fault leaves everything unchanged, even the scanning flag. A new scan resets the filter, the
// duplicate setting and the seen set. Then it offers the stored advertisement of each peripheral;
// peripherals without one appear only through advertise().
void SimManager::scan_for_peripherals(std::optional<std::vector<std::string>> services, ScanOptions options) {
    if (m_core->faults->check("bluetooth.scan")) return;
    {
        std::lock_guard lock(m_mutex);
        m_scanning = true;
        m_filter = std::move(services);
        m_allow_duplicates = options.allow_duplicates;
        m_seen.clear();
    }
    std::vector<std::shared_ptr<SimPeripheral>> all;
    {
        std::lock_guard lock(m_core->mutex);
        for (const auto& [uuid, p] : m_core->peripherals) all.push_back(p);
    }
    for (const auto& p : all) {
        if (auto advertisement = p->advertisement()) offer(p, *advertisement, p->rssi());
    }
}

// The fault result is ignored, so scanning stops regardless.
void SimManager::stop_scan() {
    (void)m_core->faults->check("bluetooth.stop_scan");
    std::lock_guard lock(m_mutex);
    m_scanning = false;
}

// The filter is matched against the advertised service UUIDs only, not the GATT tree, so an
// advertisement without service_uuids never passes a filtered scan. Example: the same peripheral
// offered twice without allow_duplicates reaches did_discover once.
void SimManager::offer(const std::shared_ptr<SimPeripheral>& peripheral, const AdvertisementData& advertisement,
                       std::int64_t rssi) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_scanning) return;
        if (m_filter) {
            const auto& advertised = advertisement.service_uuids;
            const bool wanted = advertised && std::any_of(advertised->begin(), advertised->end(),
                                                          [&](const std::string& s) { return matches_any(s, *m_filter); });
            if (!wanted) return;
        }
        if (!m_seen.insert(peripheral->identifier()).second && !m_allow_duplicates) return;
    }
    on_queue([peripheral, advertisement, rssi](SimManager& m, CentralManagerDelegate& d) {
        d.did_discover(m, peripheral, advertisement, rssi);
    });
}

void SimManager::connect(const std::shared_ptr<Peripheral>& peripheral) {
    auto p = std::static_pointer_cast<SimPeripheral>(peripheral);
    // Made home first, so every later peripheral callback goes to this manager's queue.
    p->set_home(shared_from_this());
    m_core->record(BleEvent{.op = BleOperation::connect, .uuid = p->identifier()});
    // Only a disconnected peripheral moves to connecting. The final state is set on the queue,
    // just before the delegate is called.
    if (p->state() == PeripheralState::disconnected) p->set_state(PeripheralState::connecting);
    m_core->answer(p->identifier(), BleOperation::connect, "bluetooth.connect",
                   [self = shared_from_this(), p](const ErrorText& error) {
                       self->on_queue([p, error](SimManager& m, CentralManagerDelegate& d) {
                           if (error) {
                               p->set_state(PeripheralState::disconnected);
                               d.did_fail_to_connect(m, p, error);
                           } else {
                               p->set_state(PeripheralState::connected);
                               d.did_connect(m, p);
                           }
                       });
                   });
}

void SimManager::cancel_connection(const std::shared_ptr<Peripheral>& peripheral) {
    auto p = std::static_pointer_cast<SimPeripheral>(peripheral);
    m_core->record(BleEvent{.op = BleOperation::cancel, .uuid = p->identifier()});
    // Whatever the error, the peripheral ends disconnected and did_disconnect carries that error.
    m_core->answer(p->identifier(), BleOperation::cancel, "bluetooth.cancel",
                   [self = shared_from_this(), p](const ErrorText& error) {
                       self->on_queue([p, error](SimManager& m, CentralManagerDelegate& d) {
                           p->set_state(PeripheralState::disconnected);
                           d.did_disconnect(m, p, error);
                       });
                   });
}

}  // namespace

// ---------------------------------------------------------------- operations

std::string_view ble_operation_name(BleOperation op) {
    switch (op) {
        case BleOperation::connect: return "connect";
        case BleOperation::cancel: return "cancel";
        case BleOperation::discover_services: return "discover_services";
        case BleOperation::discover_characteristics: return "discover_characteristics";
        case BleOperation::discover_descriptors: return "discover_descriptors";
        case BleOperation::read: return "read";
        case BleOperation::write: return "write";
        case BleOperation::set_notify: return "set_notify";
        case BleOperation::read_descriptor: return "read_descriptor";
        case BleOperation::write_descriptor: return "write_descriptor";
    }
    // Reached only for a value outside the enumerators.
    return "connect";
}

// Inverse of ble_operation_name by linear search. Names are case-sensitive, and an unknown name
// gives nullopt.
std::optional<BleOperation> parse_ble_operation(std::string_view name) {
    for (BleOperation op : {BleOperation::connect, BleOperation::cancel, BleOperation::discover_services,
                            BleOperation::discover_characteristics, BleOperation::discover_descriptors,
                            BleOperation::read, BleOperation::write, BleOperation::set_notify,
                            BleOperation::read_descriptor, BleOperation::write_descriptor}) {
        if (ble_operation_name(op) == name) return op;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- queue holds

struct QueueHold::State {
    std::mutex mutex;
    std::condition_variable cv;
    bool held = false;
    bool released = false;
};

// Destroying a handle frees its queue, so a hold cannot outlive it.
QueueHold::~QueueHold() { release(); }

// Returns once the blocker runs on the queue or the hold was already released. A hold with no
// state returns at once.
void QueueHold::wait_held() {
    if (!m_state) return;
    std::unique_lock lock(m_state->mutex);
    m_state->cv.wait(lock, [&] { return m_state->held || m_state->released; });
}

void QueueHold::release() {
    if (!m_state) return;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->released = true;
    }
    m_state->cv.notify_all();
}

// ---------------------------------------------------------------- the world's side

BluetoothSim::BluetoothSim(std::shared_ptr<Faults> faults, time::Clock& clock)
    : m_core(std::make_shared<Core>(std::move(faults), clock)) {}

// The sink and observers are cleared first, so events recorded by late callbacks reach nobody.
// Stopping the timer drops pending delayed answers.
BluetoothSim::~BluetoothSim() {
    set_event_sink(nullptr);
    {
        std::lock_guard lock(m_core->mutex);
        m_core->observers.clear();
    }
    m_core->timer.stop();
    m_joiner->close();
}

Authorization BluetoothSim::authorization() {
    (void)m_core->faults->check("bluetooth.authorization");
    std::lock_guard lock(m_core->mutex);
    return m_core->authorization;
}

// A fault matching the label yields null instead of a queue.
std::shared_ptr<DispatchQueue> BluetoothSim::create_queue(std::string_view label) {
    if (m_core->faults->check("bluetooth.create_queue", label)) return nullptr;
    return SerialQueue::create(std::string(label), m_joiner);
}

std::shared_ptr<CentralManager> BluetoothSim::create_central_manager(std::weak_ptr<CentralManagerDelegate> delegate,
                                                                     std::shared_ptr<DispatchQueue> queue) {
    // A fault or a null queue yields no manager. The new manager reports its state once, through
    // the queue, like a real one.
    if (m_core->faults->check("bluetooth.create_manager") || !queue) return nullptr;
    auto manager = std::make_shared<SimManager>(m_core, std::move(delegate), std::move(queue), state());
    {
        std::lock_guard lock(m_core->mutex);
        m_core->managers.push_back(manager);
    }
    manager->on_queue([](SimManager& m, CentralManagerDelegate& d) { d.did_update_state(m); });
    return manager;
}

// start is reset as well, so t_ms counts from zero against the new clock.
void BluetoothSim::set_clock(time::Clock& clock) {
    std::lock_guard lock(m_core->mutex);
    m_core->clock = &clock;
    m_core->start = clock.now();
}

void BluetoothSim::set_authorization(Authorization authorization) {
    std::lock_guard lock(m_core->mutex);
    m_core->authorization = authorization;
}

void BluetoothSim::set_state(ManagerState state) {
    {
        std::lock_guard lock(m_core->mutex);
        m_core->state = state;
    }
    // Each live manager stores the state and posts did_update_state.
    for (auto& m : m_core->live_managers()) m->set_state(state);
}

ManagerState BluetoothSim::state() const {
    std::lock_guard lock(m_core->mutex);
    return m_core->state;
}

std::shared_ptr<Peripheral> BluetoothSim::add_peripheral(BlePeripheralSpec spec) {
    // The tree is built before insertion, so no other thread ever sees a half-built peripheral. An
    // existing key is replaced; old handles keep the old object.
    auto p = std::make_shared<SimPeripheral>(m_core, spec);
    p->build(spec);
    std::lock_guard lock(m_core->mutex);
    m_core->peripherals[p->identifier()] = p;
    return p;
}

std::shared_ptr<Peripheral> BluetoothSim::peripheral(std::string_view uuid) const { return m_core->find(uuid); }

bool BluetoothSim::knows(std::string_view uuid) const { return m_core->find(uuid) != nullptr; }

void BluetoothSim::set_system_connected(std::string_view uuid, bool connected) {
    if (auto p = m_core->find(uuid)) p->set_system_connected(connected);
}

void BluetoothSim::advertise(std::string_view uuid, std::optional<AdvertisementData> advertisement,
                             std::optional<std::int64_t> rssi) {
    auto p = m_core->find(uuid);
    if (!p) return;
    // Fallback chain: the given advertisement, else the stored one, else an empty one. rssi falls
    // back the same way. Each manager applies its own scan filter in offer.
    if (!advertisement) advertisement = p->advertisement();
    if (!advertisement) advertisement = AdvertisementData{};
    for (auto& m : m_core->live_managers()) m->offer(p, *advertisement, rssi.value_or(p->rssi()));
}

void BluetoothSim::drop(std::string_view uuid, bool reconnected) {
    auto p = m_core->find(uuid);
    if (!p) return;
    // With reconnected the state becomes connected, yet the home manager still gets did_disconnect
    // with DROP_ERROR. Without a home only the state changes.
    p->set_state(reconnected ? PeripheralState::connected : PeripheralState::disconnected);
    auto manager = p->home();
    if (!manager) return;
    manager->on_queue([p](SimManager& m, CentralManagerDelegate& d) { d.did_disconnect(m, p, std::string(DROP_ERROR)); });
}

bool BluetoothSim::notify(std::string_view uuid, std::string_view characteristic, Bytes value) {
    auto p = m_core->find(uuid);
    if (!p) return false;
    auto c = p->find_characteristic(characteristic);
    if (!c) return false;
    // Not notifying, or no home: the value is stored and false is returned, with no callback.
    if (!c->is_notifying() || !p->home()) {
        c->set_value(std::move(value));
        return false;
    }
    // Each callback sees its own value, as the system sets it just before the
    // callback on the delegate's queue: notifications in a burst are not folded
    // into the last one, even when the next one is sent from another thread
    // while a callback runs.
    p->on_queue([c, value = std::move(value)](SimPeripheral& self, PeripheralDelegate& d) {
        c->set_value(value);
        d.did_update_value(self.shared_from_this(), std::static_pointer_cast<Characteristic>(c), std::nullopt);
    });
    return true;
}

// Replaces any earlier behaviour for the pair. Callbacks already held stay held until release().
void BluetoothSim::set_behaviour(std::string_view uuid, BleOperation op, BleBehaviour behaviour) {
    std::lock_guard lock(m_core->mutex);
    m_core->behaviours[{key_of(uuid), op}] = std::move(behaviour);
}

std::size_t BluetoothSim::release(std::string_view uuid, BleOperation op) {
    std::vector<Core::Held> due;
    {
        std::lock_guard lock(m_core->mutex);
        const std::string key = key_of(uuid);
        // stable_partition keeps the other entries and the released ones in hold order. Example:
        // held [read A, write A, read A]; release(A, read) delivers two reads in order and leaves
        // the write.
        auto split = std::stable_partition(m_core->held.begin(), m_core->held.end(),
                                           [&](const Core::Held& h) { return !(h.uuid == key && h.op == op); });
        std::move(split, m_core->held.end(), std::back_inserter(due));
        m_core->held.erase(split, m_core->held.end());
    }
    // Delivered outside the lock, because deliver posts through paths that take the core mutex
    // again.
    for (auto& h : due) h.deliver();
    return due.size();
}

std::shared_ptr<Service> BluetoothSim::service(std::string_view uuid, std::string_view service) const {
    auto p = m_core->find(uuid);
    return p ? p->find(service) : nullptr;
}

std::shared_ptr<Characteristic> BluetoothSim::characteristic(std::string_view uuid, std::string_view characteristic) const {
    auto p = m_core->find(uuid);
    return p ? p->find_characteristic(characteristic) : nullptr;
}

std::shared_ptr<Descriptor> BluetoothSim::descriptor(std::string_view uuid, std::string_view characteristic,
                                                     std::string_view descriptor) const {
    auto p = m_core->find(uuid);
    auto c = p ? p->find_characteristic(characteristic) : nullptr;
    return c ? c->find(descriptor) : nullptr;
}

void BluetoothSim::detach(const std::shared_ptr<Characteristic>& characteristic) {
    std::static_pointer_cast<SimCharacteristic>(characteristic)->drop_parent();
}

void BluetoothSim::detach(const std::shared_ptr<Descriptor>& descriptor) {
    std::static_pointer_cast<SimDescriptor>(descriptor)->drop_parent();
}

void BluetoothSim::set_descriptor_value(const std::shared_ptr<Descriptor>& descriptor, DescriptorValue value) {
    std::static_pointer_cast<SimDescriptor>(descriptor)->set_value(std::move(value));
}

// One posted callback per live manager.
void BluetoothSim::fire(std::function<void(CentralManager&, CentralManagerDelegate&)> callback) {
    for (auto& m : m_core->live_managers()) {
        m->on_queue([callback](SimManager& manager, CentralManagerDelegate& d) { callback(manager, d); });
    }
}

void BluetoothSim::fire(const std::shared_ptr<Peripheral>& peripheral, std::function<void(PeripheralDelegate&)> callback) {
    std::static_pointer_cast<SimPeripheral>(peripheral)->on_queue(
        [callback = std::move(callback)](SimPeripheral&, PeripheralDelegate& d) { callback(d); });
}

QueueHold BluetoothSim::hold(DispatchQueue& queue) {
    auto state = std::make_shared<QueueHold::State>();
    // The blocker occupies the queue until release, so work posted after it waits behind it.
    post(queue, [state] {
        std::unique_lock lock(state->mutex);
        state->held = true;
        state->cv.notify_all();
        state->cv.wait(lock, [&] { return state->released; });
    });
    return QueueHold(state);
}

// Waits, one manager at a time, for each queue to run what was posted before. Held and delayed
// answers are not awaited. Calling this on a manager's own queue would wait on itself forever.
void BluetoothSim::settle() {
    for (auto& m : m_core->live_managers()) {
        std::promise<void> done;
        auto finished = done.get_future();
        m->post_plain([&done] { done.set_value(); });
        finished.wait();
    }
}

std::vector<std::shared_ptr<CentralManager>> BluetoothSim::managers() const {
    auto live = m_core->live_managers();
    return {live.begin(), live.end()};
}

bool BluetoothSim::scanning() const {
    auto live = m_core->live_managers();
    return std::any_of(live.begin(), live.end(), [](const auto& m) { return m->is_scanning(); });
}

std::vector<BleEvent> BluetoothSim::events() const {
    std::lock_guard lock(m_core->mutex);
    return m_core->events;
}

void BluetoothSim::set_event_sink(std::function<void(const BleEvent&)> sink) {
    std::lock_guard lock(m_core->mutex);
    m_core->event_sink = std::move(sink);
}

std::size_t BluetoothSim::add_event_observer(std::function<void(const BleEvent&)> observer) {
    std::lock_guard lock(m_core->mutex);
    const std::size_t id = m_core->next_observer++;
    m_core->observers.emplace(id, std::move(observer));
    return id;
}

void BluetoothSim::remove_event_observer(std::size_t id) {
    std::lock_guard lock(m_core->mutex);
    m_core->observers.erase(id);
}

json::Object ble_event_fields(const BleEvent& event) {
    json::Object fields{{"op", std::string(ble_operation_name(event.op))}, {"uuid", event.uuid}};
    // Only characteristic-level operations carry service and characteristic. A write adds
    // lowercase hex and the response flag; set_notify adds the requested state.
    if (event.op == BleOperation::read || event.op == BleOperation::write || event.op == BleOperation::set_notify) {
        fields.set("service", event.service);
        fields.set("characteristic", event.characteristic);
    }
    if (event.op == BleOperation::write) {
        fields.set("value", crypto::hex_lower(event.value));
        fields.set("with_response", event.with_response);
    }
    if (event.op == BleOperation::set_notify) fields.set("enabled", event.enabled);
    fields.set("t_ms", event.t_ms);
    return fields;
}

void set_ble_gatt_handlers(std::string_view peripheral, std::string_view characteristic, BleGattHandlers handlers) {
    auto& r = gatt_handler_registry();
    std::lock_guard lock(r.mutex);
    // Both keys are canonicalised like the lookups in read_value and write_value, so any case
    // matches. Leaving both handlers empty erases the entry; setting either one replaces it whole.
    const std::pair key{key_of(peripheral), key_of(characteristic)};
    if (!handlers.on_read && !handlers.on_write) {
        r.handlers.erase(key);
    } else {
        r.handlers[key] = std::move(handlers);
    }
}

}  // namespace vk::platform::sim
