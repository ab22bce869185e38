/*
 * Simulates a keyboard's firmware updater on the simulated HID bus. Requests arrive as 63-byte
 * "VKFW" frames behind report id 0x16, either as output reports, answered at once with input
 * reports, or as feature reports, whose answers are queued for later gets of report 0x17. Each
 * request is parsed, logged in `requests` and answered from a per-device Flash record that moves
 * through prepare, sequential writes, a SHA-256 checked commit and, after a reboot, installation
 * of the committed image. A reboot drops the device shortly after its answer and plugs it back
 * after the scripted off time, timed by manual-clock wakes or by threads. All state sits in one
 * shared State under one mutex, and device calls are made outside that lock.
 */
#include "tests/peers/keyboard/firmware_face.hpp"

#include "base/crypto/crypto.hpp"
#include "base/time/manual_clock.hpp"

#include <algorithm>
#include <deque>
#include <thread>

namespace vk::peers::keyboard {

namespace {

constexpr std::size_t FRAME = 63;
constexpr std::uint8_t OUT_ID = 0x16;
constexpr std::uint8_t IN_ID = 0x17;
constexpr std::size_t MAX_PAYLOAD = 35;
// The largest image size PREPARE accepts, 16 MiB = 16777216 bytes.
constexpr std::uint32_t PARTITION_BYTES = 16u * 1024 * 1024;
// A real keyboard answers its reboot request before it drops off the bus.
constexpr auto REBOOT_DROP_DELAY = std::chrono::milliseconds(50);

enum : std::uint8_t { OP_STATUS = 1, OP_PREPARE = 2, OP_WRITE = 3, OP_COMMIT = 4, OP_REBOOT = 6 };
enum : std::uint8_t {
    ST_OK = 2,
    ST_COMMITTED = 3,
    ST_BUSY = 4,
    ST_REJECTED = 8,
    ST_TOO_LARGE = 10,
    ST_OUT_OF_ORDER = 11,
    ST_DIGEST = 13,
    ST_REBOOTING = 16,
};

// Little-endian, so 0x11223344 is stored as 44 33 22 11.
void put_u32(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF);
}
std::uint32_t get_u32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
           (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

struct Frame {
    std::uint8_t opcode = 0;
    std::uint8_t status = 0;
    std::uint32_t session = 0;
    std::uint32_t sequence = 0;
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    std::vector<std::uint8_t> payload;
};

// Gives nullopt for short input, a wrong magic or version, a length over 35, or a CRC mismatch;
// bytes after the 63rd are ignored. Only the stated payload length is copied, so the unused part
// of 24..58 is covered by the CRC but not otherwise checked.
std::optional<Frame> parse(std::span<const std::uint8_t> f) {
    if (f.size() < FRAME || f[0] != 'V' || f[1] != 'K' || f[2] != 'F' || f[3] != 'W' || f[4] != 1 ||
        f[7] > MAX_PAYLOAD)
        return std::nullopt;
    if (get_u32(&f[59]) != peer_crc32(f.subspan(0, 59))) return std::nullopt;
    Frame r;
    r.opcode = f[5];
    r.status = f[6];
    r.session = get_u32(&f[8]);
    r.sequence = get_u32(&f[12]);
    r.a = get_u32(&f[16]);
    r.b = get_u32(&f[20]);
    r.payload.assign(f.begin() + 24, f.begin() + 24 + f[7]);
    return r;
}

// The reverse of parse. A payload longer than 35 bytes is cut to 35, and bad_crc flips the lowest
// CRC bit, so the stored CRC never matches a frame that otherwise looks right.
std::array<std::uint8_t, FRAME> build(const Frame& r, bool bad_crc) {
    std::array<std::uint8_t, FRAME> f{};
    f[0] = 'V';
    f[1] = 'K';
    f[2] = 'F';
    f[3] = 'W';
    f[4] = 1;
    f[5] = r.opcode;
    f[6] = r.status;
    const std::size_t n = std::min(r.payload.size(), MAX_PAYLOAD);
    f[7] = static_cast<std::uint8_t>(n);
    put_u32(&f[8], r.session);
    put_u32(&f[12], r.sequence);
    put_u32(&f[16], r.a);
    put_u32(&f[20], r.b);
    std::copy_n(r.payload.begin(), n, f.begin() + 24);
    std::uint32_t crc = peer_crc32(std::span<const std::uint8_t>(f.data(), 59));
    if (bad_crc) crc ^= 0x0000'0001;
    put_u32(&f[59], crc);
    return f;
}

// With bare, the 63 frame bytes are returned as they are; otherwise the result is 64 bytes with
// report id 0x17 first.
HidBytes as_read(const std::array<std::uint8_t, FRAME>& f, bool bare) {
    if (bare) return HidBytes(f.begin(), f.end());
    HidBytes out(FRAME + 1, IN_ID);
    std::copy(f.begin(), f.end(), out.begin() + 1);
    return out;
}

// Per-device staging: digest, release_seq and size come from PREPARE, bytes grow through WRITE,
// committed is set by a matching COMMIT, and installed holds the image that a reboot booted.
struct Flash {
    std::array<std::uint8_t, 32> digest{};
    std::uint32_t release_seq = 0;
    std::uint32_t size = 0;
    std::vector<std::uint8_t> bytes;
    bool prepared = false;
    bool committed = false;
    std::vector<std::uint8_t> installed;
};

}  // namespace

// The reflected CRC-32 with polynomial 0xEDB88320 and all-ones initial value and final xor, as in
// zlib; the ASCII "123456789" gives 0xCBF43926.
std::uint32_t peer_crc32(std::span<const std::uint8_t> bytes) {
    std::uint32_t crc = 0xFFFF'FFFF;
    for (std::uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB8'8320 : crc >> 1;
    }
    return ~crc;
}

// Held through a shared_ptr so that a scheduled wake, which captures it, keeps it alive and can
// still see `closing`.
struct FirmwareFace::State {
    mutable std::mutex mutex;
    FirmwareUnit unit;
    // `units` keeps the last known state of each device id, while `unit` is the one currently
    // plugged.
    std::map<std::uint64_t, FirmwareUnit> units;
    std::map<std::uint64_t, Flash> flash;
    FirmwareScript script;
    std::vector<FirmwareFaceRequest> requests;
    std::optional<platform::sim::SimHidDevice> device;
    // What the next 0x17 gets answer; the last answer is repeated once they run out.
    std::deque<HidBytes> feature_replies;
    std::optional<HidBytes> last_feature_reply;
    // A content request waiting for its 0x19 get: its request number and transaction.
    std::optional<std::pair<std::uint32_t, std::array<std::uint8_t, 16>>> content_pending;
    // Counts wakes that are scheduled but have not run yet.
    std::size_t wakes = 0;
    time::Duration delay_spent{0};
    std::vector<time::ManualClock::WakeId> wake_ids;
    std::vector<std::thread> timers;
    bool closing = false;
    // Between a reboot's start and the unit's return.
    bool rebooting = false;
};

// The device is plugged at once and its handlers installed, so the face is usable from
// construction.
FirmwareFace::FirmwareFace(platform::sim::HidSim& hid, platform::HidDeviceInfo info, FirmwareUnit unit,
                           time::Clock& clock)
    : m_hid(hid), m_info(std::move(info)), m_clock(clock), m_state(std::make_shared<State>()) {
    m_state->unit = unit;
    m_state->units[unit.device_id] = unit;
    attach(unit);
}

// Sets closing and takes the pending threads and wake ids under the lock, then cancels and joins
// outside it, because a running wake takes the same mutex. A wake that still fires returns on
// seeing closing, and detach then clears the handlers and unplugs.
FirmwareFace::~FirmwareFace() {
    std::vector<std::thread> timers;
    std::vector<time::ManualClock::WakeId> wakes;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->closing = true;
        timers.swap(m_state->timers);
        wakes.swap(m_state->wake_ids);
    }
    if (auto* manual = m_clock.as_manual()) {
        for (auto id : wakes) manual->cancel(id);
    }
    for (auto& t : timers) t.join();
    detach();
}

void FirmwareFace::set_script(FirmwareScript script) {
    std::lock_guard lock(m_state->mutex);
    m_state->script = std::move(script);
}

// Takes the device out and clears the queued feature replies under the lock, then clears its three
// handlers and unplugs outside it. A second call finds no device and does nothing.
void FirmwareFace::detach() {
    std::optional<platform::sim::SimHidDevice> device;
    {
        std::lock_guard lock(m_state->mutex);
        device = std::exchange(m_state->device, std::nullopt);
        m_state->feature_replies.clear();
        m_state->last_feature_reply.reset();
    }
    if (!device) return;
    device->on_output_report({});
    device->on_feature_report({});
    device->on_get_feature_report({});
    m_hid.unplug(m_info.path);
}

// Does nothing while a device is plugged. With a unit, the stored entry for that device id is set
// to the given unit whether or not it was known; without one, as after a reboot, the current unit
// comes back as it stands.
void FirmwareFace::attach(std::optional<FirmwareUnit> unit) {
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->device) return;
        if (unit) {
            // A known keyboard keeps what it had; a new one starts as given.
            auto [it, fresh] = m_state->units.try_emplace(unit->device_id, *unit);
            if (!fresh) it->second = *unit;
            m_state->unit = it->second;
        }
        m_state->device = m_hid.plug(m_info);
    }
    install_handlers();
}

bool FirmwareFace::attached() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->device.has_value();
}

FirmwareUnit FirmwareFace::unit() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->unit;
}

std::vector<FirmwareFaceRequest> FirmwareFace::requests() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->requests;
}

std::vector<std::uint8_t> FirmwareFace::stored_bytes(std::uint64_t device_id) const {
    std::lock_guard lock(m_state->mutex);
    auto it = m_state->flash.find(device_id);
    return it == m_state->flash.end() ? std::vector<std::uint8_t>{} : it->second.bytes;
}

std::vector<std::uint8_t> FirmwareFace::installed_image(std::uint64_t device_id) const {
    std::lock_guard lock(m_state->mutex);
    auto it = m_state->flash.find(device_id);
    return it == m_state->flash.end() ? std::vector<std::uint8_t>{} : it->second.installed;
}

// Stages a prepared, uncommitted image as if an earlier run had written `bytes`, so a later
// PREPARE with the same digest, sequence and size resumes at bytes.size().
void FirmwareFace::preload(std::uint64_t device_id, const std::array<std::uint8_t, 32>& digest,
                           std::uint32_t release_seq, std::uint32_t size, std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(m_state->mutex);
    Flash& f = m_state->flash[device_id];
    f.digest = digest;
    f.release_seq = release_seq;
    f.size = size;
    f.bytes = std::move(bytes);
    f.prepared = true;
    f.committed = false;
}

std::size_t FirmwareFace::scheduled_wakes() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->wakes;
}

time::Duration FirmwareFace::delay_spent() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->delay_spent;
}

// Installs the three device callbacks on a copy of the device taken under the lock.
void FirmwareFace::install_handlers() {
    std::optional<platform::sim::SimHidDevice> device;
    {
        std::lock_guard lock(m_state->mutex);
        device = m_state->device;
    }
    if (!device) return;

    // What to do once the reply is out.
    enum class After { nothing, unplug, reboot, committed };

    // Answers one request: the reads to deliver and what follows.
    auto answer = [this](FirmwareFaceChannel channel,
                         const HidBytes& report) -> std::pair<std::vector<HidBytes>, After> {
        // A request must be at least 64 bytes and start with 0x16; anything else, or a frame that
        // parse rejects, gets no reply and is not logged.
        if (report.size() < FRAME + 1 || report[0] != OUT_ID) return {{}, After::nothing};
        auto request = parse(std::span<const std::uint8_t>(report).subspan(1, FRAME));
        if (!request) return {{}, After::nothing};

        // The scripted round trip is slept without the lock, so other callbacks and clock wakes
        // can proceed; the time actually spent is added to delay_spent.
        time::Duration round_trip{0};
        {
            std::lock_guard lock(m_state->mutex);
            m_state->requests.push_back(FirmwareFaceRequest{channel, request->opcode, request->session,
                                                            request->sequence, request->a, request->b,
                                                            static_cast<std::uint8_t>(request->payload.size())});
            round_trip = m_state->script.round_trip;
        }
        if (round_trip.count() > 0) {
            const time::Instant start = m_clock.now();
            m_clock.sleep_for(round_trip);
            const time::Duration spent = m_clock.now() - start;
            std::lock_guard lock(m_state->mutex);
            m_state->delay_spent += spent;
        }

        std::lock_guard lock(m_state->mutex);
        State& st = *m_state;
        const FirmwareScript& script = st.script;
        // Silence is decided after logging, so a silent keyboard still records what it was sent.
        if (script.silent || (channel == FirmwareFaceChannel::interrupt && script.interrupt_silent))
            return {{}, After::nothing};

        FirmwareUnit& unit = st.unit;
        Flash& flash = st.flash[unit.device_id];
        // The reply echoes the opcode, session and sequence, with status 0 until a case sets it.
        Frame reply{request->opcode, 0, request->session, request->sequence, 0, 0, {}};
        After after = After::nothing;

        // A scripted refusal replaces all handling of its opcode with the given status and changes
        // no flash state.
        if (script.refuse && script.refuse->opcode == request->opcode) {
            reply.status = script.refuse->status;
        } else {
            switch (request->opcode) {
                case OP_STATUS: {
                    // Only states 0 (nothing committed) and 2 (committed) arise here, mapping to
                    // status 0 and 3. The payload carries format 1, the state, power and security
                    // flags, the minimum sequence at 6, a 48-bit device id at 10 and the running
                    // sequence at 16, followed by capabilities and security_confirmed when
                    // capabilities are set.
                    const std::uint8_t state = flash.committed ? 2 : 0;
                    static constexpr std::array<std::uint8_t, 4> STATUS_OF_STATE{0, 2, 3, 1};
                    reply.status = STATUS_OF_STATE[state];
                    reply.a = static_cast<std::uint32_t>(flash.bytes.size());
                    std::vector<std::uint8_t> p(20, 0);
                    p[0] = 1;
                    p[1] = state;
                    p[4] = unit.external_power ? 1 : 0;
                    p[5] = unit.security_available ? 1 : 0;
                    put_u32(&p[6], unit.minimum_sequence);
                    for (int i = 0; i < 6; ++i)
                        p[10 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(unit.device_id >> (8 * i));
                    put_u32(&p[16], unit.running_sequence);
                    if (unit.capabilities) {
                        p.push_back(*unit.capabilities);
                        p.push_back(unit.security_confirmed);
                    }
                    reply.payload = std::move(p);
                    break;
                }
                case OP_PREPARE: {
                    // Busy only until the scripted instant on the face's clock.
                    if (script.busy_until && m_clock.now() < *script.busy_until) {
                        reply.status = ST_BUSY;
                        break;
                    }
                    // The payload must be 33 bytes, a 0x01 followed by a 32-byte digest, and a
                    // release below minimum_sequence is refused.
                    if (request->payload.size() != 33 || request->payload[0] != 0x01 ||
                        request->a < unit.minimum_sequence) {
                        reply.status = ST_REJECTED;
                        break;
                    }
                    if (request->b > PARTITION_BYTES) {
                        reply.status = ST_TOO_LARGE;
                        break;
                    }
                    std::array<std::uint8_t, 32> digest{};
                    std::copy(request->payload.begin() + 1, request->payload.end(), digest.begin());
                    // A PREPARE matching the staged digest, sequence and size keeps the bytes
                    // written so far, so an upload resumes: reply.a gives the next offset, and
                    // ST_COMMITTED comes back if the image was already committed. Any difference
                    // restarts from empty.
                    if (!flash.prepared || flash.digest != digest || flash.release_seq != request->a ||
                        flash.size != request->b) {
                        flash.digest = digest;
                        flash.release_seq = request->a;
                        flash.size = request->b;
                        flash.bytes.clear();
                        flash.prepared = true;
                        flash.committed = false;
                    }
                    reply.status = flash.committed ? ST_COMMITTED : ST_OK;
                    reply.a = static_cast<std::uint32_t>(flash.bytes.size());
                    reply.b = flash.size;
                    break;
                }
                case OP_WRITE: {
                    // Writes must be strictly sequential, with `a` equal to the bytes stored so
                    // far: after 70 bytes only a = 70 is accepted, and a repeated a = 35 is out of
                    // order.
                    if (!flash.prepared || flash.committed || request->a != flash.bytes.size()) {
                        reply.status = ST_OUT_OF_ORDER;
                        break;
                    }
                    // A write past the prepared size is refused before anything is appended.
                    if (request->a + request->payload.size() > flash.size) {
                        reply.status = ST_TOO_LARGE;
                        break;
                    }
                    flash.bytes.insert(flash.bytes.end(), request->payload.begin(), request->payload.end());
                    // The scripted unplug fires once, after the bytes are stored but before any
                    // reply, and is then cleared.
                    if (script.unplug_at_bytes && flash.bytes.size() >= *script.unplug_at_bytes) {
                        st.script.unplug_at_bytes.reset();
                        return {{}, After::unplug};
                    }
                    reply.status = ST_OK;
                    // write_shortfall lowers the reported count below what was stored: 70 stored
                    // with a shortfall of 5 reports 65.
                    reply.a = static_cast<std::uint32_t>(flash.bytes.size()) - script.write_shortfall;
                    break;
                }
                case OP_COMMIT: {
                    // A commit needs every byte of `size` received, `a` equal to `size`, and the
                    // SHA-256 of the stored bytes equal to the prepared digest; otherwise it
                    // answers ST_DIGEST and changes nothing.
                    const auto digest = crypto::sha256(flash.bytes);
                    const bool whole = flash.prepared && request->a == flash.size && flash.bytes.size() == flash.size;
                    if (whole && std::equal(digest.begin(), digest.end(), flash.digest.begin())) {
                        flash.committed = true;
                        reply.status = ST_COMMITTED;
                        // With a scripted fallback, a successful commit also arms a timed reboot.
                        if (script.fallback_reboot) after = After::committed;
                    } else {
                        reply.status = ST_DIGEST;
                    }
                    break;
                }
                case OP_REBOOT:
                    after = After::reboot;
                    // Without reboot_ack the reboot still happens, but no reply is sent.
                    if (!script.reboot_ack) return {{}, after};
                    reply.status = ST_REBOOTING;
                    break;
                default: reply.status = ST_REJECTED; break;
            }
        }

        std::vector<HidBytes> reads;
        // noise_ahead puts two frames before the real reply, one with the previous sequence and
        // one with the next session.
        if (script.noise_ahead) {
            Frame stale = reply;
            stale.sequence = reply.sequence - 1;
            Frame foreign = reply;
            foreign.session = reply.session + 1;
            reads.push_back(as_read(build(stale, false), script.bare_replies));
            reads.push_back(as_read(build(foreign, false), script.bare_replies));
        }
        // wrong_opcode changes only the real reply, turning STATUS into PREPARE and any other
        // opcode into STATUS.
        if (script.wrong_opcode) reply.opcode = reply.opcode == OP_STATUS ? OP_PREPARE : OP_STATUS;
        reads.push_back(as_read(build(reply, script.bad_crc), script.bare_replies));
        return {std::move(reads), after};
    };

    // A reboot: off the bus shortly after the answer, back after `reboot_off`
    // running what was committed.
    auto schedule = [this](time::Duration delay, std::function<void()> work) {
        {
            // Each scheduled wake is counted under the lock, and none is scheduled once closing.
            std::lock_guard lock(m_state->mutex);
            if (m_state->closing) return;
            ++m_state->wakes;
        }
        // The wake holds the State itself; when it fires it decrements the count and skips its
        // work if the face is closing.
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
            // On a manual clock the wake's id is kept so the destructor can cancel it. On any
            // other clock each wake is a thread that sleeps and then runs, and it is joined at
            // destruction.
            const auto id = manual->call_at(m_clock.now() + delay, std::move(run));
            std::lock_guard lock(m_state->mutex);
            m_state->wake_ids.push_back(id);
        } else {
            std::lock_guard lock(m_state->mutex);
            m_state->timers.emplace_back([this, delay, run = std::move(run)] {
                m_clock.sleep_for(delay);
                run();
            });
        }
    };
    // Marks rebooting, drops the device after 50 ms and plugs it back after 50 ms plus reboot_off.
    auto reboot = [this, schedule] {
        time::Duration off;
        {
            std::lock_guard lock(m_state->mutex);
            off = m_state->script.reboot_off;
            m_state->rebooting = true;
        }
        schedule(REBOOT_DROP_DELAY, [this] { detach(); });
        schedule(REBOOT_DROP_DELAY + off, [this] {
            {
                std::lock_guard lock(m_state->mutex);
                FirmwareUnit& unit = m_state->unit;
                Flash& flash = m_state->flash[unit.device_id];
                // A committed image is booted: the running sequence takes its release and the
                // minimum sequence rises to it but never falls, the staging is reset, and the
                // image moves to `installed`. Without a commit the old firmware comes back
                // unchanged.
                if (flash.committed) {
                    unit.running_sequence = flash.release_seq;
                    unit.minimum_sequence = std::max(unit.minimum_sequence, flash.release_seq);
                    std::vector<std::uint8_t> image = std::move(flash.bytes);
                    flash = Flash{};
                    flash.installed = std::move(image);
                }
                // Records the unit as this device id's last known state.
                m_state->units[unit.device_id] = unit;
                m_state->rebooting = false;
            }
            // Called without a unit, so the current unit is plugged back as updated above.
            attach();
        });
    };
    // The fallback: boots the committed image unless a reboot came first.
    auto arm_fallback = [this, schedule, reboot] {
        time::Duration delay{0};
        {
            std::lock_guard lock(m_state->mutex);
            if (!m_state->script.fallback_reboot) return;
            delay = *m_state->script.fallback_reboot;
        }
        schedule(delay, [this, reboot] {
            {
                std::lock_guard lock(m_state->mutex);
                // The fallback does nothing if a reboot is under way or the commit is gone, as
                // after an explicit reboot installed it and reset the staging.
                if (m_state->rebooting || !m_state->flash[m_state->unit.device_id].committed) return;
            }
            reboot();
        });
    };

    // Interrupt channel: the replies go out at once as input reports on the device read under the
    // lock, and the follow-up step runs after they are sent, so a reboot's answer precedes the
    // drop.
    device->on_output_report([this, answer, reboot, arm_fallback](const HidBytes& report) {
        auto [reads, after] = answer(FirmwareFaceChannel::interrupt, report);
        std::optional<platform::sim::SimHidDevice> device;
        {
            std::lock_guard lock(m_state->mutex);
            device = m_state->device;
        }
        if (device) {
            for (auto& r : reads) device->send_input(std::move(r));
        }
        if (after == After::unplug) detach();
        if (after == After::reboot) reboot();
        if (after == After::committed) arm_fallback();
    });
    device->on_feature_report([this, answer, reboot, arm_fallback](const HidBytes& report) {
        // A 0x18 report beginning "VC" is a content request. If content_imported holds any value,
        // its request number (bytes 5..8, little-endian) and transaction (bytes 9..24) are kept
        // for the next get of 0x19.
        if (report.size() >= 64 && report[0] == 0x18 && report[1] == 'V' && report[2] == 'C') {
            std::lock_guard lock(m_state->mutex);
            if (!m_state->unit.content_imported) return;
            std::array<std::uint8_t, 16> transaction{};
            std::copy_n(report.begin() + 9, 16, transaction.begin());
            const std::uint32_t request = static_cast<std::uint32_t>(report[5]) | static_cast<std::uint32_t>(report[6]) << 8 |
                                          static_cast<std::uint32_t>(report[7]) << 16 |
                                          static_cast<std::uint32_t>(report[8]) << 24;
            m_state->content_pending = std::pair{request, transaction};
            return;
        }
        // Feature-channel replies are queued in order for later gets of 0x17.
        auto [reads, after] = answer(FirmwareFaceChannel::feature, report);
        {
            std::lock_guard lock(m_state->mutex);
            for (auto& r : reads) m_state->feature_replies.push_back(std::move(r));
        }
        if (after == After::unplug) detach();
        if (after == After::reboot) reboot();
        if (after == After::committed) arm_fallback();
    });
    // Report 0x19 gives the content reply, or a 0x19 report of zeros when nothing is pending.
    // Report 0x17 takes the next queued reply, repeats the last one when the queue is empty, or
    // gives 64 zero bytes if none was ever queued. Any other id gives nothing.
    device->on_get_feature_report([this](std::uint8_t id) -> std::optional<HidBytes> {
        std::lock_guard lock(m_state->mutex);
        if (id == 0x19) {
            // The content channel's reply: ready (an interval of 30) once imported, else result 1.
            HidBytes out(64, 0);
            out[0] = 0x19;
            if (m_state->content_pending) {
                const auto& [request, transaction] = *m_state->content_pending;
                out[1] = 'V';
                out[2] = 'R';
                out[3] = 1;
                // Result 0 when content_imported is true, 1 when it is false.
                out[4] = m_state->unit.content_imported.value_or(false) ? 0 : 1;
                for (int i = 0; i < 4; ++i) out[5 + i] = static_cast<std::uint8_t>(request >> (8 * i));
                std::copy(transaction.begin(), transaction.end(), out.begin() + 9);
                out[29] = 34;
                out[30 + 32] = 1;
                out[30 + 33] = 30;
            }
            return out;
        }
        if (id != IN_ID) return std::nullopt;
        if (!m_state->feature_replies.empty()) {
            m_state->last_feature_reply = std::move(m_state->feature_replies.front());
            m_state->feature_replies.pop_front();
        }
        if (m_state->last_feature_reply) return *m_state->last_feature_reply;
        return HidBytes(FRAME + 1, 0);
    });
}

}  // namespace vk::peers::keyboard
