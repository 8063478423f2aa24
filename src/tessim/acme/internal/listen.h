// Listening sockets of the secure serving entry and of the certificate manager.
#pragma once

#include "qarn/value.h"

namespace tessim::acme::internal {

// A TCP listener on every interface (IPv6 with IPv4 mapped, else IPv4 only); the error text
// says "address already in use" when another listener has the port.
qarn::Result<int> ListenAll(int port);

}  // namespace tessim::acme::internal
