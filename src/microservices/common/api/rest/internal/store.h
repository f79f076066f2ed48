// The per-request value store: a process-wide map from (request, key) to a
// value. Locks internally; each request touches only its own entries.
#pragma once

#include <any>
#include <cstdint>

namespace rest::internal {

void StoreSet(std::uint64_t request, int key, std::any value);
// A copy of the value, empty when absent.
std::any StoreGet(std::uint64_t request, int key);
void StoreClear(std::uint64_t request);
// The number of requests with values (tests).
std::size_t StoreSize();

}  // namespace rest::internal
