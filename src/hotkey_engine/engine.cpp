/*
 * Turns key press and release events into hotkey events for three kinds of registration: combos,
 * single-modifier taps and double taps on a modifier. apply_registration compiles the configs into
 * Compiled entries with dense numeric ids (configs sharing an id share its number) and resets all
 * per-key and per-id state, so it must run before events are fed in. process_event dispatches to
 * on_press and on_release, which share the held-key set, per-modifier trackers and double-tap
 * states, active flags and per-key suppression counts; each returns true when something fired or
 * the key is suppressed. The Enter hotkey fires only while the shared policy cell has both of its
 * bits set, capture mode routes every key to handle_capture instead, and reconcile_modifier_flags
 * drops held modifiers that a flags word reports as up.
 */
#include "hotkey_engine/engine.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <utility>

#include "base/log/log.hpp"
#include "hotkey_engine/mapping.hpp"

namespace vk::hotkey_engine {
namespace {

using enum HotkeyKey;

// mask selects one bit of a modifier-flags word; keys lists the keys that bit covers, with an
// empty slot where only one key exists.
struct FlagGroup {
    std::uint64_t mask;
    std::array<std::optional<HotkeyKey>, 2> keys;
};

// Checked in this order; each key of a group in the listed order.
constexpr std::array<FlagGroup, 5> FLAG_GROUPS = {{
    {FLAG_MASK_COMMAND, {LeftMeta, RightMeta}},
    {FLAG_MASK_SHIFT, {LeftShift, RightShift}},
    {FLAG_MASK_ALTERNATE, {Alt, AltGr}},
    {FLAG_MASK_CONTROL, {LeftControl, RightControl}},
    {FLAG_MASK_SECONDARY_FN, {Fn, std::nullopt}},
}};

// Indexes by key_index, so only modifier keys, whose indexes fit the nine slots, may be passed.
std::optional<gesture::DoubleTapState>& modifier_slot(std::array<std::optional<gesture::DoubleTapState>, 9>& a,
                                                      HotkeyKey k) {
    return a[key_index(k)];
}

}  // namespace

HotkeyEngine::HotkeyEngine(EnterActionPolicyCell policy, const vk::time::Clock& clock)
    : m_policy(std::move(policy)), m_clock(&clock) {
    // A missing cell is replaced by a zeroed one, so live can always read it; zero keeps the Enter
    // hotkey from ever firing.
    if (!m_policy) m_policy = std::make_shared<std::atomic<std::uint8_t>>(0);
}

HotkeyEngine HotkeyEngine::with_enter_action_policy(EnterActionPolicyCell policy, const vk::time::Clock& clock) {
    return HotkeyEngine(std::move(policy), clock);
}

// Non-Enter hotkeys are always live; the Enter hotkey needs both the setting bit and the busy bit,
// so either bit alone gives false.
bool HotkeyEngine::live(const Compiled& c) const {
    if (!c.is_enter) return true;
    constexpr std::uint8_t both = ENTER_POLICY_SETTING_BIT | ENTER_POLICY_BUSY_BIT;
    return (m_policy->load(std::memory_order_acquire) & both) == both;
}

// Linear scan over the distinct ids; returns NO_ID when the id was never registered.
std::uint32_t HotkeyEngine::id_of(std::string_view id) const {
    for (std::uint32_t i = 0; i < m_ids.size(); ++i) {
        if (m_ids[i] == id) return i;
    }
    return NO_ID;
}

// id must be a valid index into m_ids; it is sent as the id's text.
void HotkeyEngine::send(std::uint32_t id, std::string_view action, FrontendOutlet& out) const {
    out.fire_event(m_ids[id], action);
}

void HotkeyEngine::record_native(HotkeyKey key, std::string_view action) const {
    if (m_native_key_recorder) m_native_key_recorder(key, action);
}

// Duplicate config ids share one number: for configs with ids "a", "b", "a", m_ids becomes "a",
// "b", the compiled ids are 0, 1, 0 and m_first_config is 0, 1. The map's string_view keys point
// into m_configs, which is why the configs are moved into the member first.
void HotkeyEngine::apply_registration(std::uint64_t revision, bool enabled, std::vector<HotkeyConfig> configs) {
    m_configs = std::move(configs);
    m_applied_revision = revision;
    m_enabled = enabled;

    m_compiled.clear();
    m_ids.clear();
    m_first_config.clear();
    std::unordered_map<std::string_view, std::uint32_t> ids;
    for (std::size_t i = 0; i < m_configs.size(); ++i) {
        const HotkeyConfig& cfg = m_configs[i];
        Compiled c;
        auto [it, fresh] = ids.try_emplace(cfg.id, static_cast<std::uint32_t>(m_ids.size()));
        if (fresh) {
            m_ids.push_back(cfg.id);
            m_first_config.push_back(static_cast<std::uint32_t>(i));
        }
        c.id = it->second;
        c.is_enter = cfg.id == ENTER_HOTKEY_ID;
        c.need_release = cfg.need_release;
        if (const auto* combo = std::get_if<ComboSpec>(&cfg.spec)) {
            c.kind = Kind::Combo;
            c.key = mapping::name_to_key(combo->key);
            for (const std::string& name : combo->modifiers) {
                // Each modifier name may stand for more than one key; the sets are kept apart for
                // exact matching, and their union is kept for release and suppression checks.
                const KeySet keys = mapping::combo_modifier_keys_for_platform(name);
                c.modifier_sets.push_back(keys);
                c.modifier_keys = c.modifier_keys | keys;
            }
        } else if (const auto* single = std::get_if<SingleModifierSpec>(&cfg.spec)) {
            c.kind = Kind::SingleModifier;
            // A name that is not a canonical key name leaves key empty, so this config can never
            // match.
            c.key = mapping::canonical_name_to_key(single->key);
        } else {
            const auto& tap = std::get<DoubleTapSpec>(cfg.spec);
            c.kind = Kind::DoubleTap;
            c.key = mapping::canonical_name_to_key(tap.key);
            c.threshold_ms = tap.threshold_ms;
        }
        m_compiled.push_back(std::move(c));
    }
    // Per-id state is sized by the new id count, so it must be rebuilt after every registration.
    reset_transient_state();
}

void HotkeyEngine::reset_transient_state() {
    m_pressed.clear();
    m_trackers.fill(std::nullopt);
    m_active_hotkeys.assign(m_ids.size(), 0);
    m_active_combos.assign(m_ids.size(), 0);
    m_active_combo_count = 0;
    m_combo_suppressions.assign(m_ids.size(), std::nullopt);
    m_suppressed.fill(0);
    m_double_tap.fill(std::nullopt);
    // Only a modifier's canonical name can ever advance a double tap; a config
    // naming anything else keeps no state. A later config on the same key wins
    // the threshold.
    for (const Compiled& c : m_compiled) {
        if (c.kind != Kind::DoubleTap || !c.key || !is_modifier(*c.key)) continue;
        modifier_slot(m_double_tap, *c.key) = gesture::DoubleTapState{std::nullopt, c.threshold_ms, 0};
    }
}

// Other events change nothing and are never swallowed.
bool HotkeyEngine::process_event(KeyEvent event, FrontendOutlet& out) {
    switch (event.kind) {
        case KeyEventKind::Press: return on_press(event.key, out);
        case KeyEventKind::Release: return on_release(event.key, out);
        case KeyEventKind::Other: return false;
    }
    return false;
}

bool HotkeyEngine::on_press(HotkeyKey k, FrontendOutlet& out) {
    // Recorded before anything else, so repeats and keys pressed in capture mode are also
    // recorded.
    record_native(k, ACTION_PRESSED);

    // A repeat (or a second press without a release) advances nothing.
    if (m_pressed.contains(k)) return m_capture_mode || is_suppressed(k);
    m_pressed.insert(k);

    if (m_capture_mode) {
        handle_capture(k, ACTION_PRESSED, out);
        return true;
    }

    if (is_modifier(k)) {
        // solo is true only when this modifier is the sole held key, the inserted key included.
        const bool solo = m_pressed.size() == 1;
        m_trackers[key_index(k)] = gesture::SingleModifierTracker{solo, false};
        if (solo) {
            // Single-modifier hotkeys that need a release fire as soon as the modifier goes down
            // alone and are marked active until released or cancelled.
            for (const std::string& id : immediate_single_modifier_ids(mapping::key_to_name(k))) {
                const std::uint32_t i = id_of(id);
                send(i, ACTION_PRESSED, out);
                m_active_hotkeys[i] = 1;
            }
        }
        // Phase walk: idle goes to first-down, and first-released goes to second-down when the gap
        // fits the threshold. With a threshold of 300 ms and a release at 1000 ms, a press at 1250
        // ms (250 ms) gives second-down; a press at 1400 ms (400 ms), or a clock that went
        // backwards, restarts at first-down.
        if (auto& state = modifier_slot(m_double_tap, k)) {
            if (state->phase == gesture::DOUBLE_TAP_IDLE) {
                state->phase = gesture::DOUBLE_TAP_FIRST_DOWN;
            } else if (state->phase == gesture::DOUBLE_TAP_FIRST_RELEASED) {
                bool in_time = false;
                if (state->last_release) {
                    const auto elapsed =
                        std::chrono::duration_cast<std::chrono::milliseconds>(m_clock->now() - *state->last_release);
                    in_time = elapsed.count() >= 0 && static_cast<std::uint64_t>(elapsed.count()) <= state->threshold_ms;
                }
                if (in_time) {
                    state->phase = gesture::DOUBLE_TAP_SECOND_DOWN;
                } else {
                    // Too late: this press is a new first press.
                    state->phase = gesture::DOUBLE_TAP_FIRST_DOWN;
                    state->last_release.reset();
                }
            }
        }
    }

    // For a modifier this keeps its own tracker clean while marking every other one and cancelling
    // their active single-modifier hotkeys.
    invalidate_single_modifier_on_other_key(mapping::key_to_name(k), out);

    // Any press ends the double-tap sequences of all other modifiers; only the pressed modifier's
    // own state survives.
    for (std::size_t i = 0; i < m_double_tap.size(); ++i) {
        auto& state = m_double_tap[i];
        if (state && (!is_modifier(k) || i != key_index(k))) state->clear();
    }

    bool matched = false;
    for (const Compiled& c : m_compiled) {
        // A combo already active is skipped, so holding extra keys never fires it twice.
        if (c.kind != Kind::Combo || !live(c) || m_active_combos[c.id] != 0) continue;
        // The main key need not be the one going down: a combo also fires when
        // its modifier is the last key pressed.
        if (!c.key || !m_pressed.contains(*c.key)) continue;
        // Exact matching means the held keys satisfy the listed modifier sets with no extra
        // modifiers held.
        if (!mapping::combo_modifier_sets_match_exactly(c.modifier_sets, m_pressed)) continue;

        send(c.id, ACTION_PRESSED, out);
        m_active_combos[c.id] = 1;
        ++m_active_combo_count;
        // Counts are raised only on the first activation since the suppression was last lifted, so
        // end_combo lowers each one exactly once.
        if (!m_combo_suppressions[c.id]) {
            // Both sides of every listed modifier, held or not.
            KeySet suppressed = c.modifier_keys;
            suppressed.insert(*c.key);
            suppressed.for_each([&](HotkeyKey key) { ++m_suppressed[key_index(key)]; });
            m_combo_suppressions[c.id] = suppressed;
        }
        if (c.need_release) m_active_hotkeys[c.id] = 1;
        matched = true;
    }
    // A key that belongs to any active combo is swallowed even when nothing new matched.
    return matched || is_suppressed(k);
}

bool HotkeyEngine::on_release(HotkeyKey k, FrontendOutlet& out) {
    record_native(k, ACTION_RELEASED);

    if (m_capture_mode) {
        handle_capture(k, ACTION_RELEASED, out);
        // Erased after the capture so the captured event still lists this key among the held ones.
        m_pressed.erase(k);
        return true;
    }

    // Taken before any combo ends, so the release of a suppressed key stays
    // swallowed even when its combo ended earlier.
    const bool was_suppressed = is_suppressed(k);

    // A non-modifier key has no tracker or double-tap state; it can only end combos.
    if (!is_modifier(k)) {
        const bool ended = check_combo_release(k, out);
        m_pressed.erase(k);
        return ended || was_suppressed;
    }

    bool fired = false;
    const std::size_t slot = key_index(k);
    // The tracker is taken out, so a modifier pressed in capture mode or removed by reconcile
    // fires nothing on release.
    if (const auto tracker = std::exchange(m_trackers[slot], std::nullopt)) {
        auto& state = m_double_tap[slot];
        // Only a modifier pressed alone and not followed by another key fires single-modifier
        // hotkeys: a need-release config sends its release if still active, while the others send
        // their press now.
        if (tracker->solo && !tracker->contaminated) {
            for (const Compiled& c : m_compiled) {
                if (c.kind != Kind::SingleModifier || c.key != k) continue;
                if (c.need_release) {
                    if (m_active_hotkeys[c.id] != 0) {
                        m_active_hotkeys[c.id] = 0;
                        if (live(c)) {
                            send(c.id, ACTION_RELEASED, out);
                            fired = true;
                        }
                    }
                } else if (live(c)) {
                    send(c.id, ACTION_PRESSED, out);
                    fired = true;
                }
            }

            // Only the first DoubleTap config on the key ever fires.
            const auto first_tap = std::find_if(m_compiled.begin(), m_compiled.end(), [&](const Compiled& c) {
                return c.kind == Kind::DoubleTap && c.key == k;
            });
            if (first_tap != m_compiled.end()) {
                if (!live(*first_tap)) {
                    if (state) state->clear();
                } else if (state) {
                    // A release in first-down starts the timed wait; a release in second-down
                    // completes the double tap and fires; any other phase starts over.
                    if (state->phase == gesture::DOUBLE_TAP_FIRST_DOWN) {
                        state->phase = gesture::DOUBLE_TAP_FIRST_RELEASED;
                        state->last_release = m_clock->now();
                    } else if (state->phase == gesture::DOUBLE_TAP_SECOND_DOWN) {
                        state->clear();
                        send(first_tap->id, ACTION_PRESSED, out);
                        VK_LOG_INFO("🔥 DoubleTap 触发: {}", m_ids[first_tap->id]);
                        fired = true;
                    } else {
                        state->clear();
                    }
                }
            }
        } else {
            // A modifier that was not pressed alone, or was joined by another key, cancels its
            // active single-modifier hotkeys and loses its double-tap progress.
            try_cancel_single_modifier(mapping::key_to_name(k), out);
            if (state) state->clear();
        }
    }

    // Combos are ended after the modifier-specific work, so a release can both fire a tap and end
    // a combo.
    if (check_combo_release(k, out)) {
        m_pressed.erase(k);
        return true;
    }
    m_pressed.erase(k);
    return fired || was_suppressed;
}

void HotkeyEngine::invalidate_single_modifier_on_other_key(std::string_view key_name, FrontendOutlet& out) {
    // A name that is no key's canonical name is "another key" to every tracker.
    const auto k = mapping::canonical_name_to_key(key_name);
    for (std::size_t i = 0; i < m_trackers.size(); ++i) {
        // A name that is no canonical name leaves k empty, so every tracker is marked.
        if (m_trackers[i] && (!k || i != key_index(*k))) m_trackers[i]->contaminated = true;
    }
    // With k empty, every active single-modifier hotkey whose key is known is cancelled.
    for (const Compiled& c : m_compiled) {
        if (c.kind == Kind::SingleModifier && c.key != k && m_active_hotkeys[c.id] != 0) {
            send(c.id, ACTION_CANCELLED, out);
            m_active_hotkeys[c.id] = 0;
        }
    }
}

// A name that is no canonical name cancels nothing.
void HotkeyEngine::try_cancel_single_modifier(std::string_view modifier_name, FrontendOutlet& out) {
    const auto k = mapping::canonical_name_to_key(modifier_name);
    if (!k) return;
    for (const Compiled& c : m_compiled) {
        if (c.kind == Kind::SingleModifier && c.key == k && m_active_hotkeys[c.id] != 0) {
            send(c.id, ACTION_CANCELLED, out);
            m_active_hotkeys[c.id] = 0;
        }
    }
}

std::vector<std::string> HotkeyEngine::immediate_single_modifier_ids(std::string_view modifier_name) const {
    std::vector<std::string> ids;
    const auto k = mapping::canonical_name_to_key(modifier_name);
    if (!k) return ids;
    for (const Compiled& c : m_compiled) {
        // Only need-release configs fire on press; the others wait for the release in on_release.
        if (c.kind == Kind::SingleModifier && c.key == k && c.need_release && live(c)) ids.push_back(m_ids[c.id]);
    }
    return ids;
}

bool HotkeyEngine::check_combo_release(HotkeyKey k, FrontendOutlet& out) {
    bool result = false;
    for (const Compiled& c : m_compiled) {
        // Stops early once no combo is active, which makes a release outside any combo cheap.
        if (m_active_combo_count == 0) break;
        if (m_active_combos[c.id] == 0 || c.kind != Kind::Combo || !c.key) continue;
        // A combo ends when its main key or any key of its modifier sets is released, even a side
        // that was never held.
        if (!c.modifier_keys.contains(k) && *c.key != k) continue;
        end_combo(c.id, c, out);
        result = true;  // several combos can end on one release
    }
    return result;
}

// The suppression is lifted even when no release event is sent, which happens for combos without
// need_release.
void HotkeyEngine::end_combo(std::uint32_t id, const Compiled& c, FrontendOutlet& out) {
    m_active_combos[id] = 0;
    --m_active_combo_count;
    deactivate_combo_suppression(m_ids[id]);
    if (c.need_release) {
        send(id, ACTION_RELEASED, out);
        m_active_hotkeys[id] = 0;
    }
}

void HotkeyEngine::deactivate_combo_suppression(std::string_view id) {
    const std::uint32_t i = id_of(id);
    if (i == NO_ID) return;
    // Taking the stored set out makes a second call for the same id do nothing, and the counts
    // never drop below zero.
    const auto keys = std::exchange(m_combo_suppressions[i], std::nullopt);
    if (!keys) return;
    keys->for_each([&](HotkeyKey key) {
        auto& count = m_suppressed[key_index(key)];
        if (count > 0) --count;
    });
}

// For each group whose bit is clear in flags, held keys of that group are stale: each is removed,
// its single-modifier hotkeys are cancelled, its tracker is dropped and every active combo using
// it ends. own_key, the key the flags came with, is left alone. Double-tap states are not touched
// here.
void HotkeyEngine::reconcile_modifier_flags(std::uint64_t flags, FrontendOutlet& out, HotkeyKey own_key) {
    for (const FlagGroup& group : FLAG_GROUPS) {
        if ((flags & group.mask) != 0) continue;
        for (const auto& maybe_key : group.keys) {
            if (!maybe_key) continue;
            const HotkeyKey k = *maybe_key;
            if (k == own_key || !m_pressed.contains(k)) continue;

            m_pressed.erase(k);
            VK_LOG_DEBUG("🔧 Reconcile: removing stale {} from currently_pressed", mapping::key_to_name(k));
            try_cancel_single_modifier(mapping::key_to_name(k), out);
            m_trackers[key_index(k)].reset();
            for (std::uint32_t id = 0; id < m_active_combos.size(); ++id) {
                if (m_active_combos[id] == 0) continue;
                // Active combos are indexed by id, so the id's first config is looked up to learn
                // the combo's keys.
                const Compiled& c = m_compiled[m_first_config[id]];
                if (c.kind != Kind::Combo) continue;
                if (c.key != k && !c.modifier_keys.contains(k)) continue;
                end_combo(id, c, out);
            }
        }
    }
}

void HotkeyEngine::handle_capture(HotkeyKey key, std::string_view phase, FrontendOutlet& out) const {
    CapturedKeyEvent event;
    event.key = std::string(mapping::key_to_name(key));
    // Held modifiers become sorted, de-duplicated combo names, so two held keys with the same
    // combo name appear once; other held keys are listed by key name.
    m_pressed.for_each([&](HotkeyKey held) {
        if (const auto capture_name = mapping::modifier_to_combo_string(held)) {
            if (std::find(event.modifiers.begin(), event.modifiers.end(), *capture_name) == event.modifiers.end()) {
                event.modifiers.emplace_back(*capture_name);
            }
        } else {
            event.keys.emplace_back(mapping::key_to_name(held));
        }
    });
    std::sort(event.modifiers.begin(), event.modifiers.end());
    std::sort(event.keys.begin(), event.keys.end());
    event.is_modifier_only = is_modifier(key);
    event.phase = std::string(phase);
    // The event is handed to the outlet to defer rather than being sent while the engine is
    // mid-event.
    out.defer_capture(std::move(event));
}

// Returns the ids whose flag is set, sorted by text rather than by number.
std::vector<std::string> HotkeyEngine::flagged_ids(const std::vector<std::uint8_t>& flags) const {
    std::vector<std::string> ids;
    for (std::uint32_t i = 0; i < flags.size(); ++i) {
        if (flags[i] != 0) ids.push_back(m_ids[i]);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Empty for a name that is not a modifier's canonical name; otherwise the slot, which is itself
// empty when no DoubleTap config names that modifier.
std::optional<gesture::DoubleTapState> HotkeyEngine::double_tap_state(std::string_view key_name) const {
    const auto k = mapping::canonical_name_to_key(key_name);
    if (!k || !is_modifier(*k)) return std::nullopt;
    return m_double_tap[key_index(*k)];
}

// Empty for non-modifier names, and also while the modifier is not held, since on_release takes
// the tracker out.
std::optional<gesture::SingleModifierTracker> HotkeyEngine::single_modifier_tracker(std::string_view key_name) const {
    const auto k = mapping::canonical_name_to_key(key_name);
    if (!k || !is_modifier(*k)) return std::nullopt;
    return m_trackers[key_index(*k)];
}

}  // namespace vk::hotkey_engine
