// Client addresses in the one form every limit, rule and stored hash sees:
// the same host never counts as two clients because it was spelled two ways.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <string_view>

// An IPv4 or IPv6 address, in any spelling inet_pton accepts, written back
// in its canonical form: IPv6 lower-case and compressed (RFC 5952), an
// IPv4-mapped IPv6 address as plain IPv4. False for anything else (scope ids,
// ports, brackets, host names), leaving `out` untouched.
bool canonical_address(std::string_view text, std::string* out);

// A connected socket's peer in the same canonical form, "unknown" when the
// socket has none.
std::string socket_address_text(const sockaddr_storage& address);

// What groups one client's addresses for the limits: an IPv4 address
// itself, an IPv6 address's /64 prefix ("2001:db8:1:2::/64"), since one
// subscriber is usually handed a whole /64. Takes a canonical address.
std::string address_group(std::string_view canonical);
