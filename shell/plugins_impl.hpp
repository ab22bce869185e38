#pragma once
// The plug-in stand-ins' classes (plugins.cpp), known to the application object.

#include "base/thread/thread.hpp"
#include "shell/app_impl.hpp"

#include <functional>
#include <memory>

namespace vk::shell {

class OpenerImpl final : public Opener {
public:
    explicit OpenerImpl(App::Impl& app) : m_app(app) {}
    ~OpenerImpl() override;
    Result<void> open_url(std::string_view url, std::optional<std::string> with) override;
    Result<void> open_path(std::string_view path, std::optional<std::string> with) override;
    std::vector<OpenRequest> requests() const override;
    // Waits for the launched openers (each is killed at its deadline).
    void join();

private:
    Result<void> launch(OpenRequest request);
    // Writes the launcher page that forwards to `url`; answers its path.
    Result<std::string> launcher_for(const std::string& url);
    App::Impl& m_app;
    mutable std::mutex m_mutex;
    std::vector<OpenRequest> m_requests;
    std::vector<thread::Thread> m_children;  // each waits for one opener
};

// One folder as the main page's file dialog shows it: its folders and regular
// files (links followed), folders first, then by name. Names that are not
// UTF-8 are left out, since a page could not name them back; so are sockets,
// pipes and devices, which no file flow can read or write.
struct FolderEntry {
    std::string name;
    bool folder = false;
    // Starts with a dot.
    bool hidden = false;
    // Of a regular file; none for a folder or a link that leads nowhere.
    std::optional<std::uint64_t> size;
};

struct FolderListing {
    std::string path;                   // absolute, normalised
    std::optional<std::string> parent;  // none at the root
    std::string home;
    // The first MAX_FOLDER_ENTRIES in the listing's order.
    std::vector<FolderEntry> entries;
    // What the folder holds that the listing would show, however many it keeps.
    std::size_t total = 0;
    bool truncated = false;
};

inline constexpr std::size_t MAX_FOLDER_ENTRIES = 10000;

// Reads one folder (absolute; `home` is reported as it stands). Nothing is
// written; it may block as long as the file system does.
[[nodiscard]] Result<FolderListing> read_folder(std::string folder, std::string home);

// What a path names, as a save must know before it answers it: nothing, or
// what it leads to (through a link; `link` says the path itself is one). A
// name longer than its folder's file system allows, or a path longer than the
// system takes, is refused "name too long: <path>".
enum class PathKind { missing, file, folder, fifo, socket, device, broken_link, other };
struct PathFacts {
    PathKind kind = PathKind::missing;
    bool link = false;
};
[[nodiscard]] std::string_view path_kind_name(PathKind kind);
[[nodiscard]] Result<PathFacts> inspect_path(const std::string& path);

// Makes the folder `name` (one name, not "." or "..") in the folder `parent`;
// answers its path. One that exists is refused ("already exists: <path>"), as
// is one the user may not make there ("not allowed: <path>") and one too long
// ("name too long: <path>").
[[nodiscard]] Result<std::string> make_folder(const std::string& parent, const std::string& name);

// A request ends with answer(); its page is told with "shell:dialog-closed"
// {id}, so a dialog the page shows for it closes whoever answered. A request
// whose page went away (reloaded, closed) ends as cancelled, since the page
// that waited for it is gone; one asked while no page was there is shown
// when one connects.
class DialogImpl final : public Dialog {
public:
    explicit DialogImpl(App::Impl& app);
    ~DialogImpl() override;
    void open_file(std::string window, FileDialogOptions options, DialogCallback done) override;
    void save_file(std::string window, FileDialogOptions options, DialogCallback done) override;
    std::vector<DialogRequest> pending() const override;
    Result<void> answer(std::uint64_t id, DialogAnswer answer) override;
    // The file dialog's file system work, run on the blocking pool so that a
    // folder that stalls stalls no command of the main thread, at most
    // MAX_DIALOG_JOBS at once; nothing waits for a job at exit. Each job first
    // passes the fault script's `operation` on `subject`. Nothing is ever
    // written but the folder create_folder makes. Operations dialog.list,
    // dialog.inspect, dialog.create_folder (subject: the path).
    void list_folder(std::optional<std::string> path, Reply reply);
    void inspect(std::string path, Reply reply);
    void create_folder(std::string parent, std::string name, Reply reply);
    // The page of `window` is gone: its requests end as cancelled.
    void page_gone(const std::string& window);
    // A page of `window` connected: the requests it shows are sent to it.
    void page_connected(const std::string& window);
    // Cancels every pending request (at exit).
    void cancel_all();

private:
    void request(DialogKind kind, std::string window, FileDialogOptions options, DialogCallback done);
    void send_request(const DialogRequest& request, const std::string& shown_by);
    void end_cancelled(std::vector<std::uint64_t> ids);
    // Runs `job` on the blocking pool, or refuses it when MAX_DIALOG_JOBS run.
    void off_main(std::string operation, std::string subject, Reply reply, std::function<void(Reply&)> job);
    struct Pending {
        DialogRequest request;
        std::string shown_by;  // the window whose page got the request
        DialogCallback done;
    };
    App::Impl& m_app;
    mutable std::mutex m_mutex;
    std::vector<Pending> m_pending;
    std::uint64_t m_next_id = 1;
    // What the jobs use, shared with them: one that stalls outlives the plug-in.
    struct Jobs;
    std::shared_ptr<Jobs> m_jobs;
};

class WindowStateImpl final : public WindowStatePlugin {
public:
    WindowStateImpl(App::Impl& app, WindowStateConfig config) : m_app(app), m_config(std::move(config)) {}
    std::filesystem::path path() const override;
    Result<void> save() override;
    Result<void> restore(Window& window, unsigned flags) override;
    [[nodiscard]] bool tracks(std::string_view label) const;
    void flags_changed(const std::string& label);
    void restore_on_create();

private:
    App::Impl& m_app;
    WindowStateConfig m_config;
    std::mutex m_file_mutex;
};

class FloatingPanelsImpl final : public FloatingPanels {
public:
    explicit FloatingPanelsImpl(App::Impl& app) : m_app(app) {}
    Result<PanelRecord> convert(std::string_view label, const PanelConverter& convert) override;
    std::optional<PanelRecord> get(std::string_view label) const override;
    Result<std::shared_ptr<platform::NativeWindow>> release(std::string_view label) override;
    std::vector<std::string> labels() const override;

private:
    App::Impl& m_app;
    mutable std::mutex m_mutex;
    std::map<std::string, PanelRecord, std::less<>> m_panels;
};

// Cancels pending dialogs and waits for launched openers (at teardown).
void shutdown_plugins(App::Impl& impl);

}  // namespace vk::shell
