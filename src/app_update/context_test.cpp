/*
 * Checks that configure_context replaces a two-endpoint configuration with the built-in endpoint
 * and key, and that the endpoint is an https manifest URL. Also checks that updates are off in
 * bridge mode and that, outside it, they follow whether the key is blank.
 */
#include "app_update/context.hpp"

#include <gtest/gtest.h>

namespace vk::app_update {
namespace {

TEST(AppUpdateContext, TheUpdaterGetsTheTrimmedKeyAndTheOneEndpointReplacingAnEarlierEntry) {
    shell::Context context;
    context.updater = shell::UpdaterConfig{{"https://old.invalid/a", "https://old.invalid/b"}, "old key", {}};
    configure_context(context);
    ASSERT_EQ(context.updater.endpoints.size(), 1u);
    EXPECT_EQ(context.updater.endpoints[0], update_endpoint());
    EXPECT_TRUE(update_endpoint().ends_with("/updates/latest.json"));
    EXPECT_TRUE(update_endpoint().starts_with("https://"));
    EXPECT_EQ(context.updater.pubkey, update_public_key());
    // The key must contain no space, tab or line break anywhere, not only at its ends.
    EXPECT_EQ(update_public_key().find_first_of(" \t\r\n"), std::string_view::npos);
}

TEST(AppUpdateContext, TheBridgeNeverUpdatesAndABlankKeyTurnsUpdatesOff) {
    EXPECT_FALSE(updates_enabled(true));
    EXPECT_EQ(updates_enabled(false), !update_public_key().empty());
}

}  // namespace
}  // namespace vk::app_update
