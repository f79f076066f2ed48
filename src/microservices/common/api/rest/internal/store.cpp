#include "microservices/common/api/rest/internal/store.h"

#include <map>
#include <mutex>
#include <unordered_map>

namespace rest::internal {

namespace {
std::mutex mu;
std::unordered_map<std::uint64_t, std::map<int, std::any>>& Values() {  // guarded by mu
  static auto* v = new std::unordered_map<std::uint64_t, std::map<int, std::any>>();
  return *v;
}
}  // namespace

void StoreSet(std::uint64_t request, int key, std::any value) {
  std::lock_guard<std::mutex> l(mu);
  Values()[request][key] = std::move(value);
}

std::any StoreGet(std::uint64_t request, int key) {
  std::lock_guard<std::mutex> l(mu);
  auto& v = Values();
  auto it = v.find(request);
  if (it == v.end()) return {};
  auto k = it->second.find(key);
  return k == it->second.end() ? std::any{} : k->second;
}

void StoreClear(std::uint64_t request) {
  std::lock_guard<std::mutex> l(mu);
  Values().erase(request);
}

std::size_t StoreSize() {
  std::lock_guard<std::mutex> l(mu);
  return Values().size();
}

}  // namespace rest::internal
