// Digests and ring views shared by the workload suites.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "workload/workspace.h"

// SHA-256 of `bytes` bytes at `data`, as lowercase hex.
inline std::string sha256_hex(const void* data, std::size_t bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data, bytes, digest, &length, EVP_sha256(), nullptr) != 1) return "";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

// The ring as byte offsets from its base: the form that is the same
// wherever the ring lies in memory.
inline std::vector<uint64_t> ring_offsets(const uint64_t* ring) {
  const uint64_t base = reinterpret_cast<uint64_t>(ring);
  std::vector<uint64_t> offsets(RING_ENTRIES);
  for (uint64_t k = 0; k < RING_ENTRIES; ++k) offsets[k] = ring[k] - base;
  return offsets;
}

// SHA-256 of the ring's offsets, each as 8 little-endian bytes.
inline std::string ring_digest(const uint64_t* ring) {
  const std::vector<uint64_t> offsets = ring_offsets(ring);
  return sha256_hex(offsets.data(), offsets.size() * sizeof(uint64_t));
}
