/*
 * Installs, removes and checks an agent's managed command hooks inside a JSON settings file. In
 * that file, a "hooks" object maps event names to arrays of groups, and each group holds its own
 * "hooks" array of entries. install_hooks reads the file, opens or creates the hooks object,
 * replaces or appends a managed entry for each provider event, sorts the event keys, checks that
 * every event value is an array, drops duplicate and obsolete managed entries, removes events left
 * without entries, and writes the file back. An entry counts as managed when its command string
 * yields a provider name that equals the adapter's id or source id, ignoring ASCII case. The two
 * config_value_ functions only read a parsed document.
 */
#include "agent_integration/managed_hooks.hpp"

#include "agent_connectors/command_hook.hpp"
#include "agent_integration/messages.hpp"
#include "agent_integration/settings_file.hpp"
#include "base/fs/fs.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace vk::agent_integration {

namespace {

using agent_adapters::AgentAdapter;
using Failure = std::unexpected<std::string>;

// Builds a fresh group holding a single managed entry. The "matcher" key is added only when the
// adapter gives one for the event.
json::Value managed_group(const AgentAdapter& adapter, const std::filesystem::path& executable,
                          std::string_view event) {
    json::Object group;
    group.append("hooks", json::Array{managed_hook_entry(adapter, executable, event)});
    if (const std::optional<std::string_view> matcher = adapter.hook_matcher(event)) group.append("matcher", *matcher);
    return group;
}

// The "hooks" array of a group, when the group has one.
json::Array* group_entries(json::Value& group) {
    // Returns null when there is no "hooks" member or it is not an array, and every caller skips
    // such groups.
    json::Value* entries = group.find("hooks");
    return entries != nullptr ? entries->if_array() : nullptr;
}
const json::Array* group_entries(const json::Value& group) {
    const json::Value* entries = group.find("hooks");
    return entries != nullptr ? entries->if_array() : nullptr;
}

bool has_non_empty_group(const json::Array& groups) {
    // True when at least one group has a non-empty entries array. Groups without an entries array
    // count as empty.
    return std::any_of(groups.begin(), groups.end(), [](const json::Value& group) {
        const json::Array* entries = group_entries(group);
        return entries != nullptr && !entries->empty();
    });
}

// Every event value must be an array before anything is changed.
Result<void, std::string> check_event_arrays(const json::Object& hooks) {
    for (const json::Member& m : hooks) {
        // Reports the first offending event key. Later passes dereference if_array() without a
        // null check, so this check must run before them.
        if (!m.value.is_array()) return Failure(messages::event_not_array(m.key));
    }
    return {};
}

void remove_keys_without_entries(json::Object& hooks) {
    std::vector<std::string> empty;
    // Keys are collected first and erased afterwards, so the object is never modified while it is
    // being iterated. A key goes when its value is not an array or all of its groups are empty.
    for (const json::Member& m : hooks) {
        const json::Array* groups = m.value.if_array();
        if (groups == nullptr || !has_non_empty_group(*groups)) empty.push_back(m.key);
    }
    for (const std::string& key : empty) hooks.erase(key);
}

void sort_keys(json::Object& hooks) {
    // A stable sort keeps members with equal keys in their original relative order.
    std::stable_sort(hooks.begin(), hooks.end(),
                     [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
}

// The root object and its "hooks" object (created when `create` and missing).
struct Document {
    // `root` is always set on success. `hooks` stays null only when the document has no "hooks"
    // member and `create` is false.
    json::Object* root = nullptr;
    json::Object* hooks = nullptr;
};
Result<Document, std::string> open_document(json::Value& document, bool create) {
    Document d;
    d.root = document.if_object();
    if (d.root == nullptr) return Failure(std::string(messages::ROOT_NOT_OBJECT));
    json::Value* hooks = d.root->find("hooks");
    if (hooks == nullptr) {
        if (!create) return d;
        // Even with `create` set, a "hooks" member that exists but is not an object is still
        // rejected below.
        hooks = &d.root->set("hooks", json::Object{});
    }
    d.hooks = hooks->if_object();
    if (d.hooks == nullptr) return Failure(std::string(messages::HOOKS_NOT_OBJECT));
    return d;
}

// Step 4: the first managed entry of each provider event is replaced in place,
// else the managed group is appended.
Result<void, std::string> update_or_add(json::Object& hooks, const AgentAdapter& adapter,
                                        const std::filesystem::path& executable,
                                        const std::vector<std::string_view>& events) {
    // An event key that is missing is appended as an empty array, so every provider event ends up
    // with one managed entry. The key lands at the end of the object, and sort_keys puts it in
    // order afterwards.
    for (std::string_view event : events) {
        json::Value* value = hooks.find(event);
        if (value == nullptr) value = &hooks.append(std::string(event), json::Array{});
        json::Array* groups = value->if_array();
        if (groups == nullptr) return Failure(messages::event_not_array(event));
        bool replaced = false;
        for (json::Value& group : *groups) {
            json::Array* entries = group_entries(group);
            if (entries == nullptr) continue;
            // Only the first managed entry found across all groups of the event is replaced. Any
            // later ones are left for remove_duplicates_and_obsolete to drop.
            for (json::Value& entry : *entries) {
                if (is_managed_hook_for_provider(entry, adapter)) {
                    entry = managed_hook_entry(adapter, executable, event);
                    replaced = true;
                    break;
                }
            }
            if (replaced) break;
        }
        if (!replaced) groups->push_back(managed_group(adapter, executable, event));
    }
    return {};
}

// Step 5: one managed entry per provider event stays; other managed entries
// go unless a foreign entry follows them in the same array.
void remove_duplicates_and_obsolete(json::Object& hooks, const AgentAdapter& adapter,
                                    const std::vector<std::string_view>& events) {
    for (json::Member& m : hooks) {
        // This dereference relies on check_event_arrays having already run.
        json::Array& groups = *m.value.if_array();
        const bool provider_event = std::find(events.begin(), events.end(), m.key) != events.end();
        // `kept` is per event but shared across its groups, so only the first managed entry in the
        // whole event survives.
        bool kept = false;
        for (json::Value& group : groups) {
            json::Array* entries = group_entries(group);
            if (entries == nullptr) continue;
            std::vector<bool> managed(entries->size());
            std::optional<std::size_t> last_foreign;
            for (std::size_t i = 0; i < entries->size(); ++i) {
                managed[i] = is_managed_hook_for_provider((*entries)[i], adapter);
                if (!managed[i]) last_foreign = i;
            }
            json::Array out;
            out.reserve(entries->size());
            for (std::size_t i = 0; i < entries->size(); ++i) {
                bool stays = !managed[i];
                if (!stays && provider_event && !kept) {
                    stays = true;
                    kept = true;
                } else if (!stays) {
                    // In a non-provider event, or once `kept` is set, a managed entry stays only
                    // if a foreign entry comes after it. For example, with entries [M, F, M] the
                    // last foreign entry is at index 1, so M at 0 stays and M at 2 goes. In a
                    // provider event, M at 0 is kept as the one entry and M at 2 still goes.
                    stays = last_foreign && i < *last_foreign;
                }
                if (stays) out.push_back(std::move((*entries)[i]));
            }
            *entries = std::move(out);
        }
        // Only trailing empty groups are removed. The trimming stops at a group that has entries
        // or has no entries array, so empty groups in the middle remain.
        while (!groups.empty()) {
            const json::Array* entries = group_entries(groups.back());
            if (entries == nullptr || !entries->empty()) break;
            groups.pop_back();
        }
    }
}

// The entry's command, timeout and status message must all match. Other keys, such as "type", are
// not checked.
bool entry_is_expected(const json::Value& entry, std::string_view command, std::uint64_t timeout,
                       std::optional<std::string_view> status_message) {
    if (!entry.is_object()) return false;
    const json::Value* c = entry.find("command");
    if (c == nullptr || !c->is_string() || *c->if_string() != command) return false;
    const json::Value* t = entry.find("timeout");
    const json::Number* n = t != nullptr ? t->if_number() : nullptr;
    if (n == nullptr || n->as_u64() != timeout) return false;
    const json::Value* s = entry.find("statusMessage");
    if (status_message) return s != nullptr && s->is_string() && *s->if_string() == *status_message;
    // When no status message is expected, a string statusMessage disqualifies the entry, but a
    // non-string value is ignored.
    return s == nullptr || !s->is_string();
}

bool group_matches(const json::Value& group, std::optional<std::string_view> matcher) {
    if (!group.is_object()) return false;
    const json::Value* m = group.find("matcher");
    // When no matcher is expected, the group must have no "matcher" key at all; any value there,
    // even a non-string one, rejects it.
    if (!matcher) return m == nullptr;
    return m != nullptr && m->is_string() && *m->if_string() == *matcher;
}

}  // namespace

json::Value managed_hook_entry(const AgentAdapter& adapter, const std::filesystem::path& executable,
                               std::string_view event) {
    json::Object entry;
    // The command is always rendered in POSIX form, from the executable, the event and the
    // adapter's source id. config_value_has_managed_events renders it the same way when comparing.
    entry.append("command", agent_connectors::render_managed_hook_command(agent_connectors::CommandForm::posix,
                                                                          executable, event, adapter.source_id()));
    if (const std::optional<std::string_view> message = adapter.hook_status_message(event)) {
        entry.append("statusMessage", *message);
    }
    entry.append("timeout", static_cast<std::uint64_t>(adapter.hook_timeout_seconds(event)));
    entry.append("type", "command");
    return entry;
}

bool is_managed_hook_for_provider(const json::Value& entry, const AgentAdapter& adapter) {
    const json::Value* command = entry.find("command");
    // An entry without a string command is never managed, so other tools' entries survive both
    // install and uninstall.
    if (command == nullptr || !command->is_string()) return false;
    const std::optional<std::string> provider = agent_connectors::managed_hook_command_provider(*command->if_string());
    return provider && (agent_adapters::ascii_iequals(*provider, adapter.id()) ||
                        agent_adapters::ascii_iequals(*provider, adapter.source_id()));
}

Result<void, std::string> install_hooks(const std::filesystem::path& settings_path, const AgentAdapter& adapter,
                                        const std::filesystem::path& executable) {
    Result<json::Value, std::string> document = read_json_config(settings_path);
    // Any read, parse or shape failure returns before anything is written.
    if (!document) return Failure(std::move(document.error()));
    Result<Document, std::string> d = open_document(*document, true);
    if (!d) return Failure(std::move(d.error()));
    json::Object& hooks = *d->hooks;

    const std::vector<std::string_view> events = adapter.provider_events();
    if (auto r = update_or_add(hooks, adapter, executable, events); !r) return r;
    // Sorting comes after update_or_add so that newly appended event keys land in order. The array
    // check comes before removal because removal dereferences each event value without a null
    // check.
    sort_keys(hooks);
    if (auto r = check_event_arrays(hooks); !r) return r;
    remove_duplicates_and_obsolete(hooks, adapter, events);
    remove_keys_without_entries(hooks);
    return write_json_config(settings_path, *document);
}

Result<void, std::string> uninstall_hooks(const std::filesystem::path& settings_path, const AgentAdapter& adapter) {
    // Only a missing file means there is nothing to remove.
    if (fs::Result<fs::Metadata> status = fs::metadata(settings_path); !status) {
        // Only a missing file is a successful no-op; any other metadata error is reported as a
        // read failure.
        if (status.error().is(fs::ErrorKind::not_found)) return {};
        return Failure(messages::read_failed(settings_path, status.error()));
    }
    Result<json::Value, std::string> document = read_json_config(settings_path);
    if (!document) return Failure(std::move(document.error()));
    Result<Document, std::string> d = open_document(*document, false);
    if (!d) return Failure(std::move(d.error()));
    // A document without a "hooks" member has nothing to remove, and the file is left untouched.
    if (d->hooks == nullptr) return {};
    json::Object& hooks = *d->hooks;

    // Must run before the loop, which dereferences each event value as an array.
    if (auto r = check_event_arrays(hooks); !r) return r;
    bool removed = false;
    for (json::Member& m : hooks) {
        for (json::Value& group : *m.value.if_array()) {
            json::Array* entries = group_entries(group);
            if (entries == nullptr) continue;
            const std::size_t before = entries->size();
            std::erase_if(*entries, [&](const json::Value& entry) { return is_managed_hook_for_provider(entry, adapter); });
            removed = removed || entries->size() != before;
        }
    }
    // The file is written only when at least one managed entry was erased.
    if (!removed) return {};
    // Empty groups in an event that still has entries are kept; only events whose groups are all
    // empty lose their key.
    remove_keys_without_entries(hooks);
    return write_json_config(settings_path, *document);
}

bool config_value_has_managed_events(const json::Value& document, const AgentAdapter& adapter,
                                     const std::filesystem::path& executable) {
    const json::Value* hooks = document.find("hooks");
    if (hooks == nullptr || !hooks->is_object()) return false;
    // Returns false at the first provider event with no matching group. With no provider events at
    // all, any object-valued "hooks" yields true.
    for (std::string_view event : adapter.provider_events()) {
        const json::Value* value = hooks->find(event);
        const json::Array* groups = value != nullptr ? value->if_array() : nullptr;
        if (groups == nullptr || groups->empty()) return false;
        const std::string command = agent_connectors::render_managed_hook_command(
            agent_connectors::CommandForm::posix, executable, event, adapter.source_id());
        const std::uint64_t timeout = adapter.hook_timeout_seconds(event);
        const std::optional<std::string_view> message = adapter.hook_status_message(event);
        const std::optional<std::string_view> matcher = adapter.hook_matcher(event);
        // A group counts only if its matcher matches exactly and it has an entry with the expected
        // command, timeout and status message, so a stale executable path or timeout makes the
        // result false.
        const bool found = std::any_of(groups->begin(), groups->end(), [&](const json::Value& group) {
            if (!group_matches(group, matcher)) return false;
            const json::Array* entries = group_entries(group);
            return entries != nullptr && std::any_of(entries->begin(), entries->end(), [&](const json::Value& e) {
                       return entry_is_expected(e, command, timeout, message);
                   });
        });
        if (!found) return false;
    }
    return true;
}

// Looks for any managed entry of this provider under any event, whatever its executable. Event
// values that are not arrays are skipped rather than treated as errors.
bool config_value_has_any_managed_hook_for_provider(const json::Value& document, const AgentAdapter& adapter) {
    const json::Value* hooks = document.find("hooks");
    if (hooks == nullptr || !hooks->is_object()) return false;
    for (const json::Member& m : *hooks->if_object()) {
        const json::Array* groups = m.value.if_array();
        if (groups == nullptr) continue;
        for (const json::Value& group : *groups) {
            const json::Array* entries = group_entries(group);
            if (entries == nullptr) continue;
            for (const json::Value& entry : *entries) {
                if (is_managed_hook_for_provider(entry, adapter)) return true;
            }
        }
    }
    return false;
}

}  // namespace vk::agent_integration
