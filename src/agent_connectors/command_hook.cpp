/*
 * Renders the command line a managed hook runs, and recognises such commands in existing config.
 * The POSIX form is the quoted executable path followed by the hook, event and provider flags. The
 * Windows form is a PowerShell script that carries a marker, starts the executable with the same
 * arguments and relays standard input; it is encoded as UTF-16LE, then base64, behind a fixed
 * prefix. is_managed_hook_command and managed_hook_command_provider first try to decode the
 * Windows form and otherwise read the command text itself.
 */
#include "agent_connectors/command_hook.hpp"

#include "base/crypto/crypto.hpp"
#include "base/text/text.hpp"

#include <array>
#include <vector>

namespace vk::agent_connectors {

namespace {

std::string replace_all(std::string_view text, char from, std::string_view to) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == from)
            out.append(to);
        else
            out.push_back(c);
    }
    return out;
}

// POSIX shell: a single quote cannot appear inside single quotes, so it closes
// them, adds a double-quoted quote and reopens them.
std::string posix_quote(std::string_view text) { return "'" + replace_all(text, '\'', "'\"'\"'") + "'"; }

// PowerShell: inside single quotes a quote is doubled.
std::string powershell_quote(std::string_view text) { return "'" + replace_all(text, '\'', "''") + "'"; }

// Gives "<hook flag> <event flag> <event> <provider flag> <provider>"; event and provider go in
// unquoted, and managed_hook_command_provider reads them back by splitting on white space.
std::string hook_arguments(std::string_view event, std::string_view provider) {
    std::string args(AGENT_HOOK_FLAG);
    args.append(" ").append(AGENT_EVENT_FLAG).append(" ").append(event);
    args.append(" ").append(PROVIDER_FLAG).append(" ").append(provider);
    return args;
}

// The marker line comes first so a decoded script can be told apart; the child runs hidden with
// its standard input redirected and fed from this process's input, and its exit code becomes the
// script's, with 1 when it fails to start or throws.
std::string windows_script(std::string_view path_text, std::string_view event, std::string_view provider) {
    const std::array<std::string, 20> lines{
        "$vellumKeyManagedHook = '" + std::string(WINDOWS_HOOK_MARKER) + "'",
        "$startInfo = New-Object System.Diagnostics.ProcessStartInfo",
        "$startInfo.FileName = " + powershell_quote(path_text),
        "$startInfo.Arguments = " + powershell_quote(hook_arguments(event, provider)),
        "$startInfo.UseShellExecute = $false",
        "$startInfo.CreateNoWindow = $true",
        "$startInfo.RedirectStandardInput = $true",
        "$process = New-Object System.Diagnostics.Process",
        "$process.StartInfo = $startInfo",
        "try {",
        "if (-not $process.Start()) { exit 1 }",
        "[Console]::OpenStandardInput().CopyTo($process.StandardInput.BaseStream)",
        "$process.StandardInput.Close()",
        "$process.WaitForExit()",
        "exit $process.ExitCode",
        "} catch {",
        "exit 1",
        "} finally {",
        "$process.Dispose()",
        "}",
    };
    std::string script;
    for (const std::string& line : lines) {
        // Lines are joined by "\n" with no trailing newline.
        if (!script.empty()) script.push_back('\n');
        script.append(line);
    }
    return script;
}

// Tokens separated by White_Space characters.
std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const text::Utf8Step step = text::decode_utf8_at(text, pos);
        // Invalid UTF-8 bytes are never separators and stay inside tokens; a multi-byte white
        // space character is skipped whole through step.length.
        if (step.valid && text::is_white_space(step.code_point)) {
            if (pos > start) tokens.push_back(text.substr(start, pos - start));
            start = pos + step.length;
        }
        pos += step.length;
    }
    // The text after the last separator is the final token.
    if (start < text.size()) tokens.push_back(text.substr(start));
    return tokens;
}

bool is_provider_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

std::string executable_text(const std::filesystem::path& executable) {
    return text::decode_utf8_lossy(executable.native());
}

std::string render_managed_hook_command(CommandForm form, const std::filesystem::path& executable,
                                        std::string_view event, std::string_view provider) {
    const std::string path_text = executable_text(executable);
    if (form == CommandForm::posix) return posix_quote(path_text) + " " + hook_arguments(event, provider);
    const std::string script = windows_script(path_text, event, provider);
    // decode_windows_interop_script reverses these steps.
    return std::string(WINDOWS_INTEROP_PREFIX) + crypto::base64_encode(text::encode_utf16le(script));
}

std::optional<std::string> decode_windows_interop_script(std::string_view command) {
    if (!command.starts_with(WINDOWS_INTEROP_PREFIX)) return std::nullopt;
    const std::string_view encoded = command.substr(WINDOWS_INTEROP_PREFIX.size());
    // Empty or white-space-bearing payloads are rejected, and the decoded byte count must be even
    // because each UTF-16 unit is two bytes.
    if (encoded.empty() || text::contains_white_space(encoded)) return std::nullopt;
    auto bytes = crypto::base64_decode(encoded);
    if (!bytes || bytes->size() % 2 != 0) return std::nullopt;
    return text::decode_utf16le(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

bool is_managed_hook_command(std::string_view command) {
    // The plain flag anywhere suffices, as in the POSIX form; a Windows payload counts only when
    // its script holds both the marker and the flag.
    if (command.find(AGENT_HOOK_FLAG) != std::string_view::npos) return true;
    const std::optional<std::string> script = decode_windows_interop_script(command);
    return script && script->find(WINDOWS_HOOK_MARKER) != std::string::npos &&
           script->find(AGENT_HOOK_FLAG) != std::string::npos;
}

std::optional<std::string> managed_hook_command_provider(std::string_view command) {
    const std::optional<std::string> script = decode_windows_interop_script(command);
    const std::string_view source = script ? std::string_view(*script) : command;
    const std::size_t flag = source.find(AGENT_HOOK_FLAG);
    if (flag == std::string_view::npos) return std::nullopt;
    // Only tokens from the hook flag onward are searched, so a provider flag earlier in the
    // command is ignored.
    const std::vector<std::string_view> tokens = split_white_space(source.substr(flag));
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
        if (tokens[i] != PROVIDER_FLAG) continue;
        // Quotes are stripped from both ends: in the Windows script the argument string is
        // single-quoted, so the last token is, for example, "codex'" and becomes "codex".
        std::string_view value = tokens[i + 1];
        while (!value.empty() && (value.front() == '\'' || value.front() == '"')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\'' || value.back() == '"')) value.remove_suffix(1);
        // The first provider flag decides: an empty value, or any byte other than letters, digits,
        // "_" and "-", gives none rather than trying a later flag.
        if (value.empty()) return std::nullopt;
        for (char c : value) {
            if (!is_provider_char(c)) return std::nullopt;
        }
        return std::string(value);
    }
    return std::nullopt;
}

}  // namespace vk::agent_connectors
