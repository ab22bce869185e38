#pragma once
// The agent port's loopback UDP socket is the base one.

#include "base/net/udp_socket.hpp"

namespace vk::agent_status {

using net::Datagram;
using net::SocketError;
using net::UdpSocket;
template <class T = void>
using SocketResult = net::SocketResult<T>;

}  // namespace vk::agent_status
