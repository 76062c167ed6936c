// Name resolution for this suite, which is linked with --wrap=getaddrinfo:
// every getaddrinfo call of the library lands in fake_resolver.cpp. A name
// the test registered resolves to its loopback addresses in the order
// given; a numeric address resolves numerically; any other name fails at
// once. No lookup ever reaches a name server.
#pragma once

#include <string>
#include <vector>

struct FakeAddress {
  std::string address;  // numeric, e.g. "127.0.0.2"
  std::string port;     // numeric, the port this entry carries
};

struct FakeHost {
  std::string name;
  std::vector<FakeAddress> addresses;  // returned in this order
  // The service text the caller must ask for; another one fails to resolve,
  // so a wrong port shows up as "cannot resolve".
  std::string expected_service;
};

// Registers `host` (replacing an entry of the same name).
void fake_resolver_add(const FakeHost& host);
void fake_resolver_clear();
