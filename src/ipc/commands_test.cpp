/*
 * Checks the command table generated from the command list, and the recogniser built on it. The
 * first test pins the table's shape: 134 distinct names, 46 inline, lengths 5 to 44, lowercase
 * letters and underscores only, plus a few modes. The other two tests feed every name, and many
 * near-misses, through recognise_command to show that only the exact bytes of a listed name match.
 */
#include "ipc/commands.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vk::ipc {
namespace {

TEST(CommandTable, HoldsTheApplicationsCommands) {
    std::set<std::string_view> names;
    std::size_t inline_count = 0;
    // shortest starts above any listed length so the first name lowers it; longest starts at zero
    // for the same reason.
    std::size_t shortest = 100, longest = 0;
    for (const auto& spec : COMMAND_SPECS) {
        names.insert(spec.name);
        inline_count += spec.mode == Mode::inline_call ? 1 : 0;
        shortest = std::min(shortest, spec.name.size());
        longest = std::max(longest, spec.name.size());
        for (char c : spec.name) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_') << spec.name;
    }
    // The set collapses duplicates, so a repeated name in the list would bring this count below
    // 134.
    EXPECT_EQ(names.size(), 134u);
    EXPECT_EQ(inline_count, 46u);
    EXPECT_EQ(shortest, 5u);
    EXPECT_EQ(longest, 44u);
    // The enumerator carries a trailing underscore while its name text does not, so an identifier
    // and the name the pages send can differ.
    EXPECT_EQ(command_name(Command::register_), "register");
    EXPECT_EQ(command_mode(Command::get_runtime_snapshot), Mode::task);
    EXPECT_EQ(command_mode(Command::get_device_info), Mode::inline_call);
    EXPECT_EQ(command_mode(Command::prepare_overlay_window_state), Mode::task);
    EXPECT_EQ(command_mode(Command::sync_hotkey_registration), Mode::inline_call);
}

TEST(CommandTable, RecognisesEveryNameExactly) {
    for (std::size_t i = 0; i < COMMAND_COUNT; ++i) {
        const std::string name(COMMAND_SPECS[i].name);
        EXPECT_EQ(recognise_command(name), static_cast<Command>(i)) << name;
        // Any single changed byte, a prefix, an extension: not a command.
        for (std::size_t at = 0; at < name.size(); ++at) {
            std::string changed = name;
            // XOR with 0x20 changes every byte a name can hold: 'a' (0x61) becomes 'A' (0x41), and
            // '_' (0x5F) becomes 0x7F, which no name contains.
            changed[at] = static_cast<char>(changed[at] ^ 0x20);
            EXPECT_EQ(recognise_command(changed), std::nullopt) << changed;
        }
        EXPECT_EQ(recognise_command(std::string_view(name).substr(0, name.size() - 1)), std::nullopt) << name;
        EXPECT_EQ(recognise_command(name + " "), std::nullopt) << name;
        // A trailing NUL must not match, so the recogniser has to compare by length and not stop
        // at a terminator.
        EXPECT_EQ(recognise_command(name + std::string(1, '\0')), std::nullopt) << name;
    }
}

TEST(CommandTable, RefusesNearMisses) {
    for (std::string_view name : {"Login", "login ", " login", "LOGIN", "logi", "", "plugin:window|label",
                                  "get_ai_keyboard_speaker_assets_channel_state_", "e2e_echo"}) {
        EXPECT_EQ(recognise_command(name), std::nullopt) << name;
    }
    EXPECT_EQ(recognise_command("login"), Command::login);
    EXPECT_EQ(recognise_command("get_ai_keyboard_speaker_assets_channel_state"),
              Command::get_ai_keyboard_speaker_assets_channel_state);
    // A name that sits in a longer buffer is matched by its own length only.
    const std::string buffer = "logout_and_more";
    // The six-byte view "logout" is not NUL-terminated and is followed by "_and_more"; the match
    // must use the view's own length.
    EXPECT_EQ(recognise_command(std::string_view(buffer).substr(0, 6)), Command::logout);
}

}  // namespace
}  // namespace vk::ipc
