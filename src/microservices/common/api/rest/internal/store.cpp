/*
 * Keeps values of any type per request id and integer key in 64 maps, each behind its own mutex
 * and picked by id modulo 64, until StoreClear drops the request's whole inner map.
 */
#include "microservices/common/api/rest/internal/store.h"

#include <array>
#include <map>
#include <mutex>
#include <unordered_map>

namespace rest::internal {

namespace {
// Sharded by request id so that request threads rarely meet on one lock.
struct Shard {
  std::mutex mu;
  std::unordered_map<std::uint64_t, std::map<int, std::any>> values;  // guarded by mu
};
constexpr std::size_t kShards = 64;

Shard& ShardOf(std::uint64_t request) {
  // Allocated once and never deleted, so a thread still using the store while the process exits
  // finds it alive.
  static auto* shards = new std::array<Shard, kShards>();
  return (*shards)[request % kShards];
}
}  // namespace

void StoreSet(std::uint64_t request, int key, std::any value) {
  Shard& s = ShardOf(request);
  std::lock_guard<std::mutex> l(s.mu);
  s.values[request][key] = std::move(value);
}

std::any StoreGet(std::uint64_t request, int key) {
  Shard& s = ShardOf(request);
  std::lock_guard<std::mutex> l(s.mu);
  auto it = s.values.find(request);
  if (it == s.values.end()) return {};
  auto k = it->second.find(key);
  // The copy is made before l unlocks.
  return k == it->second.end() ? std::any{} : k->second;
}

void StoreClear(std::uint64_t request) {
  Shard& s = ShardOf(request);
  std::lock_guard<std::mutex> l(s.mu);
  s.values.erase(request);
}

std::size_t StoreSize() {
  std::size_t n = 0;
  // Ids 0 to 63 reach each shard once; they are locked in turn, so the sum may mix different
  // moments.
  for (std::uint64_t i = 0; i < kShards; ++i) {
    Shard& s = ShardOf(i);
    std::lock_guard<std::mutex> l(s.mu);
    n += s.values.size();
  }
  return n;
}

}  // namespace rest::internal
