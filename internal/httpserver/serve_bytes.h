// Raw bytes sent to a running server as one client connection sends them:
// for the request reader's fuzz target, and for tests of framing that an
// HTTP client library will not produce (pipelining, bad chunking, smuggling
// attempts).
//
//   auto answer = httpserver::detail::ServeBytes(server.Addr(),
//       "GET / HTTP/1.1\r\nHost: a\r\n\r\nGET /b HTTP/1.1\r\nHost: a\r\n\r\n", std::chrono::seconds(10));
//   // *answer: every byte the server wrote, up to its closing the connection
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/base/text.h"

namespace orvel::httpserver::detail {

// Connects to `addr` ("127.0.0.1:43123", "[::1]:43123"), sends `bytes`,
// closes the sending side and reads until the server closes the connection
// (or resets it: what arrived before is kept). Fails when the connection
// cannot be made, or is still open `deadline` after it was made. A signal
// that interrupts connect() is no failure: the connection is waited for
// until `deadline` ("serve bytes to <addr>: still connecting after 5s").
base::Result<std::string> ServeBytes(std::string_view addr, std::string_view bytes, base::Duration deadline);

}  // namespace orvel::httpserver::detail
