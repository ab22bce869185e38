/*
 * cancelled() parks on the token's wait source until the flag reads set.
 */
#include "base/async/cancel.hpp"

#include "base/async/task.hpp"

namespace vk::async {

Task<void> CancelToken::cancelled() const {
    while (!is_cancelled()) co_await detail::park(source());
}

}  // namespace vk::async
