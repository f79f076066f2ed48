// cal: the request context that travels with each API request and with the
// store tasks made for it, and the accessor of its integer-keyed values. A
// context is an immutable chain of key-value pairs with a cancellation signal
// and an optional deadline; deriving one never changes its parent. Contexts
// are cheap to copy and safe to share between threads.
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "shared/tazuerr/tazuerr.h"

namespace cal {

// The key of a context value. Keys of different kinds never match, so the
// REST layer's text keys cannot collide with the integer keys of the CAL.
struct ContextKey {
  std::string kind;                             // e.g. "int", "rest.CtxKeyT"
  std::variant<std::int64_t, std::string> name;
  friend bool operator==(const ContextKey&, const ContextKey&) = default;
};
// A plain integer key (the CAL's keys 4 and 32).
inline ContextKey IntKey(std::int64_t k) { return ContextKey{"int", k}; }

namespace detail {
struct Node;
}

// Cancels the context it was made with and every context derived from it.
// Idempotent; any thread may call it. Empty when made from nullptr.
class CancelFunc {
 public:
  CancelFunc() = default;
  CancelFunc(std::nullptr_t) {}  // NOLINT: as a std::function is
  void operator()() const;
  explicit operator bool() const { return node_ != nullptr; }

 private:
  friend class Context;
  explicit CancelFunc(std::shared_ptr<const detail::Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const detail::Node> node_;
};

class Context {
 public:
  using Clock = std::chrono::system_clock;

  // An empty root: no values, never cancelled, no deadline.
  static Context Background();
  // A child that is cancelled by the returned function or with its parent.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // As WithCancel, and done by itself once the deadline has passed.
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point at);
  // A child that carries one more value; the nearest value of a key wins.
  static Context WithValue(const Context& parent, ContextKey key, std::any value);
  // WithValue twice, the second on the first, in one step. key2 must have
  // a kind.
  static Context WithValues(const Context& parent, ContextKey key, std::any value, ContextKey key2, std::any value2);

  // The value under the key, nullptr when none. Valid while this context lives.
  const std::any* Value(const ContextKey& key) const;
  // The earliest deadline of the chain, if any.
  std::optional<Clock::time_point> Deadline() const;
  // True once cancelled or past the deadline.
  bool Done() const;
  // nullptr while not done; "context canceled" or "context deadline exceeded".
  tazuerr::Err Err() const;
  // A one-line description, e.g. "context.Background.WithCancel".
  std::string String() const;

 private:
  explicit Context(std::shared_ptr<const detail::Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const detail::Node> node_;
};

// The unsigned 32-bit value under an integer key. Fails with
// "GetUInt32FromContext: key not found" when there is none or it has another
// type.
[[nodiscard]] tazuerr::Result<std::uint32_t> GetUInt32FromContext(std::int64_t key, const Context& ctx);

}  // namespace cal
