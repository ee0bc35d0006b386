#pragma once
// Decisions on a std::variant by the types of its alternatives, never by bare
// index numbers: reordering a variant then either keeps every decision right
// or fails to compile.

#include <cstddef>
#include <type_traits>
#include <variant>

namespace morvane {

// The position of `T` among the alternatives of `V`; a compile error when `T`
// is none of them. Where a position is a format tag (a plan's JSON names its
// steps by it), a `switch` spells its cases with this.
template <class V, class T, size_t I = 0>
constexpr size_t variant_index() {
  static_assert(I < std::variant_size_v<V>, "the type is no alternative of the variant");
  if constexpr (std::is_same_v<std::variant_alternative_t<I, V>, T>)
    return I;
  else
    return variant_index<V, T, I + 1>();
}

// Whether `v` holds one of `Ts`.
template <class... Ts, class V>
constexpr bool holds_any_of(const V& v) {
  return (std::holds_alternative<Ts>(v) || ...);
}

}  // namespace morvane
