#pragma once
// A TCP connection to a port on another machine, made within a deadline.
#include <cstdint>
#include <string>

#include "../Error.h"

namespace pelcomm::os {

// Resolves host and connects to it before deadlineMs (MonotonicMs). The
// socket is non-blocking and close-on-exec, with TCP_NODELAY and keepalive
// that finds a silent peer gone within about 30 s, kept above the standard
// descriptors; or the error (ETIMEDOUT when the deadline passed). A name
// that does not resolve fails with EHOSTUNREACH and says so in detail:
// "cannot resolve HOST: " and the resolver's reason.
TResult<int> ConnectTcp(const std::string& host, std::uint16_t port, std::int64_t deadlineMs, std::string& detail);

}  // namespace pelcomm::os
