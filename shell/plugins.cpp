// The plug-in stand-ins: opener, dialog, window state and floating panels.
#include "shell/plugins_impl.hpp"

#include "base/async/runtime.hpp"
#include "base/async/semaphore.hpp"
#include "base/fs/fs.hpp"
#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "base/process/process.hpp"
#include "base/time/clock.hpp"
#include "platform/platform.hpp"
#include "platform/user_folders.hpp"
#include "shell/envelope.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace vk::shell {

namespace {

// How long the waiter thread waits for an opener child to exit before handing it to the reaper.
constexpr auto OPENER_DEADLINE = std::chrono::seconds(10);
// The thread that waits for one opener to end.
constexpr std::string_view OPENER_THREAD_NAME = "shell-opener";
// A few flags per window; a larger file is refused unread.
constexpr std::size_t WINDOW_STATE_MAX_BYTES = 1024u * 1024u;

// The first character must be a letter; later ones may also be digits, '+', '-' or '.'.
bool is_url_scheme_char(char c, bool first) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// "scheme:rest" with a valid scheme.
bool looks_like_url(std::string_view url) {
    // There must be a non-empty scheme and at least one byte after the colon: ":x" and "a:" fail,
    // "mailto:x" passes.
    const std::size_t colon = url.find(':');
    if (colon == 0 || colon == std::string_view::npos || colon + 1 >= url.size()) return false;
    for (std::size_t i = 0; i < colon; ++i)
        if (!is_url_scheme_char(url[i], i == 0)) return false;
    // Any control byte below 0x20 anywhere, such as a tab or a newline, refuses the URL.
    for (char c : url)
        if (static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

// The window-state file: replaced whole, owner-only.
Result<void> write_state_file(const std::filesystem::path& path, std::string_view data) {
    // Mode 0600 lets only the owner read the file, and the atomic write replaces it whole.
    if (auto r = fs::atomic_write(path, data, fs::AtomicWriteOptions{.mode = 0600}); !r)
        return fail(std::string(ERR_IO), "write " + path.string() + ": " + r.error().text);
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
    // Escapes the text for the double-quoted content attribute of the noscript refresh.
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
    // Creation succeeds on an existing folder too, which is why its kind and owner are checked
    // afterwards.
    if (auto r = fs::create_directories(folder, 0700); !r)
        return fail(std::string(ERR_IO), "create " + folder.string() + ": " + r.error().text);
    struct stat st {};
    // lstat, not stat, so a symbolic link at this path is seen as a link and fails the S_ISDIR
    // test.
    if (::lstat(folder.c_str(), &st) != 0)
        return fail(std::string(ERR_IO), "inspect " + folder.string() + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return fail(std::string(ERR_IO), "not a private folder of this user: " + folder.string());
    // An existing folder that has group or other bits set is tightened to 0700 instead of being
    // refused.
    if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return fail(std::string(ERR_IO), "make private " + folder.string() + ": " + std::strerror(errno));
    return {};
}

}  // namespace

// ---------------------------------------------------------------- opener

Result<std::string> OpenerImpl::launcher_for(const std::string& url) {
    // Writes a page that redirects to url and returns that page's path, which becomes the opener's
    // argument. The URL, secret included, then sits only in an owner-only file and never on a
    // command line.
    const std::filesystem::path folder = m_app.context.app_config_dir / LAUNCHER_FOLDER;
    VK_TRY(private_folder(folder));
    // The page redirects with location.replace, falls back to a meta refresh when scripts are off,
    // and sends no referrer.
    const std::string page = "<!doctype html>\n<meta charset=\"utf-8\">\n<meta name=\"referrer\" content=\"no-referrer\">\n"
                             "<title>Vellumkey</title>\n<script>location.replace(" +
                             script_string(url) +
                             ");</script>\n<noscript><meta http-equiv=\"refresh\" content=\"0;url=" + html_attribute(url) +
                             "\"></noscript>\n";
    const std::filesystem::path file = folder / LAUNCHER_FILE;
    fs::AtomicWriteOptions options;
    // The temporary file gets a dot-prefixed name beside the target. create_parent is off because
    // private_folder has just made the folder with checked permissions.
    options.temp_prefix = "." + std::string(LAUNCHER_FILE) + ".";
    options.mode = 0600;
    options.create_parent = false;
    if (auto r = fs::atomic_write(file, page, options); !r)
        return fail(std::string(ERR_IO), "write " + file.string() + ": " + r.error().text);
    return file.string();
}

// Blocks until every waiter thread has ended; each one waits at most about OPENER_DEADLINE for its
// child.
OpenerImpl::~OpenerImpl() { join(); }

Result<void> OpenerImpl::open_url(std::string_view url, std::optional<std::string> with) {
    VK_TRY(m_app.check("opener.open_url", url));
    // A leading '-' is refused so the opener program cannot read the target as an option.
    if (!looks_like_url(url) || url.front() == '-') return fail(std::string(ERR_INVALID), "not a URL");
    return launch(OpenRequest{OpenRequest::Kind::url, std::string(url), std::move(with)});
}

Result<void> OpenerImpl::open_path(std::string_view path, std::optional<std::string> with) {
    VK_TRY(m_app.check("opener.open_path", path));
    // A NUL byte is refused because the path could not pass whole as a C argument.
    if (path.empty() || path.front() == '-' || path.find('\0') != std::string_view::npos)
        return fail(std::string(ERR_INVALID), "not a path");
    return launch(OpenRequest{OpenRequest::Kind::path, std::string(path), std::move(with)});
}

// Returns a copy of every recorded request, including those never launched.
std::vector<OpenRequest> OpenerImpl::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

Result<void> OpenerImpl::launch(OpenRequest request) {
    const std::string target = request.target;
    {
        std::lock_guard lock(m_mutex);
        // The request is recorded before anything is launched, so requests() lists it even when
        // launching is off or the spawn fails.
        m_requests.push_back(std::move(request));
    }
    // Only the length is logged, never the target.
    VK_LOG_INFO("shell opener request length={}", target.size());
    if (!m_app.context.opener_launches_system) return {};

    // Any local user can read a command line: a URL with the launch secret is
    // opened through the private launcher page instead.
    std::string argument = target;
    // If writing the launcher page fails, VK_TRY returns that error and nothing is spawned.
    if (!m_app.secret.empty() && target.find(m_app.secret) != std::string::npos) argument = VK_TRY(launcher_for(target));

    // The target goes as one argument, never through a shell.
    process::Command command;
    command.program = m_app.context.opener_program;
    // A single argument, so spaces and other shell characters in the target reach the program
    // unchanged.
    command.args = {std::move(argument)};
    command.stdout_to = process::OutputTo::null();
    command.stderr_to = process::OutputTo::null();
    auto child = process::Child::spawn(command);
    if (!child) return fail(std::string(ERR_IO), command.program.string() + " could not start: " + child.error().text);
    // The lock is held while the waiter starts and is stored, so join's swap sees it either fully
    // added or not yet added.
    std::lock_guard lock(m_mutex);
    // The child is moved into the waiter thread, which owns it from then on.
    auto waiter = thread::Thread::spawn(std::string(OPENER_THREAD_NAME), {}, [child = std::move(*child)]() mutable {
        time::Clock& clock = time::system_clock();
        // Returns only when the wait succeeded and reported that the child exited.
        if (auto exited = child.wait_until(clock, clock.now() + OPENER_DEADLINE); exited && *exited) return;
        // Past its deadline, or not observable: killed, and reaped in the background.
        (void)child.release_to_reaper();
    });
    if (!waiter) return fail(std::string(ERR_IO), command.program.string() + " cannot be waited for: " + waiter.error().text);
    m_children.push_back(std::move(*waiter));
    return {};
}

// Swapping under the lock and joining outside it lets launches continue meanwhile; a waiter added
// after the swap is left for the next join.
void OpenerImpl::join() {
    std::vector<thread::Thread> children;
    {
        std::lock_guard lock(m_mutex);
        children.swap(m_children);
    }
    for (auto& child : children) child.join();
}

// ---------------------------------------------------------------- dialog

struct DialogImpl::Jobs {
    // Shared between the plug-in and its running jobs, so the semaphore and the faults outlive
    // DialogImpl.
    explicit Jobs(std::shared_ptr<platform::sim::Faults> f) : faults(std::move(f)) {}
    std::shared_ptr<platform::sim::Faults> faults;
    async::Semaphore slots{MAX_DIALOG_JOBS};
};

DialogImpl::DialogImpl(App::Impl& app) : m_app(app), m_jobs(std::make_shared<Jobs>(app.faults)) {}

// A job still waiting on the file system holds what it uses, not the plug-in:
// the shell ends without it.
DialogImpl::~DialogImpl() { cancel_all(); }

void DialogImpl::open_file(std::string window, FileDialogOptions options, DialogCallback done) {
    request(DialogKind::open, std::move(window), std::move(options), std::move(done));
}

void DialogImpl::save_file(std::string window, FileDialogOptions options, DialogCallback done) {
    request(DialogKind::save, std::move(window), std::move(options), std::move(done));
}

void DialogImpl::request(DialogKind kind, std::string window, FileDialogOptions options, DialogCallback done) {
    // A refused check is answered through the callback at once, and nothing is recorded or sent.
    if (auto r = m_app.check(kind == DialogKind::open ? "dialog.open" : "dialog.save", window); !r) {
        if (done) done(fail(r.error()));
        return;
    }
    DialogRequest request{0, kind, std::move(window), std::move(options)};
    // The page of the asking window shows the request; without that window, the main one.
    const std::string shown_by =
        m_app.self->get_window(request.window) ? request.window : std::string(MAIN_WINDOW_LABEL);
    {
        std::lock_guard lock(m_mutex);
        // Ids are handed out under the lock and grow by one per request.
        request.id = m_next_id++;
        m_pending.push_back(Pending{request, shown_by, std::move(done)});
    }
    // Sent after the lock is released; the request is already pending, so page_connected can send
    // it again.
    send_request(request, shown_by);
}

void DialogImpl::send_request(const DialogRequest& request, const std::string& shown_by) {
    json::Array filters;
    for (const auto& f : request.options.filters) {
        json::Array extensions;
        for (const auto& extension : f.extensions) extensions.emplace_back(extension);
        filters.emplace_back(json::Object{{"name", f.name}, {"extensions", std::move(extensions)}});
    }
    // The page reads this shape: id, kind "open" or "save", the asking window, and the options
    // with its filters as name plus extensions.
    const json::Object payload{
        {"id", request.id},
        {"kind", request.kind == DialogKind::open ? "open" : "save"},
        {"window", request.window},
        {"options", json::Object{{"title", request.options.title},
                                 {"defaultPath", request.options.default_path},
                                 {"filters", std::move(filters)},
                                 {"multiple", request.options.multiple},
                                 {"directory", request.options.directory}}}};
    (void)m_app.self->emit_to(shown_by, "shell:dialog-request", json::write(payload));
}

std::vector<DialogRequest> DialogImpl::pending() const {
    std::lock_guard lock(m_mutex);
    std::vector<DialogRequest> out;
    for (const auto& p : m_pending) out.push_back(p.request);
    return out;
}

// Both checks run before anything is erased, so a refused answer leaves the request pending for
// another try. std::nullopt cancels and passes both checks. A save needs exactly one path; a
// dialog without multiple allows at most one, so an empty list for an open dialog is accepted.
Result<void> DialogImpl::answer(std::uint64_t id, DialogAnswer answer) {
    DialogCallback done;
    std::string shown_by;
    {
        std::lock_guard lock(m_mutex);
        auto it = std::find_if(m_pending.begin(), m_pending.end(), [&](const Pending& p) { return p.request.id == id; });
        if (it == m_pending.end()) return fail(std::string(ERR_INVALID), "no pending dialog " + std::to_string(id));
        if (answer && it->request.kind == DialogKind::save && answer->size() != 1)
            return fail(std::string(ERR_INVALID), "a save dialog answers one path");
        if (answer && !it->request.options.multiple && answer->size() > 1)
            return fail(std::string(ERR_INVALID), "the dialog allows one path");
        done = std::move(it->done);
        shown_by = std::move(it->shown_by);
        m_pending.erase(it);
    }
    // The callback runs first and the closed event follows, both after the lock is released.
    if (done) done(std::move(answer));
    (void)m_app.self->emit_to(shown_by, "shell:dialog-closed", json::write(json::Object{{"id", id}}));
    return {};
}

void DialogImpl::page_gone(const std::string& window) {
    // The page that showed the request, or the one that asked for it (its
    // reply went with its connection), is gone.
    std::vector<std::uint64_t> ids;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& p : m_pending)
            if (p.shown_by == window || p.request.window == window) ids.push_back(p.request.id);
    }
    if (!ids.empty()) VK_LOG_INFO("shell dialog requests cancelled window={} count={}", window, ids.size());
    end_cancelled(std::move(ids));
}

void DialogImpl::page_connected(const std::string& window) {
    std::vector<DialogRequest> shown;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& p : m_pending)
            if (p.shown_by == window) shown.push_back(p.request);
    }
    // Sends each request that this window shows again, with the same ids, to a page that has just
    // connected.
    for (const auto& request : shown) send_request(request, window);
}

void DialogImpl::end_cancelled(std::vector<std::uint64_t> ids) {
    // One answered meanwhile is no longer pending.
    for (std::uint64_t id : ids) (void)answer(id, std::nullopt);
}

void DialogImpl::cancel_all() {
    std::vector<Pending> pending;
    {
        std::lock_guard lock(m_mutex);
        // Every pending request is taken in one swap. Callbacks get a value-initialized
        // DialogAnswer and no closed event is emitted.
        pending.swap(m_pending);
    }
    for (auto& p : pending)
        if (p.done) p.done(DialogAnswer{});
}

void DialogImpl::off_main(std::string operation, std::string subject, Reply reply, std::function<void(Reply&)> job) {
    // Does not wait: once all MAX_DIALOG_JOBS slots are taken, the reply is DIALOG_BUSY_TEXT at
    // once.
    if (!m_jobs->slots.try_acquire()) {
        VK_LOG_WARN("shell dialog job refused operation={} jobs={}", operation, MAX_DIALOG_JOBS);
        reply.err_text(DIALOG_BUSY_TEXT);
        return;
    }
    // The slot is given back when the job is gone, run or dropped by a pool that stopped.
    auto slot = std::shared_ptr<Jobs>(m_jobs.get(), [jobs = m_jobs](Jobs*) { jobs->slots.release(); });
    (void)async::shared_runtime().spawn_blocking(
        [slot = std::move(slot), operation = std::move(operation), subject = std::move(subject),
         reply = std::move(reply), job = std::move(job)]() mutable {
            // The fault check runs on the worker before the job, and its text becomes the reply.
            if (auto failure = slot->faults->check(operation, subject)) {
                reply.err_text(*failure);
                return;
            }
            job(reply);
        });
}

void DialogImpl::list_folder(std::optional<std::string> path, Reply reply) {
    std::string home = platform::user_folders().home().string();
    // Without a path, the listing starts at the home folder.
    std::string folder = path.value_or(home);
    off_main("dialog.list", folder, std::move(reply),
             [folder, home = std::move(home)](Reply& reply) mutable {
                 auto listing = read_folder(std::move(folder), std::move(home));
                 if (!listing) {
                     reply.err_text(listing.error().text);
                     return;
                 }
                 json::Array entries;
                 for (const FolderEntry& e : listing->entries) {
                     json::Object entry{{"name", e.name}, {"folder", e.folder}, {"hidden", e.hidden}};
                     if (e.size) entry.set("size", *e.size);
                     entries.emplace_back(std::move(entry));
                 }
                 const json::Object out{
                     {"path", envelope::valid_utf8(listing->path)},
                     {"parent", listing->parent ? json::Value(envelope::valid_utf8(*listing->parent)) : json::Value()},
                     {"home", envelope::valid_utf8(listing->home)},
                     {"entries", std::move(entries)},
                     {"total", listing->total},
                     {"truncated", listing->truncated}};
                 reply.ok(json::write(out));
             });
}

void DialogImpl::inspect(std::string path, Reply reply) {
    off_main("dialog.inspect", path, std::move(reply), [path](Reply& reply) {
        auto facts = inspect_path(path);
        if (!facts) {
            reply.err_text(facts.error().text);
            return;
        }
        // A missing path gives a null kind.
        const bool exists = facts->kind != PathKind::missing;
        const json::Object out{{"exists", exists},
                               {"kind", exists ? json::Value(std::string(path_kind_name(facts->kind))) : json::Value()},
                               {"link", facts->link}};
        reply.ok(json::write(out));
    });
}

void DialogImpl::create_folder(std::string parent, std::string name, Reply reply) {
    // A separate copy, because parent is moved into the lambda in the same call and the order in
    // which arguments are evaluated is unspecified.
    std::string subject = parent;
    off_main("dialog.create_folder", std::move(subject), std::move(reply),
             [parent = std::move(parent), name = std::move(name)](Reply& reply) {
                 auto made = make_folder(parent, name);
                 if (!made) reply.err_text(made.error().text);
                 else reply.ok(json::write(json::Value(envelope::valid_utf8(*made))));
             });
}

namespace {

bool is_absolute_path(std::string_view path) {
    // Relative paths and paths containing a NUL byte are refused.
    return !path.empty() && path.front() == '/' && path.find('\0') == std::string_view::npos;
}

}  // namespace

Result<FolderListing> read_folder(std::string folder, std::string home) {
    FolderListing listing;
    listing.home = std::move(home);
    if (!is_absolute_path(folder)) return fail(std::string(ERR_INVALID), "not an absolute path: " + folder);
    // "/a/./b/../c/" normalizes to "/a/c/", and the loop then strips it to "/a/c"; "/" stays as it
    // is.
    folder = std::filesystem::path(folder).lexically_normal().string();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    auto entries = fs::list_directory(folder);
    if (!entries) return fail(std::string(ERR_IO), "not a readable folder: " + folder + ": " + entries.error().text);
    listing.path = folder;
    // The parent of "/a/c" is "/a" and the parent of "/a" is "/"; the root has no parent.
    if (folder != "/") listing.parent = std::filesystem::path(folder).parent_path().string();
    const auto lower = [](std::string_view name) {
        std::string out(name);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    };
    // Every entry is sorted before the listing is cut, so that what it keeps
    // does not depend on the folder's own order.
    std::vector<std::pair<std::string, FolderEntry>> all;
    for (const fs::DirEntry& entry : *entries) {
        // A name that is not UTF-8 is skipped entirely and is not counted in total.
        if (!entry.name_is_utf8()) continue;
        // An entry starts as a non-folder with no size; a leading dot marks it hidden.
        FolderEntry out{entry.name, false, entry.name.front() == '.', std::nullopt};
        // Folders and regular files are kept, and any other type is dropped. When metadata fails,
        // only a symbolic link is kept, with no size and not as a folder.
        if (auto meta = fs::metadata(entry.path)) {
            if (meta->type == fs::FileType::directory) out.folder = true;
            else if (meta->type == fs::FileType::regular) out.size = meta->size;
            else continue;
        } else if (entry.type != fs::FileType::symlink) {
            continue;  // vanished since the listing
        }
        all.emplace_back(lower(out.name), std::move(out));
    }
    // Folders come before files, then entries sort by lowered name: files "B" and "a" with folder
    // "z" give z, a, B.
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
        if (a.second.folder != b.second.folder) return a.second.folder;
        return a.first < b.first;
    });
    // total counts every entry kept, before the cut to MAX_FOLDER_ENTRIES.
    listing.total = all.size();
    listing.truncated = all.size() > MAX_FOLDER_ENTRIES;
    if (listing.truncated) all.resize(MAX_FOLDER_ENTRIES);
    listing.entries.reserve(all.size());
    for (auto& [key, entry] : all) listing.entries.push_back(std::move(entry));
    return listing;
}

std::string_view path_kind_name(PathKind kind) {
    switch (kind) {
        case PathKind::missing: return "missing";
        case PathKind::file: return "file";
        case PathKind::folder: return "folder";
        case PathKind::fifo: return "fifo";
        case PathKind::socket: return "socket";
        case PathKind::device: return "device";
        case PathKind::broken_link: return "broken_link";
        case PathKind::other: return "other";
    }
    return "other";
}

Result<PathFacts> inspect_path(const std::string& path) {
    if (!is_absolute_path(path)) return fail(std::string(ERR_INVALID), "not an absolute path: " + path);
    PathFacts facts;
    struct stat st {};
    // lstat looks at the link itself, so links are detected before being followed.
    if (::lstat(path.c_str(), &st) != 0) {
        const int error = errno;
        if (error == ENAMETOOLONG) return fail(std::string(ERR_IO), "name too long: " + path);
        if (error != ENOENT) return fail(std::string(ERR_IO), "cannot inspect " + path + ": " + std::strerror(error));
        // Some file systems look a long name up as missing and refuse it only
        // when it is made: asked of the folder's own limit.
        const std::string folder = std::filesystem::path(path).parent_path().string();
        const std::size_t name = std::filesystem::path(path).filename().string().size();
        // Asks the parent folder for its own name limit; a limit of zero or less skips the check.
        // With a limit of 255, a 300-byte name is too long, while a shorter name is reported as
        // missing.
        const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
        if (limit > 0 && name > static_cast<std::size_t>(limit))
            return fail(std::string(ERR_IO), "name too long: " + path);
        // An absent path returns default-constructed facts.
        return facts;
    }
    facts.link = S_ISLNK(st.st_mode);
    // stat follows the link. ENOENT, ELOOP or ENOTDIR mark the link as broken; any other error is
    // reported.
    if (facts.link && ::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR)
            return fail(std::string(ERR_IO), "cannot inspect " + path + ": " + std::strerror(errno));
        facts.kind = PathKind::broken_link;
        return facts;
    }
    // For a link, the kind comes from the target's mode, since stat overwrote st.
    if (S_ISREG(st.st_mode)) facts.kind = PathKind::file;
    else if (S_ISDIR(st.st_mode)) facts.kind = PathKind::folder;
    else if (S_ISFIFO(st.st_mode)) facts.kind = PathKind::fifo;
    else if (S_ISSOCK(st.st_mode)) facts.kind = PathKind::socket;
    else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) facts.kind = PathKind::device;
    else facts.kind = PathKind::other;
    return facts;
}

Result<std::string> make_folder(const std::string& parent, const std::string& name) {
    if (!is_absolute_path(parent)) return fail(std::string(ERR_INVALID), "not an absolute path: " + parent);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return fail(std::string(ERR_INVALID), "not a folder name: " + name);
    // A parent of "/" would otherwise give "//name".
    const std::string path = (parent == "/" ? std::string() : parent) + "/" + name;
    // The mode is further reduced by the process umask.
    if (::mkdir(path.c_str(), 0777) == 0) {
        VK_LOG_INFO("shell dialog folder created length={}", path.size());
        return path;
    }
    const int error = errno;
    // The common errno values get short texts; anything else carries strerror.
    if (error == EEXIST) return fail(std::string(ERR_IO), "already exists: " + path);
    if (error == ENAMETOOLONG) return fail(std::string(ERR_IO), "name too long: " + path);
    if (error == EACCES || error == EPERM || error == EROFS) return fail(std::string(ERR_IO), "not allowed: " + path);
    return fail(std::string(ERR_IO), "cannot create " + path + ": " + std::strerror(error));
}

// ---------------------------------------------------------------- window state

std::filesystem::path WindowStateImpl::path() const { return m_app.context.app_config_dir / m_config.filename; }

// Without a filter, every label is tracked.
bool WindowStateImpl::tracks(std::string_view label) const { return !m_config.filter || m_config.filter(label); }

Result<void> WindowStateImpl::save() {
    VK_TRY(m_app.check("window_state.save"));
    // The file lock serializes this read-merge-write against restore; the app mutex is then taken
    // inside it, so the order is file lock, then app lock.
    std::lock_guard file_lock(m_file_mutex);
    json::Object state;
    {
        // Entries of windows that are gone stay as they were saved.
        if (auto previous_text = fs::read_regular_file(path(), WINDOW_STATE_MAX_BYTES)) {
            // A missing, oversized, unreadable or non-object previous file starts the state from
            // empty.
            if (auto previous = json::parse(*previous_text); previous && previous->is_object())
                state = std::move(*previous->if_object());
        }
    }
    {
        std::lock_guard lock(m_app.mutex);
        for (const auto& [label, w] : m_app.windows) {
            if (!tracks(label)) continue;
            json::Object entry;
            // Each tracked window's entry is replaced whole; without the maximized flag configured
            // it is an empty object.
            if (m_config.flags & static_cast<unsigned>(StateFlag::maximized)) entry.set("maximized", w.maximized);
            state.set(label, std::move(entry));
        }
    }
    // Pretty-printed, with a trailing newline.
    return write_state_file(path(), json::write_pretty(state) + "\n");
}

Result<void> WindowStateImpl::restore(Window& window, unsigned flags) {
    VK_TRY(m_app.check("window_state.restore", window.label()));
    json::Value state;
    {
        std::lock_guard file_lock(m_file_mutex);
        auto text = fs::read_regular_file(path(), WINDOW_STATE_MAX_BYTES);
        if (!text) {
            // A missing file is not an error: nothing is restored.
            if (text.error().is(fs::ErrorKind::not_found)) return {};
            return fail(std::string(ERR_IO), "read " + path().string() + ": " + text.error().text);
        }
        auto parsed = json::parse(*text);
        if (!parsed || !parsed->is_object())
            return fail(std::string(ERR_IO), "parse " + path().string() + ": not a window state object");
        state = std::move(*parsed);
    }
    const json::Value* entry = state.find(window.label());
    if (entry == nullptr || !entry->is_object()) return {};
    // Acts only when both the caller's flags and the configured flags include maximized.
    if (flags & static_cast<unsigned>(StateFlag::maximized) & m_config.flags) {
        const json::Value* maximized = entry->find("maximized");
        if (maximized != nullptr && maximized->if_bool() != nullptr) {
            const bool want = *maximized->if_bool();
            // The window is changed only when its state differs from the saved one.
            const bool now = VK_TRY(window.is_maximized());
            if (want && !now) VK_TRY(window.maximize());
            if (!want && now) VK_TRY(window.unmaximize());
        }
    }
    return {};
}

void WindowStateImpl::flags_changed(const std::string& label) {
    if (!tracks(label)) return;
    // A failed save is logged, not returned.
    if (auto r = save(); !r) VK_LOG_WARN("shell window state save failed: {}", r.error().text);
}

void WindowStateImpl::restore_on_create() {
    if (!m_config.restore_on_create) return;
    // Each tracked window is restored in turn; a failure is logged and the others still run.
    for (const auto& label : m_app.self->window_labels()) {
        if (!tracks(label)) continue;
        Window window(*m_app.self, label);
        if (auto r = restore(window, m_config.flags); !r)
            VK_LOG_WARN("shell window state restore failed window={}: {}", label, r.error().text);
    }
}

// ---------------------------------------------------------------- floating panels

Result<PanelRecord> FloatingPanelsImpl::convert(std::string_view label, const PanelConverter& convert) {
    VK_TRY(m_app.check("panel.convert", label));
    auto window = m_app.self->get_window(label);
    if (!window) return fail(window_not_found(label));
    {
        std::lock_guard lock(m_mutex);
        // Checked before conversion so an existing panel is not converted again.
        if (m_panels.contains(label))
            return fail(std::string(ERR_INVALID), "window is already a panel: " + std::string(label));
    }
    // The conversion runs without the registry's lock: it calls the window.
    PanelRecord record = VK_TRY(convert(*window, label));
    std::lock_guard lock(m_mutex);
    // Checked again because another conversion of this label may have registered while the lock
    // was released; the later one is refused.
    if (!m_panels.emplace(std::string(label), record).second)
        return fail(std::string(ERR_INVALID), "window is already a panel: " + std::string(label));
    return record;
}

std::optional<PanelRecord> FloatingPanelsImpl::get(std::string_view label) const {
    std::lock_guard lock(m_mutex);
    auto it = m_panels.find(label);
    if (it == m_panels.end()) return std::nullopt;
    return it->second;
}

Result<std::shared_ptr<platform::NativeWindow>> FloatingPanelsImpl::release(std::string_view label) {
    VK_TRY(m_app.check("panel.release", label));
    PanelRecord record;
    {
        std::lock_guard lock(m_mutex);
        // The record leaves the registry before the window is called, and the window calls run
        // without the lock.
        auto it = m_panels.find(label);
        if (it == m_panels.end()) return fail(std::string(ERR_INVALID), "no panel " + std::string(label));
        record = std::move(it->second);
        m_panels.erase(it);
    }
    if (record.window) {
        record.window->set_released_when_closed(true);
        // The former class comes back, or NS_WINDOW_CLASS when none was recorded. A record without
        // a window returns null.
        record.window->set_class(record.former_class.value_or(std::string(platform::NS_WINDOW_CLASS)));
    }
    return record.window;
}

std::vector<std::string> FloatingPanelsImpl::labels() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    for (const auto& [label, record] : m_panels) out.push_back(label);
    return out;
}

void shutdown_plugins(App::Impl& impl) {
    // Pending dialogs are ended first, then the opener's waiter threads are joined.
    if (impl.dialog) impl.dialog->cancel_all();
    if (impl.opener) impl.opener->join();
}

}  // namespace vk::shell
