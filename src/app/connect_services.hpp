#pragma once
// What the speech connection's connect task reaches above the transport: the
// shared runtime, the system clock, the account's renewal and the starter of
// each connection's writer and reader.

#include "transport/connect/connect.hpp"

#include <memory>

namespace vk::app {

[[nodiscard]] std::shared_ptr<transport::ConnectServices> application_connect_services();

}  // namespace vk::app
