// The plug-in stand-ins: opener, dialog, window state and floating panels.
#include "shell/plugins_impl.hpp"

#include "base/fs/fs.hpp"
#include "base/log/log.hpp"
#include "shell/envelope.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace vk::shell {

namespace {

constexpr auto OPENER_DEADLINE = std::chrono::seconds(10);
// A few flags per window; a larger file is refused unread.
constexpr std::size_t WINDOW_STATE_MAX_BYTES = 1024u * 1024u;

bool is_url_scheme_char(char c, bool first) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// "scheme:rest" with a valid scheme.
bool looks_like_url(std::string_view url) {
    const std::size_t colon = url.find(':');
    if (colon == 0 || colon == std::string_view::npos || colon + 1 >= url.size()) return false;
    for (std::size_t i = 0; i < colon; ++i)
        if (!is_url_scheme_char(url[i], i == 0)) return false;
    for (char c : url)
        if (static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

// Writes `data` to `path` through a new temporary file in the same folder
// (owner-only), flushed, renamed over the target, folder flushed.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view data) {
    const auto folder = path.parent_path();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(std::string(ERR_IO), "create " + folder.string() + ": " + ec.message());
    std::string pattern = (folder / ("." + path.filename().string() + ".tmpXXXXXX")).string();
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) return fail(std::string(ERR_IO), "create temporary file in " + folder.string() + ": " + std::strerror(errno));
    auto cleanup = [&](std::string what) {
        const int err = errno;
        ::close(fd);
        ::unlink(pattern.c_str());
        return fail(std::string(ERR_IO), what + ": " + std::strerror(err));
    };
    ::fchmod(fd, 0600);
    std::size_t written = 0;
    while (written < data.size()) {
        ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return cleanup("write " + pattern);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return cleanup("flush " + pattern);
    if (::close(fd) != 0) {
        ::unlink(pattern.c_str());
        return fail(std::string(ERR_IO), "close " + pattern + ": " + std::strerror(errno));
    }
    if (::rename(pattern.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(pattern.c_str());
        return fail(std::string(ERR_IO), "replace " + path.string() + ": " + std::strerror(err));
    }
    if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

constexpr std::string_view LAUNCHER_FOLDER = "launcher";
constexpr std::string_view LAUNCHER_FILE = "open-page.html";

// The URL as a script string literal that cannot end the script element.
std::string script_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default: out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

std::string html_attribute(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// A folder only this user can enter: made 0700, and refused when it is a link,
// not a folder or someone else's.
Result<void> private_folder(const std::filesystem::path& folder) {
    if (auto r = fs::create_directories(folder, 0700); !r)
        return fail(std::string(ERR_IO), "create " + folder.string() + ": " + r.error().text);
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0)
        return fail(std::string(ERR_IO), "inspect " + folder.string() + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return fail(std::string(ERR_IO), "not a private folder of this user: " + folder.string());
    if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return fail(std::string(ERR_IO), "make private " + folder.string() + ": " + std::strerror(errno));
    return {};
}

}  // namespace

// ---------------------------------------------------------------- opener

Result<std::string> OpenerImpl::launcher_for(const std::string& url) {
    const std::filesystem::path folder = m_app.context.app_config_dir / LAUNCHER_FOLDER;
    VK_TRY(private_folder(folder));
    const std::string page = "<!doctype html>\n<meta charset=\"utf-8\">\n<meta name=\"referrer\" content=\"no-referrer\">\n"
                             "<title>Vellumkey</title>\n<script>location.replace(" +
                             script_string(url) +
                             ");</script>\n<noscript><meta http-equiv=\"refresh\" content=\"0;url=" + html_attribute(url) +
                             "\"></noscript>\n";
    const std::filesystem::path file = folder / LAUNCHER_FILE;
    fs::AtomicWriteOptions options;
    options.temp_prefix = "." + std::string(LAUNCHER_FILE) + ".";
    options.mode = 0600;
    options.create_parent = false;
    if (auto r = fs::atomic_write(file, page, options); !r)
        return fail(std::string(ERR_IO), "write " + file.string() + ": " + r.error().text);
    return file.string();
}

OpenerImpl::~OpenerImpl() { join(); }

Result<void> OpenerImpl::open_url(std::string_view url, std::optional<std::string> with) {
    VK_TRY(m_app.check("opener.open_url", url));
    if (!looks_like_url(url) || url.front() == '-') return fail(std::string(ERR_INVALID), "not a URL");
    return launch(OpenRequest{OpenRequest::Kind::url, std::string(url), std::move(with)});
}

Result<void> OpenerImpl::open_path(std::string_view path, std::optional<std::string> with) {
    VK_TRY(m_app.check("opener.open_path", path));
    if (path.empty() || path.front() == '-' || path.find('\0') != std::string_view::npos)
        return fail(std::string(ERR_INVALID), "not a path");
    return launch(OpenRequest{OpenRequest::Kind::path, std::string(path), std::move(with)});
}

std::vector<OpenRequest> OpenerImpl::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

Result<void> OpenerImpl::launch(OpenRequest request) {
    const std::string target = request.target;
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(std::move(request));
    }
    VK_LOG_INFO("shell opener request length={}", target.size());
    if (!m_app.context.opener_launches_system) return {};

    // Any local user can read a command line: a URL with the launch secret is
    // opened through the private launcher page instead.
    std::string argument = target;
    if (!m_app.secret.empty() && target.find(m_app.secret) != std::string::npos) argument = VK_TRY(launcher_for(target));

    // The target goes as one argument, never through a shell.
    const std::string program = m_app.context.opener_program.string();
    std::vector<char*> argv{const_cast<char*>(program.c_str()), argument.data(), nullptr};
    pid_t pid = 0;
    if (int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ); rc != 0)
        return fail(std::string(ERR_IO), program + " could not start: " + std::strerror(rc));
    std::lock_guard lock(m_mutex);
    m_children.emplace_back([pid] {
        const auto deadline = std::chrono::steady_clock::now() + OPENER_DEADLINE;
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    return {};
}

void OpenerImpl::join() {
    std::vector<std::thread> children;
    {
        std::lock_guard lock(m_mutex);
        children.swap(m_children);
    }
    for (auto& child : children) child.join();
}

// ---------------------------------------------------------------- dialog

DialogImpl::~DialogImpl() { cancel_all(); }

void DialogImpl::open_file(std::string window, FileDialogOptions options, DialogCallback done) {
    request(DialogKind::open, std::move(window), std::move(options), std::move(done));
}

void DialogImpl::save_file(std::string window, FileDialogOptions options, DialogCallback done) {
    request(DialogKind::save, std::move(window), std::move(options), std::move(done));
}

void DialogImpl::request(DialogKind kind, std::string window, FileDialogOptions options, DialogCallback done) {
    if (auto r = m_app.check(kind == DialogKind::open ? "dialog.open" : "dialog.save", window); !r) {
        if (done) done(fail(r.error()));
        return;
    }
    DialogRequest request{0, kind, std::move(window), std::move(options)};
    {
        std::lock_guard lock(m_mutex);
        request.id = m_next_id++;
        m_pending.push_back(Pending{request, std::move(done)});
    }
    nlohmann::json filters = nlohmann::json::array();
    for (const auto& f : request.options.filters) filters.push_back({{"name", f.name}, {"extensions", f.extensions}});
    nlohmann::json payload = {
        {"id", request.id},
        {"kind", kind == DialogKind::open ? "open" : "save"},
        {"window", request.window},
        {"options",
         {{"title", request.options.title ? nlohmann::json(*request.options.title) : nlohmann::json()},
          {"defaultPath", request.options.default_path ? nlohmann::json(*request.options.default_path) : nlohmann::json()},
          {"filters", filters},
          {"multiple", request.options.multiple},
          {"directory", request.options.directory}}}};
    const auto text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The page of the asking window shows the request; without that window, the main one.
    if (m_app.self->get_window(request.window))
        (void)m_app.self->emit_to(request.window, "shell:dialog-request", text);
    else
        (void)m_app.self->emit_to("main", "shell:dialog-request", text);
}

std::vector<DialogRequest> DialogImpl::pending() const {
    std::lock_guard lock(m_mutex);
    std::vector<DialogRequest> out;
    for (const auto& p : m_pending) out.push_back(p.request);
    return out;
}

Result<void> DialogImpl::answer(std::uint64_t id, DialogAnswer answer) {
    DialogCallback done;
    {
        std::lock_guard lock(m_mutex);
        auto it = std::find_if(m_pending.begin(), m_pending.end(), [&](const Pending& p) { return p.request.id == id; });
        if (it == m_pending.end()) return fail(std::string(ERR_INVALID), "no pending dialog " + std::to_string(id));
        if (answer && it->request.kind == DialogKind::save && answer->size() != 1)
            return fail(std::string(ERR_INVALID), "a save dialog answers one path");
        if (answer && !it->request.options.multiple && answer->size() > 1)
            return fail(std::string(ERR_INVALID), "the dialog allows one path");
        done = std::move(it->done);
        m_pending.erase(it);
    }
    if (done) done(std::move(answer));
    return {};
}

void DialogImpl::cancel_all() {
    std::vector<Pending> pending;
    {
        std::lock_guard lock(m_mutex);
        pending.swap(m_pending);
    }
    for (auto& p : pending)
        if (p.done) p.done(DialogAnswer{});
}

// ---------------------------------------------------------------- window state

std::filesystem::path WindowStateImpl::path() const { return m_app.context.app_config_dir / m_config.filename; }

bool WindowStateImpl::tracks(std::string_view label) const { return !m_config.filter || m_config.filter(label); }

Result<void> WindowStateImpl::save() {
    VK_TRY(m_app.check("window_state.save"));
    std::lock_guard file_lock(m_file_mutex);
    nlohmann::json state = nlohmann::json::object();
    {
        // Entries of windows that are gone stay as they were saved.
        if (auto previous_text = fs::read_regular_file(path(), WINDOW_STATE_MAX_BYTES)) {
            auto previous = nlohmann::json::parse(*previous_text, nullptr, false);
            if (previous.is_object()) state = std::move(previous);
        }
    }
    {
        std::lock_guard lock(m_app.mutex);
        for (const auto& [label, w] : m_app.windows) {
            if (!tracks(label)) continue;
            nlohmann::json entry = nlohmann::json::object();
            if (m_config.flags & static_cast<unsigned>(StateFlag::maximized)) entry["maximized"] = w.maximized;
            state[label] = entry;
        }
    }
    return write_file_atomically(path(), state.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

Result<void> WindowStateImpl::restore(Window& window, unsigned flags) {
    VK_TRY(m_app.check("window_state.restore", window.label()));
    nlohmann::json state;
    {
        std::lock_guard file_lock(m_file_mutex);
        auto text = fs::read_regular_file(path(), WINDOW_STATE_MAX_BYTES);
        if (!text) {
            if (text.error().is(fs::ErrorKind::not_found)) return {};
            return fail(std::string(ERR_IO), "read " + path().string() + ": " + text.error().text);
        }
        state = nlohmann::json::parse(*text, nullptr, false);
        if (state.is_discarded() || !state.is_object())
            return fail(std::string(ERR_IO), "parse " + path().string() + ": not a window state object");
    }
    auto entry = state.find(window.label());
    if (entry == state.end() || !entry->is_object()) return {};
    if (flags & static_cast<unsigned>(StateFlag::maximized) & m_config.flags) {
        auto maximized = entry->find("maximized");
        if (maximized != entry->end() && maximized->is_boolean()) {
            const bool want = maximized->get<bool>();
            const bool now = VK_TRY(window.is_maximized());
            if (want && !now) VK_TRY(window.maximize());
            if (!want && now) VK_TRY(window.unmaximize());
        }
    }
    return {};
}

void WindowStateImpl::flags_changed(const std::string& label) {
    if (!tracks(label)) return;
    if (auto r = save(); !r) VK_LOG_WARN("shell window state save failed: {}", r.error().text);
}

void WindowStateImpl::restore_on_create() {
    if (!m_config.restore_on_create) return;
    for (const auto& label : m_app.self->window_labels()) {
        if (!tracks(label)) continue;
        Window window(*m_app.self, label);
        if (auto r = restore(window, m_config.flags); !r)
            VK_LOG_WARN("shell window state restore failed window={}: {}", label, r.error().text);
    }
}

// ---------------------------------------------------------------- floating panels

Result<void> FloatingPanelsImpl::create(std::string_view window_label, PanelConfig config) {
    VK_TRY(m_app.check("panel.create", window_label));
    if (!m_app.self->get_window(window_label)) return fail(window_not_found(window_label));
    std::lock_guard lock(m_mutex);
    if (!m_panels.emplace(std::string(window_label), config).second)
        return fail(std::string(ERR_INVALID), "window is already a panel: " + std::string(window_label));
    return {};
}

Result<void> FloatingPanelsImpl::update(std::string_view window_label, PanelConfig config) {
    VK_TRY(m_app.check("panel.update", window_label));
    std::lock_guard lock(m_mutex);
    auto it = m_panels.find(window_label);
    if (it == m_panels.end()) return fail(std::string(ERR_INVALID), "no panel " + std::string(window_label));
    it->second = config;
    return {};
}

Result<void> FloatingPanelsImpl::remove(std::string_view window_label) {
    VK_TRY(m_app.check("panel.remove", window_label));
    std::lock_guard lock(m_mutex);
    auto it = m_panels.find(window_label);
    if (it == m_panels.end()) return fail(std::string(ERR_INVALID), "no panel " + std::string(window_label));
    m_panels.erase(it);
    return {};
}

std::optional<PanelConfig> FloatingPanelsImpl::get(std::string_view window_label) const {
    std::lock_guard lock(m_mutex);
    auto it = m_panels.find(window_label);
    if (it == m_panels.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> FloatingPanelsImpl::labels() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    for (const auto& [label, config] : m_panels) out.push_back(label);
    return out;
}

void shutdown_plugins(App::Impl& impl) {
    if (impl.dialog) impl.dialog->cancel_all();
    if (impl.opener) impl.opener->join();
}

}  // namespace vk::shell
