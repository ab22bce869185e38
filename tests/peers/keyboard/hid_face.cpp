/*
 * Plays the keyboard's vendor HID interface on a plugged simulated device. The constructor hooks
 * on_feature and on_get into the device, and every scripted or observed value lives in one shared
 * State behind a single mutex. Incoming feature reports take one of three paths: status requests
 * get status-response chunks through answer_status, configuration chunks are gathered and
 * acknowledged, and content requests leave a pending reply that later 0x19 gets read. Every
 * outgoing frame goes through send_frame, which applies the current input shape. Late answers are
 * queued through schedule, and the destructor sets closing and then cancels or joins them.
 */
#include "tests/peers/keyboard/hid_face.hpp"

#include "base/time/manual_clock.hpp"

#include <algorithm>
#include <optional>
#include <thread>

namespace vk::peers::keyboard {

namespace {

// Writes v little-endian: 0x1234 becomes 0x34 then 0x12.
void put_u16(std::uint8_t* at, std::uint16_t v) {
    at[0] = static_cast<std::uint8_t>(v & 0xFF);
    at[1] = static_cast<std::uint8_t>(v >> 8);
}
// Little-endian with the lowest byte first, like put_u16.
void put_u32(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF);
}
// Reads four bytes little-endian, the inverse of put_u32; the caller keeps at[0] to at[3] in
// bounds.
std::uint32_t get_u32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
           (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

}  // namespace

// Descriptor of the keyboard over USB. It shares its strings, usage page and usage with the
// Bluetooth one and differs in vendor id, product id and bus type.
platform::HidDeviceInfo keyboard_usb_info(std::string path) {
    return {.path = std::move(path),
            .vendor_id = 0x303A,
            .product_id = 0x1006,
            .product_string = "Vellumkey AI",
            .manufacturer_string = "Tolvane",
            .usage_page = 0xFF00,
            .usage = 0x0002,
            .bus_type = platform::HidBusType::usb};
}

platform::HidDeviceInfo keyboard_bluetooth_info(std::string path) {
    return {.path = std::move(path),
            .vendor_id = 0x3A02,
            .product_id = 0x0630,
            .product_string = "Vellumkey AI",
            .manufacturer_string = "Tolvane",
            .usage_page = 0xFF00,
            .usage = 0x0002,
            .bus_type = platform::HidBusType::bluetooth};
}

// Each byte is XORed into the high byte, then shifted out most significant bit first, folding in
// 0x1021 whenever a set top bit leaves. Starting from 0xFFFF, an empty span returns 0xFFFF
// unchanged.
std::uint16_t peer_crc16(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t byte : bytes) {
        crc ^= static_cast<std::uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
        }
    }
    return crc;
}

// Everything the scripts, the device callbacks and the late answers share. Each field is read and
// written under mutex, and schedule's wakes hold State through a shared_ptr so a late wake still
// finds it.
struct HidFace::State {
    std::mutex mutex;
    InputShape shape = InputShape::with_report_id;
    std::string status_json = R"({"schema":"ai_keyboard.config_status.v1","phase":"idle","status":"ok"})";
    StatusFault status_fault = StatusFault::none;
    ContentScript content;
    ConfigAckScript ack;
    // Counts every 0x18 request, ignored ones included, and is compared against
    // content.ignore_requests; set_content_script resets it.
    int content_requests = 0;
    // The one content request awaiting 0x19 gets. A newer answered request replaces it, and a get
    // never clears it, so repeated gets read the same request.
    struct Pending {
        std::uint32_t request;
        std::array<std::uint8_t, 16> transaction;
        time::Instant due;
        // The model's reply, when one is attached.
        std::optional<Frame63> reply;
    };
    std::optional<Pending> pending;
    // Chunks of the configuration payload gathered since the last index 0. config_done keeps the
    // last payload whose size matched its declared total.
    std::vector<std::uint8_t> config_collecting;
    std::vector<std::uint8_t> config_done;

    std::shared_ptr<ManagementModel> model;
    // Consumed front first by status requests, and only while a model is attached.
    std::deque<StatusReplyScript> status_replies;
    std::function<void()> status_hook;
    std::size_t status_requests = 0;
    // Scheduled wakes not yet run; each run decrements it, even after closing.
    std::size_t wakes = 0;
    // Wake ids serve the manual clock and threads serve any other clock, so the destructor can
    // cancel or join whichever kind exists.
    std::vector<time::ManualClock::WakeId> wake_ids;
    std::vector<std::thread> timers;
    // Once set, schedule registers nothing new and queued wakes return without running their work.
    bool closing = false;
};

HidFace::HidFace(platform::sim::HidSim& hid, platform::HidDeviceInfo info, time::Clock& clock)
    : m_device(hid.plug(std::move(info))), m_clock(clock), m_state(std::make_shared<State>()) {
    // Both callbacks capture this, which is why the destructor clears them before anything else.
    m_device.on_feature_report([this](const HidBytes& report) { on_feature(report); });
    m_device.on_get_feature_report([this](std::uint8_t id) { return on_get(id); });
}

// The device stays plugged in the world after the face is gone: it must not
// call back into it.
HidFace::~HidFace() {
    m_device.on_feature_report({});
    m_device.on_get_feature_report({});
    // Timers and wake ids are moved out under the lock and handled after it is released. A timer
    // thread's run needs the same mutex to finish, so joining under the lock would deadlock.
    std::vector<std::thread> timers;
    std::vector<time::ManualClock::WakeId> wakes;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->closing = true;
        timers.swap(m_state->timers);
        wakes.swap(m_state->wake_ids);
    }
    // Wakes on a manual clock are cancelled. With any other clock each timer thread is joined,
    // which can wait out its full sleep, because closing stops only the work, not the sleep.
    if (auto* manual = m_clock.as_manual()) {
        for (auto id : wakes) manual->cancel(id);
    }
    for (auto& t : timers) t.join();
}

void HidFace::attach_model(std::shared_ptr<ManagementModel> model) {
    std::lock_guard lock(m_state->mutex);
    m_state->model = std::move(model);
}

void HidFace::script_status_replies(std::vector<StatusReplyScript> replies) {
    std::lock_guard lock(m_state->mutex);
    m_state->status_replies.assign(replies.begin(), replies.end());
}

void HidFace::on_status_request(std::function<void()> hook) {
    std::lock_guard lock(m_state->mutex);
    m_state->status_hook = std::move(hook);
}

std::size_t HidFace::status_requests() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->status_requests;
}

std::size_t HidFace::scheduled_wakes() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->wakes;
}

// The wake is counted before it is registered, so scheduled_wakes already includes it. The copy of
// m_state inside run keeps State alive however long the wake waits.
void HidFace::schedule(time::Duration delay, std::function<void()> work) {
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->closing) return;
        ++m_state->wakes;
    }
    auto run = [state = m_state, work = std::move(work)] {
        {
            std::lock_guard inner(state->mutex);
            --state->wakes;
            if (state->closing) return;
        }
        work();
    };
    // Registered without the lock: a wake already due runs at once.
    if (auto* manual = m_clock.as_manual()) {
        // On a manual clock the wake fires when the test advances time to now + delay; its id is
        // kept so it can be cancelled.
        const auto id = manual->call_at(m_clock.now() + delay, std::move(run));
        std::lock_guard lock(m_state->mutex);
        m_state->wake_ids.push_back(id);
    } else {
        std::lock_guard lock(m_state->mutex);
        // Any other clock gets one thread per wake that sleeps for delay and then runs. The thread
        // captures this, so it must be joined before the face is destroyed.
        m_state->timers.emplace_back([this, delay, run = std::move(run)] {
            m_clock.sleep_for(delay);
            run();
        });
    }
}

void HidFace::set_shape(InputShape shape) {
    std::lock_guard lock(m_state->mutex);
    m_state->shape = shape;
}
void HidFace::set_status_json(std::string json) {
    std::lock_guard lock(m_state->mutex);
    m_state->status_json = std::move(json);
}
void HidFace::set_status_fault(StatusFault fault) {
    std::lock_guard lock(m_state->mutex);
    m_state->status_fault = fault;
}
// Resetting the request count and the pending reply makes a new script start from a clean slate:
// its ignore_requests counts from the next request.
void HidFace::set_content_script(ContentScript script) {
    std::lock_guard lock(m_state->mutex);
    m_state->content = std::move(script);
    m_state->content_requests = 0;
    m_state->pending.reset();
}
void HidFace::set_config_ack(ConfigAckScript script) {
    std::lock_guard lock(m_state->mutex);
    m_state->ack = script;
}

// Keeps the device's feature reports whose first byte is report_id, in the order they were
// received, and skips empty ones.
std::vector<HidBytes> HidFace::feature_reports(std::uint8_t report_id) const {
    std::vector<HidBytes> out;
    for (auto& r : m_device.feature_reports()) {
        if (!r.empty() && r[0] == report_id) out.push_back(std::move(r));
    }
    return out;
}

std::vector<std::uint8_t> HidFace::config_payload() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->config_done;
}

// with_report_id yields 64 bytes led by 0x11, while bare sends the 63-byte body alone. The shape
// is read under the lock, but the report is sent without it.
void HidFace::send_frame(const std::array<std::uint8_t, 63>& body) {
    InputShape shape;
    {
        std::lock_guard lock(m_state->mutex);
        shape = m_state->shape;
    }
    HidBytes report;
    if (shape == InputShape::with_report_id) report.push_back(0x11);
    report.insert(report.end(), body.begin(), body.end());
    m_device.send_input(std::move(report));
}

// The header is kind, index, count and a length byte. The length defaults to data.size(), and
// declared_length lets a test declare one that disagrees with the data. At most 59 data bytes fit
// after the four-byte header; the rest is dropped and unused bytes stay zero.
void HidFace::send_body(std::uint8_t kind, std::uint8_t index, std::uint8_t count, std::span<const std::uint8_t> data,
                        std::optional<std::uint8_t> declared_length) {
    std::array<std::uint8_t, 63> body{};
    body[0] = kind;
    body[1] = index;
    body[2] = count;
    body[3] = declared_length.value_or(static_cast<std::uint8_t>(data.size()));
    std::copy_n(data.begin(), std::min<std::size_t>(data.size(), 59), body.begin() + 4);
    send_frame(body);
}

void HidFace::send_raw(HidBytes bytes) { m_device.send_input(std::move(bytes)); }

// The count rounds up and is at least one. A 130-byte text with chunk_size 59 gives 3 chunks of
// 59, 59 and 12 bytes, and an empty text still sends one chunk with no data. The inner min keeps n
// at zero, instead of underflowing, once start passes the text's end.
void HidFace::send_fixed_text(std::string_view text, std::size_t chunk_size) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t count = std::max<std::size_t>(1, (text.size() + chunk_size - 1) / chunk_size);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t start = i * chunk_size;
        const std::size_t n = std::min(chunk_size, text.size() - std::min(start, text.size()));
        send_body(1, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(count), std::span(bytes + start, n));
    }
}

void HidFace::send_hotkey(std::string_view name, bool released) {
    // Kind 2, whose data is a state byte (2 for released, 1 for pressed) followed by the name's
    // bytes.
    std::vector<std::uint8_t> data{static_cast<std::uint8_t>(released ? 2 : 1)};
    data.insert(data.end(), name.begin(), name.end());
    send_body(2, 0, 1, data);
}

void HidFace::send_host_action(std::string_view id) {
    // Kind 5, whose data is the id's bytes.
    send_body(5, 0, 1, std::span(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()));
}

// The face-wide status_fault applies unless this reply's script names wrong_request_id or bad_crc,
// which override it. Each chunk is kind 4 with its index and count and a length of 9 plus its
// text. Then come a 1, the request id, the whole text's length and CRC, and up to 50 bytes of text
// from offset 13. A 120-byte text makes 3 chunks carrying 50, 50 and 20 bytes, with lengths 59, 59
// and 29; an empty text makes none.
void HidFace::answer_status(std::uint32_t request, const StatusReplyScript& script, const std::string& json) {
    StatusFault fault;
    {
        std::lock_guard lock(m_state->mutex);
        fault = m_state->status_fault;
    }
    if (script.kind == StatusReplyScript::Kind::wrong_request_id) fault = StatusFault::wrong_request_id;
    if (script.kind == StatusReplyScript::Kind::bad_crc) fault = StatusFault::bad_crc;
    if (fault == StatusFault::wrong_request_id) request += 1;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(json.data());
    std::uint16_t crc = peer_crc16(std::span(bytes, json.size()));
    // Flipping the lowest bit makes the CRC disagree with the text.
    if (fault == StatusFault::bad_crc) crc ^= 0x0001;
    const std::size_t count = (json.size() + 49) / 50;
    std::vector<std::array<std::uint8_t, 63>> chunks;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t n = std::min<std::size_t>(50, json.size() - i * 50);
        std::array<std::uint8_t, 63> body{};
        body[0] = 4;
        body[1] = static_cast<std::uint8_t>(i);
        body[2] = static_cast<std::uint8_t>(count);
        body[3] = static_cast<std::uint8_t>(9 + n);
        body[4] = 1;
        put_u32(&body[5], request);
        put_u16(&body[9], static_cast<std::uint16_t>(json.size()));
        put_u16(&body[11], crc);
        std::copy_n(bytes + i * 50, n, body.begin() + 13);
        chunks.push_back(body);
    }
    // 60 is above the 59 that any chunk declares. The swap needs two chunks, so a one-chunk text
    // is sent unchanged.
    if (fault == StatusFault::bad_length && !chunks.empty()) chunks[0][3] = 60;
    if (fault == StatusFault::chunk_order && chunks.size() > 1) std::swap(chunks[0], chunks[1]);
    for (const auto& chunk : chunks) send_frame(chunk);
}

// Dispatches on the report id and a three-byte tag. A report that matches none of the three, or is
// shorter than its minimum, is ignored.
void HidFace::on_feature(const HidBytes& report) {
    if (report.empty()) return;
    // Status request: the request id sits in bytes 5 to 8 and is echoed back in every chunk.
    if (report[0] == 0x13 && report.size() >= 17 && report[1] == 'S' && report[2] == '3' && report[3] == 'R') {
        const std::uint32_t request = get_u32(&report[5]);
        std::string json;
        StatusReplyScript script;
        std::function<void()> hook;
        {
            std::lock_guard lock(m_state->mutex);
            ++m_state->status_requests;
            hook = m_state->status_hook;
            if (m_state->model) {
                json = m_state->model->status_json();
                if (!m_state->status_replies.empty()) {
                    script = m_state->status_replies.front();
                    m_state->status_replies.pop_front();
                }
            } else {
                json = m_state->status_json;
            }
        }
        // The hook runs outside the lock because it may send frames, and send_frame takes the same
        // non-recursive mutex.
        if (hook) hook();
        if (script.kind == StatusReplyScript::Kind::never) return;
        if (script.kind == StatusReplyScript::Kind::raw) json = script.json;
        if (script.late > time::Duration::zero()) {
            // The lambda copies the request, script and text, because this call's locals are gone
            // by the time the wake fires.
            schedule(script.late, [this, request, script, json] { answer_status(request, script, json); });
        } else {
            answer_status(request, script, json);
        }
        return;
    }
    // Configuration chunk: index at 5, count at 6, total length at 7 and 8, chunk length at 9, CRC
    // at 10 and 11, and data from 12, all little-endian. Capping length at 52 keeps 12 + length
    // within the 64 bytes checked.
    if (report[0] == 0x10 && report.size() >= 64 && report[1] == 'S' && report[2] == '3' && report[3] == 'C') {
        const std::uint8_t index = report[5];
        const std::uint8_t count = report[6];
        const std::uint16_t total = static_cast<std::uint16_t>(report[7] | (report[8] << 8));
        const std::uint8_t length = std::min<std::uint8_t>(report[9], 52);
        const std::uint16_t crc = static_cast<std::uint16_t>(report[10] | (report[11] << 8));
        ConfigAckScript ack;
        std::vector<std::uint8_t> whole;
        std::shared_ptr<ManagementModel> model;
        {
            std::lock_guard lock(m_state->mutex);
            auto& collecting = m_state->config_collecting;
            // Index 0 starts a new payload. Only the chunk with index count - 1 completes it;
            // earlier chunks return after appending.
            if (index == 0) collecting.clear();
            collecting.insert(collecting.end(), report.begin() + 12, report.begin() + 12 + length);
            if (index + 1 != count) return;
            whole = std::move(collecting);
            collecting.clear();
            ack = m_state->ack;
            model = m_state->model;
            // A payload whose size misses the total is still acknowledged but is not kept as
            // config_done.
            if (whole.size() == total) m_state->config_done = whole;
        }
        if (model) {
            // A size mismatch reaches the model as the complement of the sent CRC instead of the
            // CRC itself.
            const auto got = model->receive_config(whole, whole.size() == total ? crc : static_cast<std::uint16_t>(~crc));
            // Acknowledgement data: phase, ok, the byte count and CRC as u16 at 2 and 4, and the
            // saved flag at 6, sent as a kind-3 body.
            std::array<std::uint8_t, 7> data{got.phase, static_cast<std::uint8_t>(got.ok ? 1 : 0), 0, 0, 0, 0,
                                             static_cast<std::uint8_t>(got.saved ? 1 : 0)};
            put_u16(&data[2], got.bytes);
            put_u16(&data[4], got.crc16);
            send_body(3, 0, 1, data);
            return;
        }
        // Without a model the acknowledgement uses ConfigAckScript's phase. ok needs both the size
        // and the CRC to match, and saved is set only when ok is.
        const bool ok = whole.size() == total && peer_crc16(whole) == crc;
        std::array<std::uint8_t, 7> data{ack.phase, static_cast<std::uint8_t>(ok ? 1 : 0), 0, 0, 0, 0,
                                         static_cast<std::uint8_t>(ok && ack.saved ? 1 : 0)};
        put_u16(&data[2], static_cast<std::uint16_t>(whole.size()));
        put_u16(&data[4], peer_crc16(whole));
        send_body(3, 0, 1, data);
        return;
    }
    // Content request: ignored requests and silent scripts return early and leave any earlier
    // pending reply in place.
    if (report[0] == 0x18 && report.size() >= 64 && report[1] == 'V' && report[2] == 'C') {
        std::shared_ptr<ManagementModel> model;
        {
            std::lock_guard lock(m_state->mutex);
            const int n = ++m_state->content_requests;
            // With ignore_requests 2, requests one and two return here and the third is the first
            // to be answered.
            if (m_state->content.silent || n <= m_state->content.ignore_requests) return;
            model = m_state->model;
        }
        std::optional<Frame63> reply;
        if (model) {
            Frame63 frame{};
            // The model sees the report without its id byte.
            std::copy_n(report.begin() + 1, 63, frame.begin());
            reply = model->content_request(frame);
            // A model that declines leaves the earlier pending reply, if any, as it was.
            if (!reply) return;
        }
        std::lock_guard lock(m_state->mutex);
        // The reply is due content.late after now. The request id comes from bytes 5 to 8 and the
        // 16-byte transaction from bytes 9 to 24.
        State::Pending pending{get_u32(&report[5]), {}, m_clock.now() + m_state->content.late, reply};
        std::copy_n(report.begin() + 9, 16, pending.transaction.begin());
        m_state->pending = pending;
    }
}

// Only id 0x19 is served. With no pending request, or before it is due with early set to zeros,
// the frame is all zeros. A due model reply is returned verbatim. Otherwise the frame is built
// from the script: 'V', 'R', 1, result, the request id at 4, the transaction at 8, value at 24,
// the data length at 28 and up to 34 data bytes from 29.
std::optional<HidBytes> HidFace::on_get(std::uint8_t report_id) {
    if (report_id != 0x19) return std::nullopt;
    std::lock_guard lock(m_state->mutex);
    const ContentScript& script = m_state->content;
    std::array<std::uint8_t, 63> frame{};
    if (m_state->pending) {
        const auto& pending = *m_state->pending;
        const bool due = m_clock.now() >= pending.due;
        if (pending.reply && due) {
            frame = *pending.reply;
        } else if (due || script.early != EarlyReply::zeros) {
            frame[0] = 'V';
            frame[1] = 'R';
            frame[2] = 1;
            frame[3] = script.result;
            // Before the due time, wrong_request answers with the request id plus one.
            put_u32(&frame[4], !due && script.early == EarlyReply::wrong_request ? pending.request + 1 : pending.request);
            std::copy(pending.transaction.begin(), pending.transaction.end(), frame.begin() + 8);
            put_u32(&frame[24], script.value);
            const std::size_t n = std::min<std::size_t>(script.data.size(), 34);
            frame[28] = static_cast<std::uint8_t>(n);
            std::copy_n(script.data.begin(), n, frame.begin() + 29);
            // nonzero_tail marks the byte just after the data, and only when the data leaves room
            // for it.
            if (!due && script.early == EarlyReply::nonzero_tail && n < 34) frame[29 + n] = 0xA5;
        }
    }
    HidBytes out;
    // short_form drops the leading 0x19, so the read is the 63-byte frame alone.
    if (!script.short_form) out.push_back(0x19);
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

}  // namespace vk::peers::keyboard
