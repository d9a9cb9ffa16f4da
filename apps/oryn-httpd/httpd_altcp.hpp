// The example HTTP server on layered TCP (altcp_*) instead of the socket
// API: the same requests and responses (httpd_response), served from the
// callbacks on the core thread, so no thread per connection.
#pragma once

#include <cstdint>

#include "httpd.hpp"

// Listens on `port` of every IPv4 address (takes the core lock); false,
// with the reason printed, when it cannot.
bool httpd_altcp_start(uint16_t port, const SocketOps &ops);

// Closes the listener and resets the connections still open (takes the
// core lock).
void httpd_altcp_stop();
