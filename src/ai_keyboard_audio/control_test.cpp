/*
 * Checks blocks_app_update across its two causes: false at rest, true while the microphone test
 * runs or while a chunk sender is attached, false again once each is cleared, and an Internal
 * error carrying RUNTIME_LOCK_POISONED once the runtime lock is poisoned.
 */
#include "ai_keyboard_audio/control.hpp"

#include "base/async/channel.hpp"
#include "base/sync/testing.hpp"

#include <gtest/gtest.h>

namespace vk::ai_keyboard_audio {
namespace {

TEST(KeyboardAudioControl, TheTestOrAnAttachedStreamBlocksAnUpdateAndAPoisonedLockIsInternal) {
    KeyboardAudioControl control;
    EXPECT_EQ(control.blocks_app_update(), false);
    (*control.lock())->confirmation_active = true;
    EXPECT_EQ(control.blocks_app_update(), true);
    (*control.lock())->confirmation_active = false;
    // Capacity 4 is arbitrary; only whether chunk_sender is set is asked here, and rx stays alive
    // to the end of the test.
    auto [tx, rx] = async::bounded<audio::AudioChunk>(4);
    (*control.lock())->chunk_sender = std::make_shared<async::BoundedSender<audio::AudioChunk>>(std::move(tx));
    EXPECT_EQ(control.blocks_app_update(), true);
    (*control.lock())->chunk_sender.reset();
    EXPECT_EQ(control.blocks_app_update(), false);

    sync::testing::poison(control.runtime);
    auto poisoned = control.blocks_app_update();
    ASSERT_FALSE(poisoned);
    EXPECT_EQ(poisoned.error(), error::AppError::internal("键盘麦克风测试状态锁已损坏"));
}

}  // namespace
}  // namespace vk::ai_keyboard_audio
