/*
 * Runs the CoreBluetooth worker. One thread owns a central manager and its delegate, and it
 * alternates between caller requests and delegate callbacks. It keeps a record for each peripheral
 * with its services, characteristics and descriptors, plus queues of pending replies. Requests
 * name an instance by uuid plus lifecycle token, while callbacks are matched by uuid plus object
 * identity, so traffic for a replaced or retired instance is dropped. GATT replies are queued at
 * the front and answered from the back when the matching callback arrives, and retiring an
 * instance answers every one still waiting. Fences posted onto the delegate queue let a request
 * first handle every callback queued before it. Adapter-level events go out on one channel, and
 * each record has its own channel for per-peripheral events.
 */
#include "tidewire/src/corebluetooth/worker.hpp"

#include "tidewire/src/corebluetooth/central_delegate.hpp"
#include "tidewire/src/corebluetooth/utils.hpp"

#include "base/async/runtime.hpp"
#include "base/async/select.hpp"
#include "base/log/log.hpp"
#include "base/thread/thread.hpp"
#include "platform/bluetooth.hpp"
#include "platform/platform.hpp"

#include <algorithm>
#include <deque>
#include <expected>
#include <map>
#include <limits>
#include <stdexcept>
#include <utility>

namespace tidewire::corebluetooth {

namespace {

using vk::log::Level;

// Tags every log line with INTERNAL_TARGET; the macro is undefined at the end of the file.
#define TW_LOG(level, ...) VK_LOG_TARGET(level, INTERNAL_TARGET, __VA_ARGS__)

// Every value handed to an awaited call is built in a named local first: GCC 12
// can destroy temporaries of a co_await expression twice.

// The send error's text of a channel whose receiver is gone.
constexpr std::string_view SEND_ERROR = "channel closed";

// Pending replies of one kind: added at the front, answered from the back.
using ReplyQueue = std::deque<TidewireReply>;

// Each reply handle is answered at most once: it is moved in and consumed by the rvalue-qualified
// set_reply.
void answer(TidewireReply reply, CoreBluetoothReply value) { std::move(reply).set_reply(std::move(value)); }
void answer_err(TidewireReply reply, std::string_view text) { answer(std::move(reply), reply::Err{std::string(text)}); }

// Takes from the back, the same end complete_next answers from, so the oldest pending requests are
// failed first; the queue is empty afterwards.
void answer_all(ReplyQueue& queue, std::string_view text) {
    while (!queue.empty()) {
        TidewireReply r = std::move(queue.back());
        queue.pop_back();
        answer_err(std::move(r), text);
    }
}

// The worker's record of one descriptor: the system object, its uuid converted once at
// construction, and the reads and writes that are waiting for the descriptor's callbacks.
struct DescriptorInternal {
    std::shared_ptr<bt::Descriptor> descriptor;
    Uuid uuid;
    ReplyQueue read_replies;
    ReplyQueue write_replies;

    explicit DescriptorInternal(std::shared_ptr<bt::Descriptor> d)
        : descriptor(std::move(d)), uuid(cbuuid_to_uuid(descriptor->uuid())) {}
    // Fails every queued read and write with `text`; used when the descriptor record is replaced
    // or its peripheral is retired.
    void answer_pending(std::string_view text) {
        answer_all(read_replies, text);
        answer_all(write_replies, text);
    }
};

using DescriptorMap = std::unordered_map<Uuid, DescriptorInternal>;

// Keys descriptors by uuid; when two share a uuid, insert_or_assign keeps the later one.
DescriptorMap descriptors_of(const std::vector<std::shared_ptr<bt::Descriptor>>& list) {
    DescriptorMap out;
    for (const auto& d : list) {
        DescriptorInternal record(d);
        // The key is copied before the record is moved into the map, so the key is never read from
        // a moved-from record.
        const Uuid uuid = record.uuid;
        out.insert_or_assign(uuid, std::move(record));
    }
    return out;
}

// Record of one characteristic: its property flags, its descriptors, and one reply queue for each
// kind of GATT request. `discovered` becomes true once its descriptor discovery callback has been
// applied.
struct CharacteristicInternal {
    std::shared_ptr<bt::Characteristic> characteristic;
    Uuid uuid;
    api::CharPropFlags properties;
    DescriptorMap descriptors;
    ReplyQueue read_replies;
    ReplyQueue write_replies;
    ReplyQueue subscribe_replies;
    ReplyQueue unsubscribe_replies;
    bool discovered = false;

    // Starts with the descriptors the system object already lists, or none when it gives no list;
    // a descriptor discovery callback later replaces them.
    explicit CharacteristicInternal(std::shared_ptr<bt::Characteristic> c)
        : characteristic(std::move(c)),
          uuid(cbuuid_to_uuid(characteristic->uuid())),
          // Only the seven GATT property bits are carried.
          properties{static_cast<std::uint8_t>(characteristic->properties() & 0x7f)},
          descriptors(descriptors_of(characteristic->descriptors().value_or(std::vector<std::shared_ptr<bt::Descriptor>>{}))) {
        TW_LOG(Level::trace, "Flags: {}", properties.debug());
    }
    // Fails every queue, including those of all its descriptors, so nothing under this
    // characteristic is left waiting.
    void answer_pending(std::string_view text) {
        answer_all(read_replies, text);
        answer_all(write_replies, text);
        answer_all(subscribe_replies, text);
        answer_all(unsubscribe_replies, text);
        for (auto& [_, d] : descriptors) d.answer_pending(text);
    }
};

using CharacteristicMap = std::unordered_map<Uuid, CharacteristicInternal>;

// `discovered` becomes true once its characteristics, and their descriptors when the plan asks for
// them, have all arrived; check_discovered waits until every service is marked.
struct ServiceInternal {
    std::shared_ptr<bt::Service> service;
    CharacteristicMap characteristics;
    bool discovered = false;

    void answer_pending(std::string_view text) {
        for (auto& [_, c] : characteristics) c.answer_pending(text);
    }
};

using ServiceMap = std::unordered_map<Uuid, ServiceInternal>;

// Fails all pending GATT replies under every service in the map.
void answer_pending(ServiceMap& services, std::string_view text) {
    for (auto& [_, s] : services) s.answer_pending(text);
}

// A connect that is waiting for discovery. The plan says which services to find and whether to
// fetch descriptors, and the reply is answered once, with Connected or with an error.
struct PendingConnectionDiscovery {
    ConnectionDiscoveryPlan plan;
    TidewireReply reply;
};

// The worker's record of one installed instance, kept in m_peripherals by uuid. At most one
// connect and one disconnect can wait at a time, and event_sender feeds the handle's
// per-peripheral channel.
struct PeripheralInternal {
    std::shared_ptr<bt::Peripheral> peripheral;
    std::shared_ptr<PeripheralLifecycle> lifecycle;
    PeripheralEventSender event_sender;
    ServiceMap services;
    std::optional<PendingConnectionDiscovery> pending_connection;
    std::optional<TidewireReply> pending_disconnect;

    // GATT replies waiting on records that are about to be replaced must not
    // be left waiting: they are answered as for a target that is gone.
    void replace_services(ServiceMap next) {
        answer_pending(services, UNAVAILABLE);
        services = std::move(next);
    }
    // Runs when a connect starts and when discovery fails, so that later requests cannot find
    // services from an earlier attempt.
    void clear_services() { replace_services({}); }

    // Answers the pending connect with the discovery failure; false when there was none.
    bool complete_connection_discovery_failure(std::string_view kind, std::string_view message) {
        // The slot is emptied before answering, so a later connect request is accepted instead of
        // being refused as already pending.
        if (!pending_connection) return false;
        PendingConnectionDiscovery pending = std::move(*pending_connection);
        pending_connection.reset();
        answer_err(std::move(pending.reply), "CoreBluetooth " + std::string(kind) + " discovery failed: " + std::string(message));
        return true;
    }
    void fail_connection_discovery(std::string_view kind, std::string_view message) {
        // Only a failure that ended a pending connect clears the services; with no connect
        // pending, the records are left unchanged.
        if (complete_connection_discovery_failure(kind, message)) {
            clear_services();
        } else {
            TW_LOG(Level::warn, "Ignoring {} discovery failure without a pending connection future", kind);
        }
    }
    // The connect is answered only once every service is marked discovered; an empty service map
    // passes this loop at once.
    void check_discovered() {
        for (const auto& [_, s] : services) {
            if (!s.discovered) return;
        }
        if (!pending_connection) {
            TW_LOG(Level::warn, "Ignoring completed service discovery without a pending connection future");
            return;
        }
        PendingConnectionDiscovery pending = std::move(*pending_connection);
        pending_connection.reset();
        // Builds the public view. Each characteristic carries its service uuid, and each
        // descriptor carries its service and characteristic uuids. Without descriptor discovery,
        // the descriptors are whatever the system object listed when the record was built.
        std::set<api::Service> out;
        for (const auto& [service_uuid, s] : services) {
            api::Service service{.uuid = service_uuid, .primary = s.service->is_primary(), .characteristics = {}};
            for (const auto& [chr_uuid, c] : s.characteristics) {
                api::Characteristic ch{.uuid = chr_uuid, .service_uuid = service_uuid, .properties = c.properties,
                                       .descriptors = {}};
                for (const auto& [desc_uuid, _] : c.descriptors) ch.descriptors.insert({desc_uuid, service_uuid, chr_uuid});
                service.characteristics.insert(std::move(ch));
            }
            out.insert(std::move(service));
        }
        answer(std::move(pending.reply), reply::Connected{std::move(out)});
    }
};

// The system's array of UUIDs for a list, or none when it is empty.
std::optional<std::vector<std::string>> scan_filter_to_service_uuids(const std::vector<Uuid>& filter) {
    // An empty filter gives nullopt, which skips retrieval in start_discovery and leaves the scan
    // unfiltered.
    if (filter.empty()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(filter.size());
    for (const auto& u : filter) out.push_back(uuid_to_cbuuid(u));
    return out;
}

// Two uuids render as "[a, b]" and an empty list as "[]"; used only for trace logs.
std::string uuid_list_debug(const std::vector<Uuid>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + list[i].to_string();
    return out + "]";
}

// Allocated on the heap for each fence and passed through the queue's void* context;
// publish_delegate_queue_fence takes ownership and frees it.
struct FenceContext {
    DelegateEventSender sender;
    std::uint64_t generation;
};

// Runs on the delegate queue, after every callback queued before it.
void publish_delegate_queue_fence(void* context) {
    // Ownership is taken first, so the context is freed on every path, including when the send
    // throws.
    std::unique_ptr<FenceContext> owned(static_cast<FenceContext*>(context));
    try {
        // A blocking send, because this runs on the system's delegate queue and not in the
        // worker's async runtime. The generation lets the worker tell its own fence apart from any
        // other.
        auto sent = owned->sender.blocking_send(event::Fence{owned->generation});
        if (!sent) TW_LOG(Level::error, "Error sending CoreBluetooth delegate queue fence: {}", SEND_ERROR);
    } catch (...) {
        TW_LOG(Level::error, "CoreBluetooth delegate queue fence callback panicked");
    }
}

using vk::async::Task;

// Holds the worker's whole state. Its methods run on the single worker thread, one message at a
// time, so the record maps are not locked.
class CoreBluetoothInternal {
public:
    // The delegate, its queue and the central manager. Made on the caller's
    // thread: the system's Bluetooth is reached only while the caller holds it,
    // never later from the worker thread, which outlives its callers.
    struct Parts {
        DelegateEventReceiver delegate_rx;
        // A second sender onto the delegate channel, used for fences so that they arrive in the
        // same stream as the callbacks.
        DelegateEventSender fence_sender;
        CentralDelegate delegate;
        std::shared_ptr<bt::DispatchQueue> queue;
        std::shared_ptr<bt::CentralManager> manager;
    };
    // Fails with a message when the queue or the manager cannot be made. The delegate and its
    // channel are created first, so the manager has a delegate to call from the start.
    static std::expected<Parts, std::string> make_parts(bt::Bluetooth& bluetooth) {
        auto [delegate_tx, delegate_rx] = vk::async::bounded<CentralDelegateEvent>(DELEGATE_EVENT_CHANNEL_CAPACITY);
        // Copied before the delegate takes the original sender.
        DelegateEventSender fence_sender = delegate_tx;
        CentralDelegate delegate = CentralDelegate::create(std::move(delegate_tx));
        auto queue = bluetooth.create_queue("CBqueue");
        if (!queue) return std::unexpected(std::string("CoreBluetooth delegate queue creation failed"));
        auto manager = bluetooth.create_central_manager(delegate.as_central_delegate(), queue);
        if (!manager) return std::unexpected(std::string("CoreBluetooth central manager creation failed"));
        return Parts{std::move(delegate_rx), std::move(fence_sender), std::move(delegate), std::move(queue),
                     std::move(manager)};
    }
    // The fence counter continues from options.fence_generation.
    static std::unique_ptr<CoreBluetoothInternal> create(RequestReceiver requests, EventSender events, Parts parts,
                                                         const WorkerOptions& options) {
        return std::unique_ptr<CoreBluetoothInternal>(new CoreBluetoothInternal(
            std::move(requests), std::move(events), std::move(parts.delegate_rx), std::move(parts.fence_sender),
            std::move(parts.delegate), std::move(parts.queue), std::move(parts.manager), options.fence_generation));
    }

    // Stops any scan when the worker is destroyed.
    ~CoreBluetoothInternal() {
        TW_LOG(Level::trace, "BluetoothAdapter::drop");
        stop_discovery();
    }

    // After the request channel has ended, only delegate events are awaited. The worker itself
    // keeps m_fence_sender alive, so the delegate channel ending is treated as a logic error.
    Task<void> wait_for_message() {
        if (m_request_done) {
            auto item = co_await m_delegate_rx.recv();
            if (!item) throw std::logic_error("both worker sources ended");
            co_await handle_delegate_event(std::move(*item));
            co_return;
        }
        // Random order keeps a busy source from starving the other one.
        auto ready = co_await vk::async::select(vk::async::SelectOrder::random, vk::async::recv(m_delegate_rx),
                                                vk::async::recv(m_request_rx));
        if (ready.index() == 0) {
            auto& item = std::get<0>(ready);
            if (!item) throw std::logic_error("the delegate-event channel ended while the worker holds a sender");
            co_await handle_delegate_event(std::move(*item));
        } else {
            auto& item = std::get<1>(ready);
            if (!item) {
                // Requests have ended: this is recorded, and from the next call on only delegate
                // events are served, so callbacks can still answer replies that are waiting.
                m_request_done = true;
                co_return;
            }
            co_await handle_request(std::move(*item));
        }
    }

private:
    CoreBluetoothInternal(RequestReceiver requests, EventSender events, DelegateEventReceiver delegate_rx,
                          DelegateEventSender fence_sender, CentralDelegate delegate,
                          std::shared_ptr<bt::DispatchQueue> queue, std::shared_ptr<bt::CentralManager> manager,
                          std::uint64_t fence_generation)
        : m_request_rx(std::move(requests)),
          m_event_sender(std::move(events)),
          m_delegate_rx(std::move(delegate_rx)),
          m_fence_sender(std::move(fence_sender)),
          m_delegate(std::move(delegate)),
          m_manager(std::move(manager)),
          m_queue(std::move(queue)),
          m_fence_generation(fence_generation) {}

    // ------------------------------------------------------------ requests

    Task<void> handle_request(CoreBluetoothMessage message) {
        TW_LOG(Level::trace, "Adapter message!");
        // Dispatches on the alternative. Only discovery and IsConnected suspend here, because both
        // fence the delegate queue first.
        if (auto* m = std::get_if<message::GetAdapterState>(&message)) {
            // The manager's state enum is passed on as its integer value.
            answer(std::move(m->future), reply::AdapterState{static_cast<std::int64_t>(m_manager->state())});
        } else if (auto* m = std::get_if<message::StartDiscovery>(&message)) {
            co_await start_discovery(std::move(*m));
        } else if (std::holds_alternative<message::StopDiscovery>(message)) {
            stop_discovery();
        } else if (auto* m = std::get_if<message::ConnectPeripheral>(&message)) {
            TW_LOG(Level::trace, "got connectdevice msg!");
            connect_peripheral(std::move(*m));
        } else if (auto* m = std::get_if<message::DisconnectPeripheral>(&message)) {
            disconnect_peripheral(std::move(*m));
        } else if (auto* m = std::get_if<message::ReadValue>(&message)) {
            read_value(std::move(*m));
        } else if (auto* m = std::get_if<message::WriteValue>(&message)) {
            write_value(std::move(*m));
        } else if (auto* m = std::get_if<message::Subscribe>(&message)) {
            // Subscribe and unsubscribe share set_notify and differ only in the flag and the reply
            // queue.
            set_notify(m->target, std::move(m->future), true);
        } else if (auto* m = std::get_if<message::Unsubscribe>(&message)) {
            set_notify(m->target, std::move(m->future), false);
        } else if (auto* m = std::get_if<message::IsConnected>(&message)) {
            co_await is_connected_after_delegate_fence(std::move(*m));
        } else if (auto* m = std::get_if<message::ReadDescriptorValue>(&message)) {
            read_descriptor_value(std::move(*m));
        } else if (auto* m = std::get_if<message::WriteDescriptorValue>(&message)) {
            write_descriptor_value(std::move(*m));
        }
    }

    void stop_discovery() {
        TW_LOG(Level::trace, "BluetoothAdapter::stop_discovery");
        m_manager->stop_scan();
    }

    Task<void> start_discovery(message::StartDiscovery request) {
        TW_LOG(Level::trace, "BluetoothAdapter::start_discovery");
        // Fences first so that every callback queued before this request is handled. It then
        // retrieves peripherals that are already connected, installs them, fences again, sends
        // service hints, may start a scan, and finally reports PublicationComplete.
        auto fenced = co_await fence_and_handle_delegate_queue();
        if (!fenced) {
            answer_err(std::move(request.future), fenced.error());
            co_return;
        }
        const auto services = scan_filter_to_service_uuids(request.filter);
        std::vector<std::pair<Uuid, std::shared_ptr<bt::Peripheral>>> retrieved;
        if (services) {
            auto peripherals = m_manager->retrieve_connected_peripherals(*services);
            TW_LOG(Level::info, "CoreBluetooth retrieved {} already-connected peripheral(s) for {} service filter(s)",
                   peripherals.size(), request.filter.size());
            for (auto& p : peripherals) {
                // The uuid and object are kept so that, after the second fence, the code can check
                // that the record still holds this same object.
                const Uuid uuid = utils::nsuuid_to_uuid(p->identifier());
                std::optional<std::string> no_name;
                co_await on_discovered_peripheral(p, std::move(no_name));
                retrieved.emplace_back(uuid, std::move(p));
            }
        }
        // Callbacks queued during retrieval, such as a disconnect, are handled before the hints,
        // so a hint goes out only for an instance that is still installed.
        auto fenced_again = co_await fence_and_handle_delegate_queue();
        if (!fenced_again) {
            answer_err(std::move(request.future), fenced_again.error());
            co_return;
        }
        for (auto& [uuid, peripheral] : retrieved) {
            auto it = m_peripherals.find(uuid);
            // Same uuid and same object means the record installed above survived the fence;
            // otherwise it was retired or replaced, and the hint would name a lifecycle that is
            // gone.
            if (it != m_peripherals.end() && it->second.peripheral == peripheral) {
                // The rssi is sent as 0, and the request's filter is reported as the peripheral's
                // services.
                CoreBluetoothEvent hint = adapter_event::RetrievedServices{uuid, 0, it->second.lifecycle, request.filter};
                co_await dispatch_event(std::move(hint));
            } else {
                TW_LOG(Level::warn, "Ignoring retrieved service hint for a stale CoreBluetooth peripheral {}",
                       uuid.to_string());
                TW_LOG(Level::warn, "Retrieved CoreBluetooth peripheral changed before service publication; continuing scan");
            }
        }
        retrieved.clear();
        // allow_duplicates asks the system to report repeated advertisements from the same
        // peripheral, so advertisement data keeps flowing.
        if (request.scan) m_manager->scan_for_peripherals(services, bt::ScanOptions{.allow_duplicates = true});
        // Sent on the same event channel after all the events above, so the adapter sees every
        // retrieval before it gets the reply for this generation.
        CoreBluetoothEvent done = adapter_event::PublicationComplete{request.retrieval_generation, std::move(request.future)};
        co_await dispatch_event(std::move(done));
    }

    // Fences first, so a disconnect callback that is already queued retires the record before the
    // state is read.
    Task<void> is_connected_after_delegate_fence(message::IsConnected request) {
        auto fenced = co_await fence_and_handle_delegate_queue();
        if (!fenced) {
            answer_err(std::move(request.future), fenced.error());
            co_return;
        }
        // An unknown or retired instance is reported with state 0.
        PeripheralInternal* record = current(request.peripheral, request.lifecycle_token);
        std::int64_t state = 0;
        if (record != nullptr) {
            state = static_cast<std::int64_t>(record->peripheral->state());
            TW_LOG(Level::trace, "Connected state CBPeripheralState({}) ", state);
        }
        answer(std::move(request.future), reply::State{state});
    }

    // The record under `uuid` while `token` is its current one.
    PeripheralInternal* current(const Uuid& uuid, std::uint64_t token) {
        // Comparing tokens rejects requests from a handle of a retired instance, even when a new
        // instance now sits under the same uuid.
        auto it = m_peripherals.find(uuid);
        if (it == m_peripherals.end() || it->second.lifecycle->token() != token) return nullptr;
        return &it->second;
    }

    static void reply_unavailable(TidewireReply reply) { answer_err(std::move(reply), UNAVAILABLE); }

    void connect_peripheral(message::ConnectPeripheral request) {
        TW_LOG(Level::trace, "Trying to connect peripheral!");
        PeripheralInternal* record = current(request.peripheral, request.lifecycle_token);
        if (record == nullptr) {
            reply_unavailable(std::move(request.future));
            return;
        }
        TW_LOG(Level::trace, "Connecting peripheral!");
        // Only one connect may wait per record; a second one is refused instead of replacing the
        // first one's reply.
        if (record->pending_connection) {
            answer_err(std::move(request.future), "Connection request already pending");
            return;
        }
        // The plan waits alongside the reply; on_peripheral_connect reads it to decide which
        // services to discover.
        record->pending_connection.emplace(PendingConnectionDiscovery{std::move(request.plan), std::move(request.future)});
        m_manager->connect(record->peripheral);
    }

    void disconnect_peripheral(message::DisconnectPeripheral request) {
        TW_LOG(Level::trace, "Trying to disconnect peripheral!");
        PeripheralInternal* record = current(request.peripheral, request.lifecycle_token);
        if (record == nullptr) {
            reply_unavailable(std::move(request.future));
            return;
        }
        TW_LOG(Level::trace, "Disconnecting peripheral!");
        // A second request takes the slot; the first one's state is let go
        // and so answered "Channel closed".
        record->pending_disconnect = std::move(request.future);
        // Completion arrives as a Disconnected callback, and the retirement that follows answers
        // the stored reply with Ok.
        m_manager->cancel_connection(record->peripheral);
    }

    // Both pointers are set or both are null. They point into m_peripherals and stay valid only
    // until that map or the record's services change.
    struct Target {
        PeripheralInternal* record = nullptr;
        CharacteristicInternal* characteristic = nullptr;
    };

    // Any miss (a retired token, an unknown service or an unknown characteristic) gives an empty
    // Target, which callers answer as unavailable.
    Target find_target(const message::CharacteristicTarget& t) {
        PeripheralInternal* record = current(t.peripheral, t.lifecycle_token);
        if (record == nullptr) return {};
        auto s = record->services.find(t.service);
        if (s == record->services.end()) return {};
        auto c = s->second.characteristics.find(t.characteristic);
        if (c == s->second.characteristics.end()) return {};
        return {record, &c->second};
    }

    void read_value(message::ReadValue request) {
        Target t = find_target(request.target);
        if (t.record == nullptr) return reply_unavailable(std::move(request.future));
        TW_LOG(Level::trace, "Reading value!");
        // The newest request goes to the front and on_characteristic_read answers from the back,
        // so replies pair with callbacks in request order.
        t.characteristic->read_replies.push_front(std::move(request.future));
        t.record->peripheral->read_value(t.characteristic->characteristic);
    }

    void write_value(message::WriteValue request) {
        Target t = find_target(request.target);
        if (t.record == nullptr) return reply_unavailable(std::move(request.future));
        TW_LOG(Level::trace, "Writing value! With kind {}", api::debug(request.write_type));
        // A write without response has no completion callback to wait for, so it is answered Ok as
        // soon as it is handed to the system.
        if (request.write_type == api::WriteType::WithoutResponse) {
            t.record->peripheral->write_value(std::move(request.data), t.characteristic->characteristic,
                                              bt::WriteType::without_response);
            answer(std::move(request.future), reply::Ok{});
            return;
        }
        t.characteristic->write_replies.push_front(std::move(request.future));
        t.record->peripheral->write_value(std::move(request.data), t.characteristic->characteristic,
                                          bt::WriteType::with_response);
    }

    void set_notify(const message::CharacteristicTarget& target, TidewireReply future, bool enabled) {
        Target t = find_target(target);
        if (t.record == nullptr) return reply_unavailable(std::move(future));
        TW_LOG(Level::trace, "{}", enabled ? "Setting subscribe!" : "Setting unsubscribe!");
        (enabled ? t.characteristic->subscribe_replies : t.characteristic->unsubscribe_replies).push_front(std::move(future));
        t.record->peripheral->set_notify_value(enabled, t.characteristic->characteristic);
    }

    // *record is set only on success, so callers test the returned pointer and not *record.
    DescriptorInternal* find_descriptor(const message::CharacteristicTarget& target, const Uuid& descriptor,
                                        PeripheralInternal** record) {
        Target t = find_target(target);
        if (t.record == nullptr) return nullptr;
        auto d = t.characteristic->descriptors.find(descriptor);
        if (d == t.characteristic->descriptors.end()) return nullptr;
        *record = t.record;
        return &d->second;
    }

    void read_descriptor_value(message::ReadDescriptorValue request) {
        PeripheralInternal* record = nullptr;
        DescriptorInternal* d = find_descriptor(request.target, request.descriptor, &record);
        if (d == nullptr) return reply_unavailable(std::move(request.future));
        TW_LOG(Level::trace, "Reading descriptor value!");
        d->read_replies.push_front(std::move(request.future));
        record->peripheral->read_value(d->descriptor);
    }

    void write_descriptor_value(message::WriteDescriptorValue request) {
        PeripheralInternal* record = nullptr;
        DescriptorInternal* d = find_descriptor(request.target, request.descriptor, &record);
        if (d == nullptr) return reply_unavailable(std::move(request.future));
        TW_LOG(Level::trace, "Writing descriptor value!");
        d->write_replies.push_front(std::move(request.future));
        record->peripheral->write_value(std::move(request.data), d->descriptor);
    }

    // ------------------------------------------------------------ fences

    Task<vk::Result<void, std::string>> fence_and_handle_delegate_queue() {
        // The counter never wraps: at the maximum, every later fence fails with an error instead
        // of reusing a generation.
        if (m_fence_generation == std::numeric_limits<std::uint64_t>::max()) {
            co_return std::unexpected(std::string("CoreBluetooth delegate queue fence generation overflow"));
        }
        // For example, with the counter at 5 this fence posts and waits for generation 6.
        const std::uint64_t generation = ++m_fence_generation;
        // The queue runs publish_delegate_queue_fence after every callback queued before it, and
        // that function frees the context.
        m_queue->async_f(new FenceContext{m_fence_sender, generation}, publish_delegate_queue_fence);
        std::vector<CentralDelegateEvent> held;
        while (true) {
            // Events that arrive ahead of the fence are held and handled only after the fence is
            // seen.
            auto next = co_await m_delegate_rx.recv();
            if (!next) co_return std::unexpected(std::string("CoreBluetooth delegate event channel closed before fence"));
            if (auto* fence = std::get_if<event::Fence>(&*next)) {
                // A fence with any other generation ends this call with an error.
                if (fence->generation == generation) break;
                co_return std::unexpected("CoreBluetooth delegate queue fence mismatch: expected " +
                                          std::to_string(generation) + ", got " + std::to_string(fence->generation));
            }
            held.push_back(std::move(*next));
        }
        // Replays the held events in the order they arrived.
        for (auto& e : held) co_await handle_delegate_event(std::move(e));
        co_return vk::Result<void, std::string>{};
    }

    // ------------------------------------------------------------ delegate events

    // The record whose object is `peripheral` (pointer identity).
    PeripheralInternal* matching(const Uuid& uuid, const PeripheralRef& peripheral) {
        // Callbacks carry the system object. Comparing it with the record's object rejects
        // callbacks from an earlier object under the same uuid.
        auto it = m_peripherals.find(uuid);
        if (it == m_peripherals.end() || it->second.peripheral != peripheral) return nullptr;
        return &it->second;
    }

    // Fills *record only on success, and only when a pointer was passed.
    CharacteristicInternal* matching_characteristic(const Uuid& uuid, const PeripheralRef& peripheral,
                                                    const Uuid& service, const Uuid& characteristic,
                                                    PeripheralInternal** record = nullptr) {
        PeripheralInternal* r = matching(uuid, peripheral);
        if (r == nullptr) return nullptr;
        auto s = r->services.find(service);
        if (s == r->services.end()) return nullptr;
        auto c = s->second.characteristics.find(characteristic);
        if (c == s->second.characteristics.end()) return nullptr;
        if (record != nullptr) *record = r;
        return &c->second;
    }

    Task<void> handle_delegate_event(CentralDelegateEvent ev) {
        // Fences are consumed by fence_and_handle_delegate_queue; one that reaches this point
        // belongs to no waiting call and is only logged.
        if (auto* e = std::get_if<event::Fence>(&ev)) {
            TW_LOG(Level::warn, "Ignoring unexpected CoreBluetooth delegate queue fence {}", e->generation);
        } else if (auto* e = std::get_if<event::ManagerStateChanged>(&ev)) {
            CoreBluetoothEvent changed = adapter_event::AdapterStateChanged{e->state};
            co_await dispatch_event(std::move(changed));
        } else if (auto* e = std::get_if<event::DiscoveredPeripheral>(&ev)) {
            // Carries the name from the advertisement; on_discovered_peripheral merges it with the
            // object's own name.
            co_await on_discovered_peripheral(std::move(e->peripheral), std::move(e->name));
        } else if (auto* e = std::get_if<event::DiscoveredServices>(&ev)) {
            on_discovered_services(*e);
        } else if (auto* e = std::get_if<event::ManufacturerData>(&ev)) {
            TW_LOG(Level::trace, "Got manufacturer data advertisement! {}: {}", e->manufacturer_id, api::debug_bytes(e->data));
            PeripheralEventInternal out = peripheral_event::ManufacturerData{e->manufacturer_id, std::move(e->data), e->rssi};
            // Advertisement data goes to the matching instance's own channel; send_to_handle drops
            // it when no record matches.
            co_await send_to_handle(e->peripheral_uuid, e->peripheral, std::move(out));
        } else if (auto* e = std::get_if<event::ServiceData>(&ev)) {
            TW_LOG(Level::trace, "Got service data advertisement! {}", service_data_debug(e->service_data));
            PeripheralEventInternal out = peripheral_event::ServiceData{std::move(e->service_data), e->rssi};
            co_await send_to_handle(e->peripheral_uuid, e->peripheral, std::move(out));
        } else if (auto* e = std::get_if<event::ServicesAdvertisement>(&ev)) {
            TW_LOG(Level::trace, "Got service advertisement! {}", uuid_list_debug(e->services));
            PeripheralEventInternal out = peripheral_event::Services{std::move(e->services), e->rssi};
            co_await send_to_handle(e->peripheral_uuid, e->peripheral, std::move(out));
        } else if (auto* e = std::get_if<event::DiscoveredCharacteristics>(&ev)) {
            on_discovered_characteristics(*e);
        } else if (auto* e = std::get_if<event::DiscoveredDescriptors>(&ev)) {
            on_discovered_characteristic_descriptors(*e);
        } else if (auto* e = std::get_if<event::Connected>(&ev)) {
            on_peripheral_connect(*e);
        } else if (auto* e = std::get_if<event::DiscoveryFailed>(&ev)) {
            if (PeripheralInternal* r = matching(e->peripheral_uuid, e->peripheral)) {
                r->fail_connection_discovery(e->target_kind, e->message);
            } else {
                TW_LOG(Level::warn, "Ignoring discovery failure from a stale CoreBluetooth peripheral");
            }
        } else if (auto* e = std::get_if<event::ConnectionFailed>(&ev)) {
            on_peripheral_connection_failed(*e);
        } else if (auto* e = std::get_if<event::Disconnected>(&ev)) {
            // The one callback that can retire a record and install it again.
            co_await on_peripheral_disconnect(e->peripheral_uuid, e->peripheral);
        } else if (auto* e = std::get_if<event::NotificationStateUpdated>(&ev)) {
            on_notification_state(*e);
        } else if (auto* e = std::get_if<event::CharacteristicValueUpdated>(&ev)) {
            // Awaited because an update with no read pending becomes a notification sent to the
            // handle.
            co_await on_characteristic_read(*e);
        } else if (auto* e = std::get_if<event::CharacteristicWritten>(&ev)) {
            on_characteristic_written(*e);
        } else if (auto* e = std::get_if<event::DescriptorValueUpdated>(&ev)) {
            on_descriptor_read(*e);
        } else if (auto* e = std::get_if<event::DescriptorWritten>(&ev)) {
            on_descriptor_written(*e);
        }
    }

    // Sorted by uuid so that the trace output does not depend on hash order.
    static std::string service_data_debug(const std::unordered_map<Uuid, api::Bytes>& data) {
        std::map<Uuid, api::Bytes> sorted(data.begin(), data.end());
        std::string out = "{";
        bool first = true;
        for (const auto& [uuid, bytes] : sorted) {
            out += (first ? "" : ", ") + uuid.to_string() + ": " + api::debug_bytes(bytes);
            first = false;
        }
        return out + "}";
    }

    // Does nothing when no record holds this object.
    Task<void> send_to_handle(const Uuid& uuid, const PeripheralRef& peripheral, PeripheralEventInternal event) {
        PeripheralInternal* record = matching(uuid, peripheral);
        if (record == nullptr) co_return;
        PeripheralEventSender sender = record->event_sender;
        co_await send_peripheral_event(sender, std::move(event));
    }

    // Sending on a bounded channel waits when it is full, so the worker pauses until the
    // peripheral's event task makes room. A closed channel is logged, not thrown.
    static Task<void> send_peripheral_event(PeripheralEventSender& sender, PeripheralEventInternal event) {
        auto sent = co_await sender.send(std::move(event));
        if (!sent) TW_LOG(Level::error, "Error sending notification event: {}", SEND_ERROR);
    }

    // The adapter channel is handled the same way: the send may wait, and a closed channel is only
    // logged.
    Task<void> dispatch_event(CoreBluetoothEvent event) {
        EventSender sender = m_event_sender;
        auto sent = co_await sender.send(std::move(event));
        if (!sent) TW_LOG(Level::error, "Error dispatching event: {}", SEND_ERROR);
    }

    // Merges names. For example, own "Sensor" with advertised "Tag" gives "Sensor [Tag]". Equal
    // names, or no advertised name, keep the object's own name. With no own name, the advertised
    // one is used, which may be none.
    Task<void> on_discovered_peripheral(PeripheralRef peripheral, std::optional<std::string> advertised) {
        const Uuid uuid = utils::nsuuid_to_uuid(peripheral->identifier());
        std::optional<std::string> own = utils::nsstring_to_string(peripheral->name());
        std::optional<std::string> name;
        if (!own) {
            name = std::move(advertised);
        } else if (!advertised || *own == *advertised) {
            name = std::move(own);
        } else {
            name = *own + " [" + *advertised + "]";
        }
        auto it = m_peripherals.find(uuid);
        // The same object is already installed, so only a name update goes out, and none at all
        // when both names are missing.
        if (it != m_peripherals.end() && it->second.peripheral == peripheral) {
            if (name) {
                CoreBluetoothEvent updated = adapter_event::DeviceUpdated{uuid, std::move(*name)};
                co_await dispatch_event(std::move(updated));
            }
            co_return;
        }
        if (it != m_peripherals.end()) {
            TW_LOG(Level::warn, "Replacing a stale same-UUID CoreBluetooth peripheral instance");
            // A different object under a known uuid: the old instance is retired first, so its
            // pending requests are answered before the new one is installed.
            co_await retire_peripheral(uuid);
        }
        co_await install_peripheral(uuid, std::move(peripheral), std::move(name));
    }

    Task<void> install_peripheral(const Uuid& uuid, PeripheralRef peripheral, std::optional<std::string> name) {
        auto [tx, rx] = vk::async::bounded<PeripheralEventInternal>(PERIPHERAL_EVENT_CHANNEL_CAPACITY);
        // A fresh token from the process-wide counter, so requests made under any earlier instance
        // of this uuid fail current().
        auto lifecycle = std::make_shared<PeripheralLifecycle>(next_lifecycle_token());
        // The new record starts with no services and nothing pending.
        m_peripherals.insert_or_assign(uuid, PeripheralInternal{std::move(peripheral), lifecycle, std::move(tx), {}, {}, {}});
        CoreBluetoothEvent discovered = adapter_event::DeviceDiscovered{
            uuid, std::move(name), std::make_shared<PeripheralEventReceiver>(std::move(rx)), std::move(lifecycle)};
        co_await dispatch_event(std::move(discovered));
    }

    Task<void> retire_peripheral(const Uuid& uuid) {
        auto it = m_peripherals.find(uuid);
        if (it == m_peripherals.end()) co_return;
        // The record is moved out and erased first, so callbacks handled after retirement find no
        // match for this uuid.
        PeripheralInternal record = std::move(it->second);
        m_peripherals.erase(it);
        // confirm_disconnect: no request of this generation stays unanswered.
        record.lifecycle->invalidate();
        // A waiting disconnect is answered Ok, because retirement is its completion.
        if (record.pending_disconnect) {
            TidewireReply r = std::move(*record.pending_disconnect);
            record.pending_disconnect.reset();
            answer(std::move(r), reply::Ok{});
        }
        if (record.pending_connection) {
            PendingConnectionDiscovery pending = std::move(*record.pending_connection);
            record.pending_connection.reset();
            answer_err(std::move(pending.reply), DEVICE_DISCONNECTED);
        }
        answer_pending(record.services, DEVICE_DISCONNECTED);
        // The handle hears of the disconnect on its own channel first. The adapter is then told,
        // with the retired lifecycle, so it can match its own handle.
        PeripheralEventInternal last = peripheral_event::Disconnected{};
        co_await send_peripheral_event(record.event_sender, std::move(last));
        CoreBluetoothEvent gone = adapter_event::DeviceDisconnected{uuid, record.lifecycle};
        co_await dispatch_event(std::move(gone));
    }

    Task<void> on_peripheral_disconnect(const Uuid& uuid, PeripheralRef peripheral) {
        TW_LOG(Level::trace, "Got disconnect event!");
        if (matching(uuid, peripheral) == nullptr) {
            TW_LOG(Level::warn, "Ignoring disconnect callback from a stale same-UUID peripheral instance");
            co_return;
        }
        // The object may already be connected again by the time this callback is handled. The
        // state is read before retirement, which invalidates the token.
        const bool reconnected = peripheral->state() == bt::PeripheralState::connected;
        std::optional<std::string> name;
        // The name is read now because installing again needs one, and this path brings no
        // advertisement.
        if (reconnected) name = utils::nsstring_to_string(peripheral->name());
        co_await retire_peripheral(uuid);
        if (reconnected) {
            TW_LOG(Level::warn, "Re-admitting a same-object peripheral that reconnected before disconnect handling");
            // The same object is installed under a fresh token, so handles of the retired instance
            // keep failing, and the adapter receives a new DeviceDiscovered.
            co_await install_peripheral(uuid, std::move(peripheral), std::move(name));
        }
    }

    // ------------------------------------------------------------ connection and discovery

    void on_peripheral_connect(const event::Connected& e) {
        PeripheralInternal* r = matching(e.peripheral_uuid, e.peripheral);
        if (r == nullptr) {
            TW_LOG(Level::warn, "Ignoring connect callback from a stale CoreBluetooth peripheral");
            return;
        }
        if (!r->pending_connection) {
            TW_LOG(Level::warn, "Ignoring connect callback without a pending connection future");
            return;
        }
        // Services from any earlier connection are dropped before discovery, so requests cannot
        // reach them in the meantime.
        r->clear_services();
        std::optional<std::vector<std::string>> services;
        // With no service list in the plan, nullopt is passed and all services are asked for; a
        // list is converted item by item.
        if (r->pending_connection->plan.services) {
            services.emplace();
            for (const auto& u : *r->pending_connection->plan.services) services->push_back(uuid_to_cbuuid(u));
        }
        r->peripheral->discover_services(std::move(services));
    }

    // The record a discovery callback of `kind` works on: the matching one
    // with a pending connect and no error; otherwise nullptr, after the
    // warning or the failure the callback calls for.
    PeripheralInternal* discovery_record(const Uuid& uuid, const PeripheralRef& peripheral, const ErrorText& error,
                                         std::string_view kind) {
        PeripheralInternal* r = matching(uuid, peripheral);
        if (r == nullptr) {
            TW_LOG(Level::warn, "Ignoring {} discovery for a stale CoreBluetooth peripheral", kind);
            return nullptr;
        }
        // An error fails the pending connect and clears the services, or only logs a warning when
        // no connect is pending.
        if (error) {
            r->fail_connection_discovery(kind, *error);
            return nullptr;
        }
        if (!r->pending_connection) {
            TW_LOG(Level::warn, "Ignoring {} discovery without a pending connection future", kind);
            return nullptr;
        }
        return r;
    }

    void on_discovered_services(const event::DiscoveredServices& e) {
        TW_LOG(Level::trace, "Found services!");
        for (const auto& [uuid, _] : e.services) TW_LOG(Level::trace, "{}", uuid.to_string());
        PeripheralInternal* r = discovery_record(e.peripheral_uuid, e.peripheral, e.error, "service");
        if (r == nullptr) return;
        const auto& planned = r->pending_connection->plan.services;
        // An empty result fails the connect even when the plan named no particular service.
        if (e.services.empty()) return r->fail_connection_discovery("service", "no services were returned");
        if (planned) {
            // Every planned service must be returned. For example, plan [A, B] with only A
            // returned fails, naming B.
            for (const auto& u : *planned) {
                if (!e.services.contains(u)) {
                    return r->fail_connection_discovery("service", "requested service " + u.to_string() + " was not returned");
                }
            }
        }
        ServiceMap next;
        for (const auto& [uuid, service] : e.services) {
            // Services outside the plan are left out of the records, so only the requested ones
            // are published.
            if (planned && std::find(planned->begin(), planned->end(), uuid) == planned->end()) continue;
            next.insert_or_assign(uuid, ServiceInternal{service, {}, false});
        }
        r->replace_services(std::move(next));
        // Characteristics are requested for every kept service. Each callback marks its own
        // service, and check_discovered answers the connect after the last one.
        for (auto& [_, s] : r->services) r->peripheral->discover_characteristics(std::nullopt, s.service);
    }

    void on_discovered_characteristics(const event::DiscoveredCharacteristics& e) {
        TW_LOG(Level::trace, "Found characteristics for peripheral {} service {}:", e.peripheral_uuid.to_string(),
               e.service_uuid.to_string());
        for (const auto& [uuid, _] : e.characteristics) TW_LOG(Level::trace, "{}", uuid.to_string());
        PeripheralInternal* r = discovery_record(e.peripheral_uuid, e.peripheral, e.error, "characteristic");
        if (r == nullptr) return;
        auto s = r->services.find(e.service_uuid);
        // A callback for a service outside the current set fails the connect.
        if (s == r->services.end()) {
            return r->fail_connection_discovery("characteristic", "callback service " + e.service_uuid.to_string() +
                                                                      " was not part of the current discovery attempt");
        }
        const bool with_descriptors = r->pending_connection->plan.discover_descriptors;
        CharacteristicMap next;
        for (const auto& [uuid, c] : e.characteristics) next.insert_or_assign(uuid, CharacteristicInternal(c));
        // Replies waiting on the old characteristic records are failed before the map is replaced.
        s->second.answer_pending(UNAVAILABLE);
        s->second.characteristics = std::move(next);
        // A service with no characteristics, or a plan without descriptors, is complete at once;
        // otherwise it waits for one descriptor callback per characteristic.
        if (s->second.characteristics.empty() || !with_descriptors) {
            s->second.discovered = true;
            r->check_discovered();
            return;
        }
        for (auto& [_, c] : s->second.characteristics) r->peripheral->discover_descriptors(c.characteristic);
    }

    void on_discovered_characteristic_descriptors(const event::DiscoveredDescriptors& e) {
        TW_LOG(Level::trace, "Found descriptors for peripheral {} service {} characteristic {}:",
               e.peripheral_uuid.to_string(), e.service_uuid.to_string(), e.characteristic_uuid.to_string());
        for (const auto& [uuid, _] : e.descriptors) TW_LOG(Level::trace, "{}", uuid.to_string());
        PeripheralInternal* r = discovery_record(e.peripheral_uuid, e.peripheral, e.error, "descriptor");
        if (r == nullptr) return;
        // Built before the target is looked up, and discarded when the target is missing.
        DescriptorMap next;
        for (const auto& [uuid, d] : e.descriptors) next.insert_or_assign(uuid, DescriptorInternal(d));
        auto s = r->services.find(e.service_uuid);
        CharacteristicInternal* c = nullptr;
        if (s == r->services.end()) {
            TW_LOG(Level::warn, "Ignoring descriptors for an unknown or retired service");
        } else if (auto found = s->second.characteristics.find(e.characteristic_uuid);
                   found == s->second.characteristics.end()) {
            TW_LOG(Level::warn, "Ignoring descriptors for an unknown or retired characteristic");
        } else {
            c = &found->second;
        }
        // A missing target fails the pending connect and clears the services, as
        // fail_connection_discovery does.
        if (c == nullptr) {
            if (r->complete_connection_discovery_failure("descriptor", "callback target was not part of the current discovery attempt")) {
                r->clear_services();
            } else {
                TW_LOG(Level::warn, "Ignoring {} discovery failure without a pending connection future", "descriptor");
            }
            return;
        }
        // Replies waiting on the descriptors being replaced are failed first.
        for (auto& [_, d] : c->descriptors) d.answer_pending(UNAVAILABLE);
        c->descriptors = std::move(next);
        c->discovered = true;
        // The service completes only once every one of its characteristics has its descriptors;
        // with three characteristics, the third callback calls check_discovered.
        for (const auto& [_, other] : s->second.characteristics) {
            if (!other.discovered) return;
        }
        s->second.discovered = true;
        r->check_discovered();
    }

    void on_peripheral_connection_failed(const event::ConnectionFailed& e) {
        TW_LOG(Level::trace, "Got connection fail event!");
        // A failure without system text gets a generic message.
        const std::string message = e.error ? *e.error : std::string("Connection failed");
        PeripheralInternal* r = matching(e.peripheral_uuid, e.peripheral);
        // An unmatched connection failure is dropped without logging.
        if (r == nullptr) return;
        if (!r->pending_connection) {
            TW_LOG(Level::warn, "Ignoring connection failure without a pending connection future");
            return;
        }
        PendingConnectionDiscovery pending = std::move(*r->pending_connection);
        r->pending_connection.reset();
        answer_err(std::move(pending.reply), message);
    }

    // ------------------------------------------------------------ GATT callbacks

    static void complete_next(ReplyQueue& queue, const ErrorText& error, CoreBluetoothReply success) {
        // Callers check that the queue is not empty first. The oldest reply, at the back, is
        // answered with the error text when there is one, otherwise with `success`.
        TidewireReply r = std::move(queue.back());
        queue.pop_back();
        if (error) {
            answer_err(std::move(r), *error);
        } else {
            answer(std::move(r), std::move(success));
        }
    }

    Task<void> on_characteristic_read(event::CharacteristicValueUpdated& e) {
        PeripheralInternal* r = nullptr;
        CharacteristicInternal* c =
            matching_characteristic(e.peripheral_uuid, e.peripheral, e.service_uuid, e.characteristic_uuid, &r);
        if (c == nullptr) co_return;
        TW_LOG(Level::trace, "Got read event!");
        // A pending read takes the value, so any update that arrives while a read waits answers
        // the oldest read. With no read pending, a successful update is forwarded to the handle as
        // a notification.
        if (!c->read_replies.empty()) {
            complete_next(c->read_replies, e.error, reply::ReadResult{std::move(e.value)});
        } else if (!e.error) {
            PeripheralEventSender sender = r->event_sender;
            PeripheralEventInternal notification = peripheral_event::Notification{e.characteristic_uuid, std::move(e.value)};
            co_await send_peripheral_event(sender, std::move(notification));
        } else {
            TW_LOG(Level::warn, "Ignoring characteristic value callback error without a pending read: {}", *e.error);
        }
    }

    void on_characteristic_written(const event::CharacteristicWritten& e) {
        CharacteristicInternal* c =
            matching_characteristic(e.peripheral_uuid, e.peripheral, e.service_uuid, e.characteristic_uuid);
        if (c == nullptr) return;
        TW_LOG(Level::trace, "Got written event!");
        if (c->write_replies.empty()) {
            TW_LOG(Level::warn, "Ignoring characteristic write callback without a pending future");
            return;
        }
        complete_next(c->write_replies, e.error, reply::Ok{});
    }

    void on_notification_state(const event::NotificationStateUpdated& e) {
        CharacteristicInternal* c =
            matching_characteristic(e.peripheral_uuid, e.peripheral, e.service_uuid, e.characteristic_uuid);
        if (c == nullptr) return;
        TW_LOG(Level::trace, "Got notification-state event: is_notifying={}", e.is_notifying);
        const bool subscribing = !c->subscribe_replies.empty();
        const bool unsubscribing = !c->unsubscribe_replies.empty();
        // When both kinds are waiting, the callback cannot be told apart, so the oldest reply of
        // each kind is failed with the system error or a fixed message.
        if (subscribing && unsubscribing) {
            const std::string text =
                e.error ? *e.error
                        : std::string("Ambiguous CoreBluetooth notification-state callback with both subscribe and unsubscribe pending");
            complete_next(c->subscribe_replies, text, reply::Ok{});
            complete_next(c->unsubscribe_replies, text, reply::Ok{});
            return;
        }
        if (!subscribing && !unsubscribing) {
            TW_LOG(Level::warn, "Ignoring notification-state callback without a pending future");
            return;
        }
        ReplyQueue& queue = subscribing ? c->subscribe_replies : c->unsubscribe_replies;
        ErrorText error = e.error;
        // A success whose state disagrees becomes an error; for example, a pending subscribe
        // answered with is_notifying false.
        if (!error && e.is_notifying != subscribing) {
            error = std::string("CoreBluetooth notification state is_notifying=") + (e.is_notifying ? "true" : "false") +
                    " did not match pending " + (subscribing ? "subscribe" : "unsubscribe") + " request";
        }
        complete_next(queue, error, reply::Ok{});
    }

    DescriptorInternal* matching_descriptor(const Uuid& uuid, const PeripheralRef& peripheral, const Uuid& service,
                                            const Uuid& characteristic, const Uuid& descriptor) {
        CharacteristicInternal* c = matching_characteristic(uuid, peripheral, service, characteristic);
        if (c == nullptr) return nullptr;
        auto d = c->descriptors.find(descriptor);
        return d == c->descriptors.end() ? nullptr : &d->second;
    }

    void on_descriptor_read(event::DescriptorValueUpdated& e) {
        DescriptorInternal* d = matching_descriptor(e.peripheral_uuid, e.peripheral, e.service_uuid,
                                                    e.characteristic_uuid, e.descriptor_uuid);
        if (d == nullptr) return;
        TW_LOG(Level::trace, "Got read event!");
        // Reads are answered in request order, from the back of the queue.
        if (d->read_replies.empty()) {
            TW_LOG(Level::warn, "Ignoring descriptor read callback without a pending future");
            return;
        }
        complete_next(d->read_replies, e.error, reply::ReadResult{std::move(e.value)});
    }

    void on_descriptor_written(const event::DescriptorWritten& e) {
        DescriptorInternal* d = matching_descriptor(e.peripheral_uuid, e.peripheral, e.service_uuid,
                                                    e.characteristic_uuid, e.descriptor_uuid);
        if (d == nullptr) return;
        TW_LOG(Level::trace, "Got written event!");
        if (d->write_replies.empty()) {
            TW_LOG(Level::warn, "Ignoring descriptor write callback without a pending future");
            return;
        }
        complete_next(d->write_replies, e.error, reply::Ok{});
    }

    // Declared so that they are released in this order: the manager, the
    // delegate, the fence sender, the records, the delegate receiver, the
    // event sender, the request receiver.
    RequestReceiver m_request_rx;
    EventSender m_event_sender;
    DelegateEventReceiver m_delegate_rx;
    // At most one record per uuid; the pointers returned by current and matching point in here.
    std::unordered_map<Uuid, PeripheralInternal> m_peripherals;
    // Keeps the delegate channel open for the worker's lifetime, which is why wait_for_message
    // treats its end as a logic error.
    DelegateEventSender m_fence_sender;
    CentralDelegate m_delegate;
    std::shared_ptr<bt::CentralManager> m_manager;
    std::shared_ptr<bt::DispatchQueue> m_queue;
    // The last fence generation issued; only fence_and_handle_delegate_queue advances it.
    std::uint64_t m_fence_generation;
    // Set when the request channel ends; from then on only delegate events are served.
    bool m_request_done = false;
};

// Never finishes on its own: it loops until an exception, such as one of wait_for_message's logic
// errors, ends it.
Task<void> worker_future(RequestReceiver requests, EventSender events, CoreBluetoothInternal::Parts parts,
                         WorkerOptions options) {
    auto worker = CoreBluetoothInternal::create(std::move(requests), std::move(events), std::move(parts), options);
    while (true) co_await worker->wait_for_message();
}

// The worker threads, kept until the process ends (never joined, never detached).
std::mutex g_threads_mutex;
// Allocated and never deleted, so no destructor of a thread object runs at process exit.
std::vector<vk::thread::Thread>* g_threads = new std::vector<vk::thread::Thread>();

}  // namespace

Result<RequestSender> run_corebluetooth_thread(EventSender events, WorkerOptions options) {
    // Authorization is checked on the caller's thread, before any worker state exists.
    bt::Bluetooth& bluetooth = vk::platform::bluetooth();
    const auto authorization = static_cast<std::int64_t>(bluetooth.authorization());
    // These two statuses are refused as permission denied; any other status goes on.
    if (authorization == 1 || authorization == 2) {
        TW_LOG(Level::warn, "Authorization status CBManagerAuthorization({})", authorization);
        return std::unexpected(Error::permission_denied());
    }
    TW_LOG(Level::trace, "Authorization status CBManagerAuthorization({})", authorization);
    auto parts = CoreBluetoothInternal::make_parts(bluetooth);
    if (!parts) {
        // The events' sender goes with this call: the adapter learns that it failed to connect.
        TW_LOG(Level::warn, "{}", parts.error());
        return std::unexpected(Error::other(std::move(parts).error()));
    }
    // The receiver goes to the thread and the sender back to the caller; once every sender is
    // dropped, the request side of wait_for_message ends.
    auto [tx, rx] = vk::async::bounded<CoreBluetoothMessage>(REQUEST_CHANNEL_CAPACITY);
    // The closure takes ownership of the receiver, the event sender and the parts, and runs the
    // worker on a single-threaded runtime.
    auto thread = vk::thread::Thread::spawn(
        std::string(WORKER_THREAD_NAME), {},
        [rx = std::move(rx), events = std::move(events), parts = std::move(*parts), options]() mutable {
            // A single thread and no timers: every wait of the worker is a channel wait.
            auto runtime = vk::async::Runtime::driven("tidewire-worker");
            (void)runtime->block_on(worker_future(std::move(rx), std::move(events), std::move(parts), options));
        });
    // A failure to start the thread is thrown, not returned as a Result.
    if (!thread) throw std::runtime_error("CoreBluetooth worker thread could not be started: " + thread.error().text);
    std::lock_guard lock(g_threads_mutex);
    // Appended under the mutex; the vector only grows.
    g_threads->push_back(std::move(*thread));
    return std::move(tx);
}

}  // namespace tidewire::corebluetooth

#undef TW_LOG
