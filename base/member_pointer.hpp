#pragma once
// The class and the type of a pointer to a data member, for the field tables built from member
// pointers (JSON records and wire records).

namespace quillmox::base {

namespace detail {
template <class M>
struct member_pointer_of;
template <class C, class V>
struct member_pointer_of<V C::*> {
  using owner = C;
  using value = V;
};
}  // namespace detail

template <auto Member>
using member_owner_t = typename detail::member_pointer_of<decltype(Member)>::owner;
template <auto Member>
using member_value_t = typename detail::member_pointer_of<decltype(Member)>::value;

}  // namespace quillmox::base
