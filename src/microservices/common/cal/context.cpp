/*
 * Stores a context as a chain of nodes from the newest back to a shared root, each owning its
 * parent, so deriving a context adds a node and leaves the older ones untouched. Lookups of
 * values, deadlines and cancellation all walk this chain towards the root. Cancelling only sets an
 * atomic flag in one node; contexts derived from it notice when they next ask, as nothing is
 * called or woken. Apart from that flag, a node does not change once it has been handed out.
 */
#include "microservices/common/cal/cal.h"

#include <atomic>
#include <ctime>

#include "shared/clog/clog.h"
#include "shared/gofmt/gofmt.h"

namespace cal {
namespace detail {

struct Node {
  enum class Kind { kRoot, kCancel, kValue };
  Kind kind = Kind::kRoot;
  std::shared_ptr<const Node> parent;
  // kCancel: set by its cancel function, which shares the node.
  mutable std::atomic<bool> cancelled{false};
  std::optional<Context::Clock::time_point> deadline;
  // kValue: one or two values; the second (when its key has a kind) is
  // the nearer one.
  ContextKey key;
  std::any value;
  ContextKey key2;
  std::any value2;
};

}  // namespace detail

using detail::Node;

Context Context::Background() {
  static const auto root = std::make_shared<const Node>();
  return Context(root);
}

void CancelFunc::operator()() const {
  if (node_) node_->cancelled.store(true, std::memory_order_release);
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto n = std::make_shared<Node>();
  n->kind = Node::Kind::kCancel;
  n->parent = parent.node_;
  std::shared_ptr<const Node> shared = n;
  // The context takes its copy before the move, as a braced list is evaluated left to right.
  return {Context(shared), CancelFunc(std::move(shared))};
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point at) {
  auto [ctx, cancel] = WithCancel(parent);
  // The node was made just above and has not left this thread yet.
  const_cast<Node*>(ctx.node_.get())->deadline = at;
  return {ctx, cancel};
}

Context Context::WithValue(const Context& parent, ContextKey key, std::any value) {
  auto n = std::make_shared<Node>();
  n->kind = Node::Kind::kValue;
  n->parent = parent.node_;
  n->key = std::move(key);
  n->value = std::move(value);
  return Context(std::move(n));
}

Context Context::WithValues(const Context& parent, ContextKey key, std::any value, ContextKey key2, std::any value2) {
  auto n = std::make_shared<Node>();
  n->kind = Node::Kind::kValue;
  n->parent = parent.node_;
  n->key = std::move(key);
  n->value = std::move(value);
  n->key2 = std::move(key2);
  n->value2 = std::move(value2);
  return Context(std::move(n));
}

const std::any* Context::Value(const ContextKey& key) const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->kind != Node::Kind::kValue) continue;
    // key2 was added last, so it is tried first: when both keys are equal, value2 wins. The kind
    // test skips the unused second slot of a WithValue node.
    if (!n->key2.kind.empty() && n->key2 == key) return &n->value2;
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

// A child cannot extend its parent's time: with 12:00:05 on the parent and 12:00:10 on the child,
// the result is 12:00:05.
std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> best;
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->deadline && (!best || *n->deadline < *best)) best = n->deadline;
  }
  return best;
}

// The nearest node that is cancelled or expired gives the reason, and within one node cancellation
// is tested before the deadline. So a child merely past its own deadline reports that, even if its
// parent has been cancelled.
tazuerr::Err Context::Err() const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->kind != Node::Kind::kCancel) continue;
    if (n->cancelled.load(std::memory_order_acquire)) {
      return tazuerr::Plain("context canceled");
    }
    if (n->deadline && Clock::now() >= *n->deadline) {
      return tazuerr::Plain("context deadline exceeded");
    }
  }
  return nullptr;
}

bool Context::Done() const { return Err() != nullptr; }

namespace {

std::string TimeText(Context::Clock::time_point t) {
  std::time_t secs = Context::Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() % 1000000;
  return gofmt::Sprintf("%s.%06d UTC", buf, us < 0 ? us + 1000000 : us);
}

}  // namespace

std::string Context::String() const {
  std::string out;
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    std::string part;
    switch (n->kind) {
      case Node::Kind::kRoot: part = "context.Background"; break;
      case Node::Kind::kCancel:
        if (n->deadline) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*n->deadline - Clock::now());
          part = gofmt::Sprintf(".WithDeadline(%s [%dms])", TimeText(*n->deadline), left.count());
        } else {
          part = ".WithCancel";
        }
        break;
      case Node::Kind::kValue:
        // Values are not printed: they may hold a caller's identity.
        part = ".WithValue(" + n->key.kind + ")";
        if (!n->key2.kind.empty()) part += ".WithValue(" + n->key2.kind + ")";
        break;
    }
    // The walk starts at the newest node, so each part goes in front: a cancel node over an int
    // value gives context.Background.WithValue(int).WithCancel.
    out = part + out;
  }
  return out;
}

tazuerr::Result<std::uint32_t> GetUInt32FromContext(std::int64_t key, const Context& ctx) {
  const std::any* v = ctx.Value(IntKey(key));
  // The stored type must be exactly uint32_t: an int under the same key gives a null pointer here
  // and is reported as not found, like an absent key.
  const std::uint32_t* u = v ? std::any_cast<std::uint32_t>(v) : nullptr;
  if (!u) return std::unexpected(tazuerr::Plain("GetUInt32FromContext: key not found"));
  clog::LogFields{"CAL", "S3OPERATION", nullptr}.Debugf("%s: Key %d = %d\n", "GetUInt32FromContext", key, *u);
  return *u;
}

}  // namespace cal
