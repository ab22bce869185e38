#pragma once
// Test support: fake Codex clients. Each "codex" program is a small script
// that runs the app-server peer with a JSON script of its own and records the
// lines it receives. Every start is noted in the folder's "starts" file; a
// start while an earlier child has not yet been reaped is noted in "overlaps".

#include "base/json/json.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vk::codex_hook_probe::testing {

class FakeCodex {
public:
    explicit FakeCodex(std::filesystem::path folder) : m_folder(std::move(folder)) {
        std::filesystem::create_directories(m_folder);
    }

    // Writes an executable "codex" at `where` that plays `script`.
    void install(const std::filesystem::path& where, json::Object script) const {
        std::filesystem::create_directories(where.parent_path());
        const std::filesystem::path script_file = where.string() + ".script.json";
        script.set("record", record_of(where).string());
        write(script_file, json::write(json::Value(script)));
        const std::string d = quoted(m_folder.string());
        write(where, "#!/bin/sh\n"
                     "if [ -f " + d + "/starts ]; then\n"
                     "  while read p; do kill -0 \"$p\" 2>/dev/null && echo \"$p\" >> " + d + "/overlaps; done < " +
                         d + "/starts\n"
                     "fi\n"
                     "echo $$ >> " + d + "/starts\n"
                     "exec " + quoted(VK_CODEX_APP_SERVER_PEER) + " " + quoted(script_file.string()) + " \"$@\"\n");
        ::chmod(where.c_str(), 0755);
    }

    // The lines the client at `where` received.
    [[nodiscard]] static std::string received(const std::filesystem::path& where) { return read(record_of(where)); }
    [[nodiscard]] std::size_t starts() const { return lines(m_folder / "starts"); }
    [[nodiscard]] std::size_t overlaps() const { return lines(m_folder / "overlaps"); }
    // The process ids of the children started, in order.
    [[nodiscard]] std::vector<int> started_pids() const {
        std::vector<int> out;
        std::istringstream in(read(m_folder / "starts"));
        for (int pid = 0; in >> pid;) out.push_back(pid);
        return out;
    }

private:
    static std::filesystem::path record_of(const std::filesystem::path& where) {
        return where.string() + ".received";
    }
    static std::string quoted(const std::string& text) { return "'" + text + "'"; }
    static void write(const std::filesystem::path& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static std::size_t lines(const std::filesystem::path& path) {
        const std::string text = read(path);
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    std::filesystem::path m_folder;
};

// One entry of a hooks/list answer.
inline json::Value hook_entry(std::string_view event, std::string_view command, const std::filesystem::path& source,
                              std::string_view trust, bool enabled = true) {
    return json::Object{{"command", std::string(command)},     {"enabled", enabled},
                        {"eventName", std::string(event)},     {"source", "user"},
                        {"sourcePath", source.string()},       {"trustStatus", std::string(trust)}};
}

// The "result" of a hooks/list answer with these entries.
inline json::Value hooks_result(json::Array entries) {
    return json::Object{{"data", json::Array{json::Object{{"hooks", std::move(entries)}}}}};
}

}  // namespace vk::codex_hook_probe::testing
