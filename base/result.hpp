#pragma once
// Result<T>: a value or an Error. tl::expected under a name of its own, so that it can be
// [[nodiscard]]: a dropped error is a compile error, not a silent loss.
#include <tl/expected.hpp>

#include <type_traits>
#include <utility>

#include "base/error.hpp"

namespace quillmox::base {

template <class T, class E = Error>
class [[nodiscard]] Result : public tl::expected<T, E> {
  using Base = tl::expected<T, E>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}

  // Whatever the base takes (a value, an unexpected error), other than a Result itself.
  template <class U>
  requires(!std::is_same_v<std::remove_cvref_t<U>, Result> &&
           std::is_assignable_v<Base&, U&&>) Result&
  operator=(U&& value) {
    Base::operator=(std::forward<U>(value));
    return *this;
  }
};

// Two Results compare as their bases: the base's own operators, with C++20's reversed candidates,
// are ambiguous for two derived objects. Both sides deduced, so no value converts to a Result here.
template <class T, class E>
bool operator==(const Result<T, E>& a, const Result<T, E>& b) {
  return static_cast<const tl::expected<T, E>&>(a) == static_cast<const tl::expected<T, E>&>(b);
}

using Status = Result<void>;

inline tl::unexpected<Error> fail(Error error) { return tl::unexpected<Error>(std::move(error)); }
inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}
inline tl::unexpected<Error> fail(std::string message, Error cause) {
  return tl::unexpected<Error>(Error(std::move(message), std::move(cause)));
}
inline tl::unexpected<Error> fail_errno(int errnum) { return fail(Error::from_errno(errnum)); }

}  // namespace quillmox::base

#define QM_CONCAT_INNER(a, b) a##b
#define QM_CONCAT(a, b) QM_CONCAT_INNER(a, b)

// QM_TRY(expr): returns the error of a failed Result from the enclosing function.
#define QM_TRY(expr)                                                                 \
  do {                                                                               \
    auto&& qm_try_result_ = (expr);                                                  \
    if (!qm_try_result_) return ::tl::unexpected(std::move(qm_try_result_).error()); \
  } while (0)

// QM_TRY_ASSIGN(decl, expr): `decl = *expr`, or returns its error.
#define QM_TRY_ASSIGN(decl, expr) QM_TRY_ASSIGN_IMPL(QM_CONCAT(qm_try_, __LINE__), decl, expr)
#define QM_TRY_ASSIGN_IMPL(tmp, decl, expr)                  \
  auto tmp = (expr);                                         \
  if (!tmp) return ::tl::unexpected(std::move(tmp).error()); \
  decl = std::move(*tmp)
