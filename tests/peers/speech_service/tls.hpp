#pragma once
// TLS for the speech peer: a certificate made for one test run, and what the
// peer needs to serve wss:// with it.

#include "base/result.hpp"

#include <string>
#include <string_view>

namespace vk::peers::speech_service {

struct TlsIdentity {
    std::string certificate_pem;
    std::string private_key_pem;
};

// A self-signed certificate for one IP address (subjectAltName IP, P-256,
// SHA-256, valid from an hour ago for a day). A client that trusts the
// certificate itself accepts the peer; any other client refuses it.
[[nodiscard]] Result<TlsIdentity> make_test_identity(std::string_view ip_address = "127.0.0.1");

}  // namespace vk::peers::speech_service
