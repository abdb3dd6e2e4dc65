#pragma once
// Result<T>: a value or an Error. Thin aliases over tl::expected.
#include <tl/expected.hpp>

#include "base/error.hpp"

namespace quillmox::base {

template <class T, class E = Error>
using Result = tl::expected<T, E>;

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
