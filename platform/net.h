// The machine's network interfaces as the pages show them. Any thread.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace mirlot::platform::net {

/// The IPv4 and IPv6 addresses of every interface (loopback included), as
/// text without prefix length ("192.168.1.20", "::1"), in the system's order.
/// Fails with the system's text when the list cannot be read.
Result<std::vector<std::string>> InterfaceAddresses();

}  // namespace mirlot::platform::net
