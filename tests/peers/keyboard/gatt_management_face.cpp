/*
 * Puts the management service's behaviour behind four characteristics of one simulated peripheral
 * by installing GATT handlers on 02, 03, 07 and 08. Every closure holds a shared pointer to one
 * State and records each access in it under its mutex. Configuration chunks written to 02 are
 * reassembled and handed to the model. Reads of 03 alternate between the held and the refreshed
 * record. Frames written to 07 go to the model, and 08 shows the resulting replies. The model is
 * called outside the face's mutex, and the destructor empties the four handlers.
 */
#include "tests/peers/keyboard/gatt_management_face.hpp"

#include "platform/sim/ble_gatt_handlers.hpp"
#include "tests/peers/keyboard/gatt_face.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>

namespace vk::peers::keyboard {

namespace {

std::string hex_of(const platform::bt::Bytes& bytes) {
    std::string out;
    for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

platform::bt::Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace

struct GattManagementFace::State {
    mutable std::mutex mutex;
    std::shared_ptr<ManagementModel> model;
    GattManagementScript script;
    std::deque<std::string> status_texts;
    // Toggled by every status read that the scripted texts do not answer.
    bool refresh_pending = false;
    std::vector<std::uint8_t> collecting;
    std::vector<GattRecord> records;
    std::optional<Frame63> latest;
    // The last reply that differed from `latest`. Reads of 08 show it while the reply is late or
    // stale.
    std::optional<Frame63> previous;
    int late_left = 0;
    int content_writes = 0;
    std::function<void(int)> content_hook;
};

GattManagementFace::GattManagementFace(platform::sim::BluetoothSim& ble, std::string peripheral_uuid,
                                       std::shared_ptr<ManagementModel> model)
    : m_ble(ble), m_uuid(std::move(peripheral_uuid)), m_state(std::make_shared<State>()) {
    m_state->model = std::move(model);
    auto state = m_state;
    auto record = [state](int nn, bool write, bool with_response, const platform::bt::Bytes& bytes) {
        std::lock_guard lock(state->mutex);
        state->records.push_back({nn, write, with_response, write ? hex_of(bytes) : std::string()});
    };

    // ..0002: the configuration reports without their report id.
    platform::sim::set_ble_gatt_handlers(m_uuid, keyboard_gatt_uuid(2),
                            {.on_write = [state, record](const platform::bt::Bytes& body, bool with_response) {
                                 record(2, true, with_response, body);
                                 // A chunk must be at least 63 bytes and start with "S3C". Byte 3
                                 // is not read. Shorter or unmarked writes are only recorded.
                                 if (body.size() < 63 || body[0] != 'S' || body[1] != '3' || body[2] != 'C') return;
                                 const std::uint8_t index = body[4];
                                 const std::uint8_t count = body[5];
                                 // The total is little-endian, so bytes 0x2c, 0x01 give 300.
                                 const std::uint16_t total = static_cast<std::uint16_t>(body[6] | (body[7] << 8));
                                 // The length is capped at 52 because the payload starts at byte
                                 // 11 and 11 + 52 = 63. The copy therefore stays inside the
                                 // minimum frame.
                                 const std::uint8_t length = std::min<std::uint8_t>(body[8], 52);
                                 const std::uint16_t crc = static_cast<std::uint16_t>(body[9] | (body[10] << 8));
                                 std::vector<std::uint8_t> whole;
                                 {
                                     std::lock_guard lock(state->mutex);
                                     // Index 0 discards any unfinished sequence. Later chunks are
                                     // appended in arrival order, with no check that their indexes
                                     // follow on.
                                     if (index == 0) state->collecting.clear();
                                     state->collecting.insert(state->collecting.end(), body.begin() + 11,
                                                              body.begin() + 11 + length);
                                     // Only the chunk whose index is count − 1 completes a
                                     // sequence. With count 3, that is index 2. A count of 0 never
                                     // completes.
                                     if (index + 1 != count) return;
                                     whole = std::exchange(state->collecting, {});
                                 }
                                 (void)state->model->receive_config(whole, whole.size() == total ? crc
                                                                                                : static_cast<std::uint16_t>(~crc));
                             }});

    // ..0003: the refresh model.
    platform::sim::set_ble_gatt_handlers(m_uuid, keyboard_gatt_uuid(3),
                            {.on_read = [state, record]() -> std::optional<platform::bt::Bytes> {
                                 record(3, false, false, {});
                                 std::optional<std::string> battery;
                                 {
                                     std::lock_guard lock(state->mutex);
                                     // Scripted texts are used up first, one per read, and they
                                     // leave the refresh toggle untouched.
                                     if (!state->status_texts.empty()) {
                                         std::string text = std::move(state->status_texts.front());
                                         state->status_texts.pop_front();
                                         return bytes_of(text);
                                     }
                                     // The first read sets the flag and answers the model's
                                     // current status. The next read clears it and answers the
                                     // battery report if one is scripted. So three reads give
                                     // model, battery, model.
                                     const bool refreshed = state->refresh_pending;
                                     state->refresh_pending = !refreshed;
                                     if (refreshed) battery = state->script.battery_report;
                                 }
                                 return bytes_of(battery ? *battery : state->model->status_json());
                             }});

    // ..0007: content frames; ..0008: their replies.
    platform::sim::set_ble_gatt_handlers(m_uuid, keyboard_gatt_uuid(7),
                            {.on_write = [state, record](const platform::bt::Bytes& body, bool with_response) {
                                 record(7, true, with_response, body);
                                 // A write that is not exactly 63 bytes is recorded but not
                                 // counted, and it does not run the hook.
                                 if (body.size() != 63) return;
                                 Frame63 frame{};
                                 std::copy(body.begin(), body.end(), frame.begin());
                                 auto reply = state->model->content_request(frame);
                                 std::function<void(int)> hook;
                                 int n = 0;
                                 {
                                     std::lock_guard lock(state->mutex);
                                     if (reply) {
                                         // A reply identical to the latest leaves `previous`
                                         // unchanged. Each new reply restarts the late countdown.
                                         // When the model returns none, the latest reply is kept,
                                         // but the write is still counted.
                                         if (state->latest != reply) state->previous = state->latest;
                                         state->latest = reply;
                                         state->late_left = state->script.reply_late_reads;
                                     }
                                     n = ++state->content_writes;
                                     hook = state->content_hook;
                                 }
                                 // The hook is copied under the lock and run after it is released.
                                 // This lets the hook call `records()` or `set_script()` without
                                 // deadlocking on the non-recursive mutex.
                                 if (hook) hook(n);
                             }});
    platform::sim::set_ble_gatt_handlers(m_uuid, keyboard_gatt_uuid(8),
                            {.on_read = [state, record]() -> std::optional<platform::bt::Bytes> {
                                 record(8, false, false, {});
                                 std::lock_guard lock(state->mutex);
                                 std::optional<Frame63> shown = state->latest;
                                 // Stale mode takes precedence and does not consume `late_left`.
                                 // With `reply_late_reads` 2, two reads show the previous reply
                                 // and the third shows the latest.
                                 if (state->script.stale_replies) {
                                     shown = state->previous;
                                 } else if (state->late_left > 0) {
                                     --state->late_left;
                                     shown = state->previous;
                                 }
                                 // Before any reply, 08 answers 63 zero bytes.
                                 if (!shown) return platform::bt::Bytes(63, 0);
                                 return platform::bt::Bytes(shown->begin(), shown->end());
                             }});
}

GattManagementFace::~GattManagementFace() {
    for (int nn : {2, 3, 7, 8}) platform::sim::set_ble_gatt_handlers(m_uuid, keyboard_gatt_uuid(nn), {});
}

void GattManagementFace::set_script(GattManagementScript script) {
    std::lock_guard lock(m_state->mutex);
    // Status texts restart from the new script's list. The refresh toggle, the late countdown and
    // the stored replies are left as they are.
    m_state->status_texts.assign(script.status_texts.begin(), script.status_texts.end());
    m_state->script = std::move(script);
}

void GattManagementFace::on_content_write(std::function<void(int)> hook) {
    std::lock_guard lock(m_state->mutex);
    m_state->content_hook = std::move(hook);
}

std::vector<GattRecord> GattManagementFace::records() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->records;
}

std::vector<GattRecord> GattManagementFace::writes(int characteristic) const {
    std::vector<GattRecord> out;
    // The filter works on a copy of the records taken under the lock, so concurrent accesses do
    // not disturb it.
    for (auto& r : records()) {
        if (r.write && r.characteristic == characteristic) out.push_back(r);
    }
    return out;
}

std::size_t GattManagementFace::reads(int characteristic) const {
    std::size_t n = 0;
    // A matching read adds 1 and anything else adds 0.
    for (const auto& r : records()) n += !r.write && r.characteristic == characteristic;
    return n;
}

}  // namespace vk::peers::keyboard
