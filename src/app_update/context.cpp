/*
 * Supplies the build-time update key (trimmed) and endpoint, and writes them into the shell
 * context as an updater configuration with a single endpoint.
 */
#include "app_update/context.hpp"

#include "app_update/build_settings.hpp"
#include "base/text/text.hpp"

namespace vk::app_update {

std::string_view update_public_key() { return text::trim(build_settings::UPDATE_PUBKEY); }

std::string_view update_endpoint() { return build_settings::UPDATE_ENDPOINT; }

bool updates_enabled(bool agent_bridge_mode) { return !agent_bridge_mode && !update_public_key().empty(); }

void configure_context(shell::Context& context) {
    // Assigning the whole UpdaterConfig drops any earlier endpoints and key and leaves the third
    // field empty.
    context.updater = shell::UpdaterConfig{{std::string(update_endpoint())}, std::string(update_public_key()), {}};
}

}  // namespace vk::app_update
