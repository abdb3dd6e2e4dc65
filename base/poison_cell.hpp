#pragma once
// A value behind a mutex that is marked poisoned when an exception leaves a locked section, so
// later users see that the value may be half-changed instead of trusting it. Once poisoned, every
// lock fails with "poisoned"; callers pick their own fallback (drop the line, read a default).
#include <exception>
#include <mutex>
#include <type_traits>
#include <utility>

#include "base/result.hpp"

namespace quillmox::base {

inline constexpr std::string_view kPoisoned = "poisoned";

template <class T>
class PoisonCell {
 public:
  // Access to the value while the lock is held; leaving by an exception poisons the cell.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : cell_(std::exchange(other.cell_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (cell_ != nullptr && std::uncaught_exceptions() > exceptions_) cell_->poisoned_ = true;
    }
    T& operator*() const { return cell_->value_; }
    T* operator->() const { return &cell_->value_; }

   private:
    friend class PoisonCell;
    explicit Guard(PoisonCell& cell)
        : cell_(&cell), lock_(cell.mutex_), exceptions_(std::uncaught_exceptions()) {}
    PoisonCell* cell_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  PoisonCell() = default;
  explicit PoisonCell(T value) : value_(std::move(value)) {}
  PoisonCell(const PoisonCell&) = delete;
  PoisonCell& operator=(const PoisonCell&) = delete;

  Result<Guard> lock() {
    Guard guard(*this);
    if (poisoned_) return fail(std::string(kPoisoned));
    return Result<Guard>(std::move(guard));
  }

  // Runs f(T&) under the lock and gives its result, or "poisoned".
  template <class F>
  auto with(F&& f) -> Result<std::invoke_result_t<F, T&>> {
    QM_TRY_ASSIGN(auto guard, lock());
    if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>) {
      std::forward<F>(f)(*guard);
      return {};
    } else {
      return std::forward<F>(f)(*guard);
    }
  }

  bool is_poisoned() {
    std::lock_guard<std::mutex> lock(mutex_);
    return poisoned_;
  }

  // Test hook: the state a thread failing inside a locked section leaves behind.
  void poison_for_test() {
    std::lock_guard<std::mutex> lock(mutex_);
    poisoned_ = true;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  T value_{};              // guarded by mutex_
};

}  // namespace quillmox::base
