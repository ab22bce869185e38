#pragma once
// The plug-in stand-ins' classes (plugins.cpp), known to the application object.

#include "base/thread/thread.hpp"
#include "shell/app_impl.hpp"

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
    std::vector<FolderEntry> entries;
    // More entries than the listing holds (MAX_FOLDER_ENTRIES).
    bool truncated = false;
};

inline constexpr std::size_t MAX_FOLDER_ENTRIES = 10000;

// A request ends with answer(); its page is told with "shell:dialog-closed"
// {id}, so a dialog the page shows for it closes whoever answered.
class DialogImpl final : public Dialog {
public:
    explicit DialogImpl(App::Impl& app) : m_app(app) {}
    ~DialogImpl() override;
    void open_file(std::string window, FileDialogOptions options, DialogCallback done) override;
    void save_file(std::string window, FileDialogOptions options, DialogCallback done) override;
    std::vector<DialogRequest> pending() const override;
    Result<void> answer(std::uint64_t id, DialogAnswer answer) override;
    // Reads one folder, `path` absolute or none for the home folder; nothing is
    // ever written. Operation dialog.list (subject: the path).
    [[nodiscard]] Result<FolderListing> list_folder(std::optional<std::string> path) const;
    // Cancels every pending request (at exit).
    void cancel_all();

private:
    void request(DialogKind kind, std::string window, FileDialogOptions options, DialogCallback done);
    struct Pending {
        DialogRequest request;
        std::string shown_by;  // the window whose page got the request
        DialogCallback done;
    };
    App::Impl& m_app;
    mutable std::mutex m_mutex;
    std::vector<Pending> m_pending;
    std::uint64_t m_next_id = 1;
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
