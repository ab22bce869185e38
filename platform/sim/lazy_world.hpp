#pragma once
// A platform whose World is built by the first call that needs it. The user
// folders are served without it, from the home folder the world would have:
// a process that needs no more than those (the agent hook client reads its
// configuration and its port key there) does not build the simulated
// devices, desktop and pasteboard, whose making and teardown are a large part
// of its short run. Once built, every capability is the world's own, the user
// folders included.

#include "platform/platform.hpp"
#include "platform/sim/world.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>

namespace vk::platform::sim {

class LazyWorld final : public Platform {
public:
    // `build` makes the world (or answers one made elsewhere) on the first call
    // that needs it; `home` is that world's home folder.
    LazyWorld(std::filesystem::path home, std::function<World&()> build)
        : m_user_folders(std::move(home)), m_build(std::move(build)) {}

    Keychain& keychain() override { return world().keychain(); }
    Accessibility& accessibility() override { return world().accessibility(); }
    HidAccess& hid_access() override { return world().hid_access(); }
    Hid& hid() override { return world().hid(); }
    Notifications& notifications() override { return world().notifications(); }
    SystemTools& system_tools() override { return world().system_tools(); }
    UserFolders& user_folders() override;
    Displays& displays() override { return world().displays(); }
    AudioDevices& audio_devices() override { return world().audio_devices(); }
    bt::Bluetooth& bluetooth() override { return world().bluetooth(); }
    Workspace& workspace() override { return world().workspace(); }
    KeyEvents& key_events() override { return world().key_events(); }
    EventTaps& event_taps() override { return world().event_taps(); }
    Pasteboard& pasteboard() override { return world().pasteboard(); }
    Cursor& cursor() override { return world().cursor(); }
    ObjectRuntime& object_runtime() override { return world().object_runtime(); }
    Serial& serial() override { return world().serial(); }

    // The world, built now if it was not yet.
    World& world();
    // Whether a call has built the world.
    [[nodiscard]] bool built() const { return m_world.load(std::memory_order_acquire) != nullptr; }

private:
    UserFoldersSim m_user_folders;
    std::function<World&()> m_build;
    std::once_flag m_once;
    std::atomic<World*> m_world{nullptr};
};

}  // namespace vk::platform::sim
