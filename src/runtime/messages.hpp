/*
 * Gathers the runtime coordinator's log texts as string_view constants. They cover a failed
 * state-changed emit, a failed start, the start notice, the fallback to inline handling when the
 * queue is not ready, a queue timeout, and lock-poisoning notices. Some carry a {} slot for a
 * detail.
 */
#pragma once
// The texts of the runtime coordinator, in one place: its log lines.

#include <string_view>

namespace vk::runtime {

inline constexpr std::string_view LOG_EMIT_FAILED = "⚠️ 发送 runtime-state-changed 失败: {}";
inline constexpr std::string_view LOG_START_FAILED = "❌ 启动 runtime coordinator 失败: {}";
inline constexpr std::string_view LOG_STARTED = "✅ Runtime coordinator 已启动（单消费者事件队列）";
inline constexpr std::string_view LOG_QUEUE_NOT_READY = "⚠️ Runtime 队列未就绪，回退到内联处理";
inline constexpr std::string_view LOG_QUEUE_TIMED_OUT = "❌ Runtime 队列处理超时，状态可能稍后才会同步";
inline constexpr std::string_view LOG_SLOT_POISONED = "runtime_events lock poisoned in apply_runtime_event";
inline constexpr std::string_view LOG_SNAPSHOT_POISONED = "runtime_state lock poisoned, recovering snapshot: {}";
inline constexpr std::string_view LOG_EVENTS_POISONED = "runtime_events lock poisoned";

}  // namespace vk::runtime
