#pragma once
// A sequence whose copies share one immutable buffer: copying costs a reference count, not the
// items. A terminal row kept in the history, the transcript, the retained patches and the patch
// being sent exists once. Changing it goes through `edit`, which first copies a buffer that
// another holder still shares.
#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace quillmox::base {

template <class T>
class SharedVector {
 public:
  using value_type = T;
  using const_iterator = typename std::vector<T>::const_iterator;
  using iterator = const_iterator;
  using size_type = std::size_t;

  SharedVector() = default;
  SharedVector(
      std::vector<T> items)  // NOLINT(google-explicit-constructor): stands in for the vector
      : items_(items.empty() ? nullptr : std::make_shared<std::vector<T>>(std::move(items))) {}
  SharedVector(std::initializer_list<T> items) : SharedVector(std::vector<T>(items)) {}

  std::size_t size() const { return items_ ? items_->size() : 0; }
  bool empty() const { return size() == 0; }
  const_iterator begin() const { return items().begin(); }
  const_iterator end() const { return items().end(); }
  const T& operator[](std::size_t i) const { return (*items_)[i]; }
  const T& front() const { return items_->front(); }
  const T& back() const { return items_->back(); }

  const std::vector<T>& items() const {
    static const std::vector<T> none;
    return items_ ? *items_ : none;
  }
  operator const std::vector<T>&() const { return items(); }  // NOLINT(google-explicit-constructor)
  operator std::span<const T>() const { return items(); }     // NOLINT(google-explicit-constructor)

  // The items to change in place, unshared first.
  std::vector<T>& edit() {
    if (!items_) {
      items_ = std::make_shared<std::vector<T>>();
    } else if (items_.use_count() == 1) {
      // The count may have dropped in another thread; see that holder's last reads finished.
      std::atomic_thread_fence(std::memory_order_acquire);
    } else {
      items_ = std::make_shared<std::vector<T>>(*items_);
    }
    return *items_;
  }

  // Whether both share one buffer (or are both empty): equal without comparing items.
  bool shares_with(const SharedVector& other) const { return items_ == other.items_; }

  friend bool operator==(const SharedVector& a, const SharedVector& b) {
    return a.shares_with(b) || a.items() == b.items();
  }
  friend bool operator==(const SharedVector& a, const std::vector<T>& b) { return a.items() == b; }

 private:
  std::shared_ptr<std::vector<T>> items_;
};

}  // namespace quillmox::base
