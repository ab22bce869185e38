#include "firmware_update/commands/commands.hpp"

#include "base/async/runtime.hpp"
#include "base/crypto/crypto.hpp"
#include "base/fs/fault.hpp"
#include "base/log/log.hpp"
#include "base/time/manual_clock.hpp"
#include "firmware_update/cache.hpp"
#include "firmware_update/test_catalog.hpp"
#include "firmware_update/transfer.hpp"
#include "platform/platform.hpp"
#include "platform/sim/test_support.hpp"
#include "platform/sim/world.hpp"
#include "state/app_state.hpp"
#include "state/test_support.hpp"
#include "tests/peers/keyboard/firmware_face.hpp"
#include "tests/peers/keyboard/hid_face.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <variant>

namespace vk::firmware_update {
namespace {
// A namespace of its own: the test files of a folder are compiled together.
namespace crash_cases {

using Phase = FirmwareUpdatePhase;
using peers::keyboard::FirmwareFace;
using peers::keyboard::FirmwareFaceRequest;
using peers::keyboard::FirmwareScript;
using peers::keyboard::FirmwareUnit;
using Requests = std::vector<FirmwareFaceRequest>;
namespace sfs = std::filesystem;

constexpr std::string_view VERSION = "2.1.0";
constexpr std::uint32_t SEQ = 21;
constexpr std::uint32_t OLD_SEQ = 10;
constexpr std::uint32_t IMAGE_SIZE = 20'000;
constexpr std::uint32_t CHUNK = 35;
constexpr std::uint32_t WRITES = (IMAGE_SIZE + CHUNK - 1) / CHUNK;
// The write after which the update first reports its progress.
constexpr std::uint32_t PROGRESS_WRITE = (PROGRESS_STEP_BYTES + CHUNK - 1) / CHUNK;
constexpr auto LONG = std::chrono::seconds(60);
constexpr std::string_view CACHE_FILES[] = {PENDING_IMAGE_FILE, PENDING_MANIFEST_FILE, PENDING_SIGNATURE_FILE,
                                            RESUME_RECORD_FILE};
// The checkpoints of one atomic write, in order.
constexpr std::string_view WRITE_STEPS[] = {"create_parent", "create_temp", "write",      "sync",
                                            "rename",        "sync_renamed", "sync_folder"};
constexpr std::size_t RENAME_STEP = 4;

// The program is ended right after the fs checkpoint `after_steps` of
// `procedure`, on whichever thread reaches it (base/fs's crash: no clean-up).
struct FileStep {
    std::string_view procedure;
    std::size_t after_steps = 0;
};
// The program is ended once the keyboard has handled what `reached` sees in
// its request log: before its next request leaves, nothing of it reaches the
// keyboard any more.
struct KeyboardStep {
    std::function<bool(const Requests&)> reached;
};

struct Case {
    std::string label;
    std::variant<FileStep, KeyboardStep> boundary;
    // What the crash leaves: the cache files in place (each whole), whether a
    // killed write's temporary file is among them, the image bytes the keyboard
    // holds, and whether it has booted the release.
    std::vector<std::string_view> files = {};
    bool temp_left = false;
    std::uint32_t keyboard_bytes = 0;
    bool keyboard_runs_release = false;
    // The next start: a new download or the cached image, and how it ends.
    bool downloads = false;
    std::string_view outcome = {};
};

std::size_t count_of(const Requests& requests, std::uint8_t opcode) {
    return static_cast<std::size_t>(
        std::ranges::count_if(requests, [&](const FirmwareFaceRequest& r) { return r.opcode == opcode; }));
}
KeyboardStep after_last(std::uint8_t opcode) {
    return {[opcode](const Requests& r) { return !r.empty() && r.back().opcode == opcode; }};
}
KeyboardStep after_nth(std::uint8_t opcode, std::size_t n) {
    return {[opcode, n](const Requests& r) { return count_of(r, opcode) == n; }};
}

std::vector<Case> cases() {
    std::vector<Case> out;
    // Every checkpoint of the four writes of the bundle: image, manifest,
    // signature, record. A file is in place once its rename is done.
    for (std::size_t k = 0; k < std::size(CACHE_FILES) * std::size(WRITE_STEPS); ++k) {
        const std::size_t file = k / std::size(WRITE_STEPS);
        const std::size_t step = k % std::size(WRITE_STEPS);
        Case c{fmt::format("{} of {}", WRITE_STEPS[step], CACHE_FILES[file]), FileStep{"atomic_write", k}};
        for (std::size_t f = 0; f < file + (step >= RENAME_STEP ? 1 : 0); ++f) c.files.push_back(CACHE_FILES[f]);
        c.temp_left = step > 0 && step < RENAME_STEP;
        c.downloads = c.files.empty();
        c.outcome = update_messages::INSTALLED;
        out.push_back(std::move(c));
    }
    const std::vector<std::string_view> all(std::begin(CACHE_FILES), std::end(CACHE_FILES));
    const auto on_keyboard = [&](std::string label, KeyboardStep step, std::uint32_t bytes, bool booted,
                                 std::string_view outcome) {
        out.push_back(Case{std::move(label), std::move(step), all, false, bytes, booted, false, outcome});
    };
    on_keyboard("the keyboard prepared the image", after_last(2), 0, false, update_messages::INSTALLED);
    on_keyboard("the keyboard stored the first write", after_nth(3, 1), CHUNK, false, update_messages::INSTALLED);
    on_keyboard("the keyboard stored the write of the first progress step", after_nth(3, PROGRESS_WRITE),
                PROGRESS_WRITE * CHUNK, false, update_messages::INSTALLED);
    on_keyboard("the keyboard stored the last write", after_nth(3, WRITES), IMAGE_SIZE, false,
                update_messages::INSTALLED);
    on_keyboard("the keyboard answered the prepare before the commit", after_nth(2, 2), IMAGE_SIZE, false,
                update_messages::INSTALLED);
    // Booted by the keyboard's own fallback once the next program waits for it.
    on_keyboard("the keyboard committed the image", after_last(4), IMAGE_SIZE, false,
                update_messages::ALREADY_CURRENT);
    on_keyboard("the keyboard took the reboot request", after_last(6), IMAGE_SIZE, true,
                update_messages::ALREADY_CURRENT);
    // The removals after the keyboard confirmed the release: the record goes first.
    constexpr std::string_view REMOVAL_ORDER[] = {RESUME_RECORD_FILE, PENDING_MANIFEST_FILE, PENDING_SIGNATURE_FILE,
                                                  PENDING_IMAGE_FILE};
    for (std::size_t k = 0; k < std::size(REMOVAL_ORDER); ++k) {
        Case c{fmt::format("removal of {} after the install", REMOVAL_ORDER[k]), FileStep{"clear_cached_bundle", k}};
        for (std::size_t i = k + 1; i < std::size(REMOVAL_ORDER); ++i) c.files.push_back(REMOVAL_ORDER[i]);
        c.keyboard_bytes = IMAGE_SIZE;
        c.keyboard_runs_release = true;
        c.downloads = std::ranges::find(c.files, PENDING_IMAGE_FILE) == c.files.end();
        c.outcome = update_messages::ALREADY_CURRENT;
        out.push_back(std::move(c));
    }
    return out;
}

std::string read(const sfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
// Every file of the folder with its bytes.
std::map<std::string, std::string> folder_state(const sfs::path& folder) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : sfs::directory_iterator(folder, ec)) out[e.path().filename().string()] = read(e.path());
    return out;
}
std::string names_of(const std::map<std::string, std::string>& files) {
    std::string out;
    for (const auto& [name, bytes] : files) out += fmt::format("{}({} bytes) ", name, bytes.size());
    return out;
}
bool has_temp_file(const sfs::path& folder) {
    return std::ranges::any_of(folder_state(folder), [](const auto& f) { return f.first.starts_with(".tmp"); });
}

// One run of the program: its own state, the cache folder and keyboard it shares.
struct Program {
    explicit Program(const FirmwareCommandEnvironment& env) { app.firmware_update->load_initial(env.catalog, env.cache_root); }
    state::AppState app = state::AppState::create(state::testing::ready_sources());
};

// The update killed at each boundary where it writes, renames or removes a
// cache file or the keyboard commits a step; then a new program on the same
// cache folder and the same keyboard (whose flash outlives the program).
class FirmwareCrashTest : public ::testing::Test {
protected:
    FirmwareCrashTest() {
        world.hid_sim().set_clock(clock);
        env.catalog = server.config(key);
        env.clock = &clock;
        env.app_version = "9.0.0";
        manifest = testing::manifest_text(testing::TEST_HOST, VERSION, SEQ, image).text();
        const std::string pointer = testing::pointer_text(testing::TEST_HOST, VERSION, SEQ, manifest).text();
        server.publish(key, VERSION, pointer, manifest);
        server.face().serve(image_path(), peers::platform_server::FirmwareAnswer::ok(image));
        auto parsed = json::parse<FirmwareReleaseManifest>(manifest);
        EXPECT_TRUE(parsed);
        candidate = FirmwareReleaseCandidate::from_manifest(parsed.value_or(FirmwareReleaseManifest{}));
    }
    ~FirmwareCrashTest() override {
        face.reset();
        server.face().stop();
    }

    static std::string image_path() {
        return testing::release_path(VERSION, fmt::format("vellumkey-v2-{}.bin", VERSION));
    }
    std::size_t image_downloads() {
        return static_cast<std::size_t>(std::ranges::count_if(
            server.face().requests(), [](const auto& r) { return r.target == image_path(); }));
    }
    // What the cache folder holds for `name` when the bundle is whole.
    [[nodiscard]] std::string bundle_bytes(std::string_view name) const {
        if (name == PENDING_IMAGE_FILE) return image;
        if (name == PENDING_MANIFEST_FILE) return manifest;
        return key.sign(manifest);
    }

    void start(Program& program) {
        FirmwareStartRequest request{std::string(VERSION), SEQ, crypto::hex_lower(crypto::sha256(image)),
                                     "Vellumkey AI", "2.0.0-idf-v2-ota-v1"};
        auto started = async::shared_runtime().block_on(start_firmware_update(program.app, std::move(request), env));
        ASSERT_TRUE(started);
        ASSERT_TRUE(*started) << debug_text(started->error());
    }
    // Moves the clock whenever the program waits on it (the keyboard's own
    // wakes alone do not count) until the program's update has ended.
    void drive_until_finished(Program& program) {
        const auto limit = std::chrono::steady_clock::now() + LONG;
        for (;;) {
            const FirmwareUpdateSnapshot s = program.app.firmware_update->snapshot();
            if (!is_active_phase(s.phase) && s.phase != Phase::idle) return;
            if (std::chrono::steady_clock::now() > limit) {
                ADD_FAILURE() << "the update did not end in time: " << json::write(s);
                return;
            }
            const std::size_t own = face->scheduled_wakes();
            if (clock.wait_for_pending(own + 1, std::chrono::milliseconds(5))) {
                if (face->scheduled_wakes() != own) continue;
                if (auto next = clock.next_deadline()) clock.advance_to(*next);
            }
        }
    }

    void run_case(const Case& c);

    time::ManualClock clock;
    platform::sim::testing::TempDir home;
    platform::sim::World world{platform::sim::World::Options{.home = home.path(), .clock = &clock}};
    platform::ScopedInstall install{world};
    testing::ReleaseKey key;
    testing::FirmwareServer server;
    FirmwareCommandEnvironment env;
    std::string image = testing::image_bytes(IMAGE_SIZE);
    std::string manifest;
    FirmwareReleaseCandidate candidate;
    std::unique_ptr<FirmwareFace> face;
};

void FirmwareCrashTest::run_case(const Case& c) {
    SCOPED_TRACE(c.label);
    static int number = 0;
    env.cache_root = home.path() / fmt::format("case-{}", ++number) / "firmware-update-v1";
    const sfs::path& root = env.cache_root;
    FirmwareUnit unit;
    unit.running_sequence = OLD_SEQ;
    unit.minimum_sequence = OLD_SEQ;
    face = std::make_unique<FirmwareFace>(world.hid_sim(), peers::keyboard::keyboard_usb_info(), unit, clock);
    FirmwareScript script;
    script.fallback_reboot = std::chrono::seconds(5);
    face->set_script(script);
    log::ScopedCapture quiet;

    // ---- the program that is killed
    std::optional<fs::fault::ScopedPlan> plan;
    if (const auto* step = std::get_if<FileStep>(&c.boundary))
        plan.emplace(step->after_steps, fs::fault::Action::crash, std::string(step->procedure),
                     fs::fault::Scope::every_thread);
    Program killed(env);
    struct Kill {
        std::mutex mutex;
        bool done = false;
        std::size_t requests = 0;
        std::map<std::string, std::string> files;
    } kill;
    // The hooks below see `kill`: gone with it, also when the case ends early.
    struct HooksGone {
        platform::sim::World& world;
        ~HooksGone() { world.faults().clear_rules(); }
    } hooks_gone{world};
    if (const auto* step = std::get_if<KeyboardStep>(&c.boundary)) {
        // Before a request leaves, on the program's own thread: once the
        // boundary is behind the keyboard, this and every later call of the
        // program fails before it reaches the keyboard, and the program is
        // told to stop so that it ends.
        auto cut = [&, reached = step->reached] {
            std::lock_guard lock(kill.mutex);
            if (kill.done) return;
            const Requests requests = face->requests();
            if (!reached(requests)) return;
            kill.done = true;
            kill.requests = requests.size();
            kill.files = folder_state(root);
            for (const char* op : {"hid.write", "hid.send", "hid.open"})
                world.faults().fail(op, "", "the program was killed");
            killed.app.firmware_update->cancel_requested->store(true);
        };
        world.faults().before("hid.write", "", cut);
        world.faults().before("hid.send", "", cut);
    }
    const std::size_t downloads_before = image_downloads();
    start(killed);
    if (HasFatalFailure()) return;
    drive_until_finished(killed);
    world.faults().clear_rules();
    if (plan) {
        ASSERT_TRUE(plan->fired());
        if (std::get<FileStep>(c.boundary).procedure == "atomic_write") {
            EXPECT_TRUE(face->requests().empty()) << "the keyboard was reached before the bundle was whole";
        }
    } else {
        std::lock_guard lock(kill.mutex);
        ASSERT_TRUE(kill.done);
        // Nothing the program did after the boundary reached the keyboard or the cache.
        EXPECT_EQ(face->requests().size(), kill.requests);
        EXPECT_TRUE(folder_state(root) == kill.files) << names_of(folder_state(root)) << " != " << names_of(kill.files);
    }
    EXPECT_EQ(image_downloads(), downloads_before + 1);

    // ---- what the crash left: each file old (absent) or whole, the record only with the rest
    for (std::string_view name : CACHE_FILES) {
        const bool kept = std::ranges::find(c.files, name) != c.files.end();
        EXPECT_EQ(sfs::exists(root / name), kept) << name;
        if (kept && name != RESUME_RECORD_FILE) {
            EXPECT_TRUE(read(root / name) == bundle_bytes(name)) << name << " is not whole";
        }
    }
    const bool record_kept = std::ranges::find(c.files, RESUME_RECORD_FILE) != c.files.end();
    const auto record = load_resume_record_untrusted(root);
    ASSERT_EQ(record.has_value(), record_kept);
    if (record) {
        EXPECT_EQ(record->candidate, candidate);
    }
    EXPECT_EQ(has_temp_file(root), c.temp_left);
    // The keyboard: the old release with a prefix of the image, or the new one booted.
    const std::vector<std::uint8_t> full(image.begin(), image.end());
    if (c.keyboard_runs_release) {
        EXPECT_EQ(face->unit().running_sequence, SEQ);
        EXPECT_TRUE(face->installed_image(unit.device_id) == full);
    } else {
        EXPECT_EQ(face->unit().running_sequence, OLD_SEQ);
        EXPECT_TRUE(face->installed_image(unit.device_id).empty());
        const std::vector<std::uint8_t> stored = face->stored_bytes(unit.device_id);
        EXPECT_EQ(stored.size(), c.keyboard_bytes);
        EXPECT_TRUE(std::equal(stored.begin(), stored.end(), full.begin())) << "not the start of the image";
    }

    // ---- the next start of the program
    Program next(env);
    const FirmwareUpdateSnapshot offered = next.app.firmware_update->snapshot();
    EXPECT_EQ(offered.phase, Phase::idle);
    EXPECT_EQ(offered.cached_bundle_available, record_kept);
    EXPECT_EQ(offered.candidate, record_kept ? std::optional(candidate) : std::nullopt);
    EXPECT_EQ(offered.message, record_kept ? update_messages::CACHED_OFFERED : "");

    const std::size_t requests_before = face->requests().size();
    const std::size_t downloads_next = image_downloads();
    start(next);
    if (HasFatalFailure()) return;
    drive_until_finished(next);
    const FirmwareUpdateSnapshot done = next.app.firmware_update->snapshot();
    EXPECT_EQ(done.phase, Phase::succeeded) << json::write(done);
    EXPECT_EQ(done.message, c.outcome);
    EXPECT_EQ(image_downloads() - downloads_next, c.downloads ? 1u : 0u);
    const Requests all = face->requests();
    const Requests since(all.begin() + static_cast<std::ptrdiff_t>(requests_before), all.end());
    Requests writes;
    std::ranges::copy_if(since, std::back_inserter(writes), [](const FirmwareFaceRequest& r) { return r.opcode == 3; });
    if (c.outcome == update_messages::ALREADY_CURRENT) {
        // Nothing prepared, written or committed again.
        EXPECT_EQ(count_of(since, 2) + count_of(since, 3) + count_of(since, 4), 0u);
    } else if (c.keyboard_bytes < IMAGE_SIZE) {
        // Writing resumed at the keyboard's own checkpoint, each offset once.
        ASSERT_FALSE(writes.empty());
        EXPECT_EQ(writes.front().argument_a, c.keyboard_bytes);
        EXPECT_EQ(writes.size(), WRITES - c.keyboard_bytes / CHUNK);
        EXPECT_EQ(count_of(since, 4), 1u);
    } else {
        EXPECT_TRUE(writes.empty());
        EXPECT_EQ(count_of(since, 4), 1u);
    }
    EXPECT_EQ(face->unit().running_sequence, SEQ);
    EXPECT_TRUE(face->installed_image(unit.device_id) == full);
    // The cache is empty again, the killed writes' temporary files included.
    for (std::string_view name : CACHE_FILES) EXPECT_FALSE(sfs::exists(root / name)) << name;
    EXPECT_FALSE(has_temp_file(root));
    EXPECT_FALSE(quiet.sink().contains(log_lines::CACHE_DISCARD));

    face.reset();
}

TEST_F(FirmwareCrashTest, AKilledUpdateLeavesTheOldOrTheWholeNewStateAndTheNextStartFinishesIt) {
    for (const Case& c : cases()) {
        run_case(c);
        if (HasFatalFailure()) return;
    }
}

}  // namespace crash_cases
}  // namespace
}  // namespace vk::firmware_update
