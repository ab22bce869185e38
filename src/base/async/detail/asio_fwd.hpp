#pragma once
// The two Asio names the async vocabulary needs, declared without Asio's
// headers, so a header that only names a task or an executor stays light.
// base/async/task.hpp brings the definitions (and the executor default of
// awaitable); include it where a coroutine is written or awaited.

namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio
