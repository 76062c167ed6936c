// Stand-in for getaddrinfo (see fake_resolver.h). The upload asks with all
// hints zero but the family (unspecified) and the socket type (stream);
// other hints fail, so a change there cannot go unnoticed.

#include "fake_resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <map>

namespace {

std::map<std::string, FakeHost>& fake_hosts() {
  static std::map<std::string, FakeHost> hosts;
  return hosts;
}

bool hints_as_the_upload_gives(const addrinfo* hints) {
  return hints != nullptr && hints->ai_flags == 0 && hints->ai_family == AF_UNSPEC &&
         hints->ai_socktype == SOCK_STREAM && hints->ai_protocol == 0;
}

addrinfo numeric_hints() {
  addrinfo hints = {};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  return hints;
}

}  // namespace

extern "C" int __real_getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                                  addrinfo** result);

// Each numeric lookup gives a list of separately allocated entries, and
// freeaddrinfo frees a list entry by entry, so the lists of several lookups
// chained together are freed by one freeaddrinfo.
extern "C" int __wrap_getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                                  addrinfo** result) {
  *result = nullptr;
  if (!hints_as_the_upload_gives(hints)) return EAI_BADFLAGS;
  const addrinfo numeric = numeric_hints();
  const auto found = fake_hosts().find(node);
  if (found == fake_hosts().end()) return __real_getaddrinfo(node, service, &numeric, result);
  if (found->second.expected_service != service) return EAI_SERVICE;

  addrinfo** tail = result;
  for (const FakeAddress& entry : found->second.addresses) {
    const int status =
        __real_getaddrinfo(entry.address.c_str(), entry.port.c_str(), &numeric, tail);
    if (status != 0) {
      if (*result != nullptr) freeaddrinfo(*result);
      *result = nullptr;
      return status;
    }
    while (*tail != nullptr) tail = &(*tail)->ai_next;
  }
  return *result != nullptr ? 0 : EAI_NONAME;
}

void fake_resolver_add(const FakeHost& host) { fake_hosts()[host.name] = host; }

void fake_resolver_clear() { fake_hosts().clear(); }
