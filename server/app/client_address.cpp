#include "client_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace {

std::string v4_text(const void* bytes) {
  char text[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, bytes, text, sizeof text) != nullptr ? text : "unknown";
}

std::string v6_text(const in6_addr& address) {
  if (IN6_IS_ADDR_V4MAPPED(&address)) return v4_text(&address.s6_addr[12]);
  char text[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, &address, text, sizeof text) != nullptr ? text : "unknown";
}

}  // namespace

bool canonical_address(std::string_view text, std::string* out) {
  // inet_pton wants a NUL-terminated string; anything longer than the
  // longest spelling of an address is not one, nor is text with a NUL that
  // would end the parse before the rest is seen.
  char buffer[INET6_ADDRSTRLEN + 1];
  if (text.empty() || text.size() >= sizeof buffer || text.find('\0') != text.npos) return false;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  in_addr v4;
  if (inet_pton(AF_INET, buffer, &v4) == 1) {
    *out = v4_text(&v4);
    return true;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, buffer, &v6) == 1) {
    *out = v6_text(v6);
    return true;
  }
  return false;
}

std::string socket_address_text(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET)
    return v4_text(&reinterpret_cast<const sockaddr_in*>(&address)->sin_addr);
  if (address.ss_family == AF_INET6)
    return v6_text(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr);
  return "unknown";
}

std::string address_group(std::string_view canonical) {
  const std::string text(canonical);
  in6_addr v6;
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return text;
  std::memset(&v6.s6_addr[8], 0, 8);
  return v6_text(v6) + "/64";
}
