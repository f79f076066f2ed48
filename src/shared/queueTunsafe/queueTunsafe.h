// queueTunsafe: an unbounded first-in first-out queue as a singly linked list,
// with no locking of its own: its owner serialises every access (the worker
// pool's manager thread is the only one touching its queue). Dequeued
// elements are kept (up to a few hundred) and reused by later enqueues. Values are of any
// type (std::any unless the owner names one).
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <utility>

namespace queueTunsafe {

template <class T = std::any>
class Queue {
  struct elementT {
    T value;
    std::unique_ptr<elementT> next;  // empty at the tail
  };

 public:
  // A position for NextItem. Cursor{} means "no cursor" (start at the head);
  // End() is true past the tail.
  class Cursor {
   public:
    Cursor() = default;
    bool End() const { return end_; }

   private:
    friend class Queue;
    Cursor(const elementT* e, bool end) : e_(e), end_(end) {}
    const elementT* e_ = nullptr;
    bool end_ = false;
  };

  Queue() = default;
  ~Queue() {
    Init();
    while (spare_) spare_ = std::move(spare_->next);
  }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  // Moving takes every element; the source is left empty and keeps its
  // spare elements.
  Queue(Queue&& o) noexcept
      : size_(std::exchange(o.size_, 0)), head_(std::move(o.head_)), tail_(std::exchange(o.tail_, nullptr)) {}
  Queue& operator=(Queue&& o) noexcept {
    if (this != &o) {
      Init();
      size_ = std::exchange(o.size_, 0);
      head_ = std::move(o.head_);
      tail_ = std::exchange(o.tail_, nullptr);
    }
    return *this;
  }

  // Empties the queue. Elements are freed one by one, so a long queue cannot
  // exhaust the stack through nested destructors.
  void Init() {
    while (head_) head_ = std::move(head_->next);
    tail_ = nullptr;
    size_ = 0;
  }
  int Len() const { return size_; }

  void EnqueueTUnsafe(T value) {
    std::unique_ptr<elementT> e;
    if (spare_) {
      e = std::move(spare_);
      spare_ = std::move(e->next);
      --spares_;
      e->value = std::move(value);
    } else {
      e = std::make_unique<elementT>(elementT{std::move(value), nullptr});
    }
    elementT* raw = e.get();
    if (size_ < 1) {
      head_ = std::move(e);
    } else {
      tail_->next = std::move(e);
    }
    tail_ = raw;
    ++size_;
  }

  // The head's value, removed; nullopt when the queue is empty.
  std::optional<T> DequeueTUnsafe() {
    if (size_ < 1) return std::nullopt;
    std::unique_ptr<elementT> old = std::move(head_);
    head_ = std::move(old->next);
    --size_;
    if (size_ == 0) tail_ = nullptr;
    std::optional<T> out(std::move(old->value));
    if (spares_ < kMaxSpares) {
      // Kept for the next enqueue: a queue that fills and drains in turn
      // stops allocating. The value is reset so that it holds nothing.
      old->value = T();
      old->next = std::move(spare_);
      spare_ = std::move(old);
      ++spares_;
    }
    return out;
  }

  // Walks without changing the queue: from the head without a cursor, else
  // from the cursor's next element. Returns that element's value (valid until
  // the queue changes) and a cursor on it, or nullptr and the end cursor.
  std::pair<const T*, Cursor> NextItem(Cursor c = Cursor()) const {
    const elementT* e = nullptr;
    if (!c.end_) e = c.e_ ? c.e_->next.get() : head_.get();
    if (!e) return {nullptr, Cursor(nullptr, true)};
    return {&e->value, Cursor(e, false)};
  }

  bool HasHeadForTesting() const { return head_ != nullptr; }
  bool HasTailForTesting() const { return tail_ != nullptr; }

 private:
  // The most dequeued elements kept for reuse.
  static constexpr int kMaxSpares = 256;

  int size_ = 0;
  std::unique_ptr<elementT> head_;
  elementT* tail_ = nullptr;  // the last element, owned through head_'s chain
  std::unique_ptr<elementT> spare_;  // dequeued elements kept for reuse, a chain through next
  int spares_ = 0;
};

extern template class Queue<std::any>;

}  // namespace queueTunsafe
