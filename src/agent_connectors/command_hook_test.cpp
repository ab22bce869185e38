/*
 * Tests rendering, decoding and recognition of managed hook commands. Rendered commands go back
 * through decode_windows_interop_script, is_managed_hook_command and
 * managed_hook_command_provider, so the writer and the readers are checked against each other.
 * Case tables pin how the provider is parsed from hand-written lines and which malformed Windows
 * commands every reader rejects.
 */
#include "agent_connectors/command_hook.hpp"

#include "base/crypto/crypto.hpp"
#include "base/text/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vk::agent_connectors {
namespace {

// Wraps any script the way the renderer does: UTF-16LE bytes, standard Base64, then the exact
// prefix. This builds Windows commands the renderer would never produce, such as unmarked scripts.
std::string encoded(std::string_view script) {
    return std::string(WINDOWS_INTEROP_PREFIX) + crypto::base64_encode(text::encode_utf16le(script));
}

// Only the path is single-quoted. An embedded quote becomes '"'"', which closes the quote, adds a
// double-quoted quote and reopens. The 0xFF byte comes out as U+FFFD in UTF-8, and the blank in
// 'Pre Tool' stays unquoted.
TEST(ManagedHookCommand, PosixFormQuotesThePathOnly) {
    EXPECT_EQ(render_managed_hook_command(CommandForm::posix, "/Applications/Vellum Key's.app/vk", "Stop", "codex"),
              "'/Applications/Vellum Key'\"'\"'s.app/vk' --vellumkey-agent-hook --agent-event Stop --provider codex");
    // Event and provider go in as they are; a path that is not UTF-8 is shown lossily.
    EXPECT_EQ(render_managed_hook_command(CommandForm::posix, std::string("/opt/v\xff" "k"), "Pre Tool", "x"),
              "'/opt/v\xef\xbf\xbdk' --vellumkey-agent-hook --agent-event Pre Tool --provider x");
}

// In the Windows form the path is a PowerShell single-quoted string, so its quote is doubled. The
// three flags form one Arguments string. The script assigns the marker first, then starts a
// process, forwards stdin to it and exits with its code.
TEST(ManagedHookCommand, WindowsFormIsTheScriptInUtf16Base64) {
    const std::string command =
        render_managed_hook_command(CommandForm::windows_interop, "C:\\Vellum Key's\\vk.exe", "Stop", "claude-code");
    // The body slicing in WindowsCommandsThatDoNotDecode relies on this prefix length.
    ASSERT_EQ(WINDOWS_INTEROP_PREFIX.size(), 86u);
    ASSERT_TRUE(command.starts_with(WINDOWS_INTEROP_PREFIX));
    const std::optional<std::string> script = decode_windows_interop_script(command);
    ASSERT_TRUE(script);
    EXPECT_EQ(*script,
              "$vellumKeyManagedHook = 'vellumkey-command-hook-v1'\n"
              "$startInfo = New-Object System.Diagnostics.ProcessStartInfo\n"
              "$startInfo.FileName = 'C:\\Vellum Key''s\\vk.exe'\n"
              "$startInfo.Arguments = '--vellumkey-agent-hook --agent-event Stop --provider claude-code'\n"
              "$startInfo.UseShellExecute = $false\n"
              "$startInfo.CreateNoWindow = $true\n"
              "$startInfo.RedirectStandardInput = $true\n"
              "$process = New-Object System.Diagnostics.Process\n"
              "$process.StartInfo = $startInfo\n"
              "try {\n"
              "if (-not $process.Start()) { exit 1 }\n"
              "[Console]::OpenStandardInput().CopyTo($process.StandardInput.BaseStream)\n"
              "$process.StandardInput.Close()\n"
              "$process.WaitForExit()\n"
              "exit $process.ExitCode\n"
              "} catch {\n"
              "exit 1\n"
              "} finally {\n"
              "$process.Dispose()\n"
              "}");
    EXPECT_TRUE(is_managed_hook_command(command));
    EXPECT_EQ(managed_hook_command_provider(command), "claude-code");
    // A quote in the event reaches the arguments doubled.
    EXPECT_NE(decode_windows_interop_script(render_managed_hook_command(CommandForm::windows_interop, "vk", "it's", "p"))
                  ->find("--agent-event it''s --provider p'"),
              std::string::npos);
}

TEST(ManagedHookCommand, RecognitionAndProvider) {
    // Every hand-written case starts from this hook line, so only the --provider tail varies.
    const std::string hook = "'/x/vk' --vellumkey-agent-hook --agent-event Stop ";
    struct Case {
        std::string command;
        bool managed;
        std::optional<std::string> provider;
    };
    // Recognition needs only the hook flag. The provider must be the first --provider after that
    // flag and must be separated from it by white space. One layer of quotes of either kind is
    // stripped, and only ASCII letters, digits, _ and - are allowed. So =codex and co.dex fail,
    // and a --provider before the hook flag is ignored.
    const std::vector<Case> cases{
        {render_managed_hook_command(CommandForm::posix, "/a b/it's", "Stop", "codex"), true, "codex"},
        {hook + "--provider 'codex'", true, "codex"},
        {hook + "--provider \"CODEX\"", true, "CODEX"},
        {hook + "--provider \"'rivivariz-desktop'\" --more", true, "rivivariz-desktop"},
        {hook + "--provider\tclaude_code\n", true, "claude_code"},
        {hook + "--provider\u3000codex", true, "codex"},  // any White_Space separates
        {hook + "--provider=codex", true, std::nullopt},
        {hook + "--provider co.dex", true, std::nullopt},
        {hook + "--provider '\"'", true, std::nullopt},
        {hook + "--provider", true, std::nullopt},
        {hook + "--Provider codex", true, std::nullopt},
        // Only the first --provider counts.
        {hook + "--provider c/x --provider codex", true, std::nullopt},
        {"vk --provider codex --vellumkey-agent-hook --agent-event Stop", true, std::nullopt},
        {"/usr/bin/notify --provider codex", false, std::nullopt},
        {"", false, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_managed_hook_command(c.command), c.managed) << c.command;
        EXPECT_EQ(managed_hook_command_provider(c.command), c.provider) << c.command;
    }
}

// Every bad command must be rejected by all three readers. The cases are an empty body, a blank or
// newline in the Base64, an odd byte count, a lone surrogate, cut padding, non-Base64 text, a
// first letter changed to 'P', and a shorter prefix.
TEST(ManagedHookCommand, WindowsCommandsThatDoNotDecode) {
    const std::string good = render_managed_hook_command(CommandForm::windows_interop, "vk.exe", "Stop", "codex");
    const std::string body = good.substr(WINDOWS_INTEROP_PREFIX.size());
    std::string lone_surrogate("\x00\xd8", 2);
    std::string lower_prefix = good;
    lower_prefix[0] = 'P';
    const std::vector<std::string> bad{
        std::string(WINDOWS_INTEROP_PREFIX),
        std::string(WINDOWS_INTEROP_PREFIX) + body.substr(0, 8) + " " + body.substr(8),
        std::string(WINDOWS_INTEROP_PREFIX) + body + "\n",
        std::string(WINDOWS_INTEROP_PREFIX) + crypto::base64_encode("abc"),  // odd byte count
        std::string(WINDOWS_INTEROP_PREFIX) + crypto::base64_encode(lone_surrogate),
        std::string(WINDOWS_INTEROP_PREFIX) + body.substr(0, body.size() - 1),  // padding cut
        std::string(WINDOWS_INTEROP_PREFIX) + "!!!!",
        lower_prefix,
        "powershell.exe -EncodedCommand " + body,
    };
    for (const std::string& command : bad) {
        EXPECT_EQ(decode_windows_interop_script(command), std::nullopt) << command;
        EXPECT_FALSE(is_managed_hook_command(command)) << command;
        EXPECT_EQ(managed_hook_command_provider(command), std::nullopt) << command;
    }
    // A script without the marker is not reported as managed, yet names its provider.
    const std::string unmarked = encoded("& 'vk.exe' --vellumkey-agent-hook --agent-event Stop --provider codex");
    EXPECT_FALSE(is_managed_hook_command(unmarked));
    EXPECT_EQ(managed_hook_command_provider(unmarked), "codex");
    // The marker alone is not enough either.
    EXPECT_FALSE(is_managed_hook_command(encoded("$m = 'vellumkey-command-hook-v1'")));
}

}  // namespace
}  // namespace vk::agent_connectors
