// Asking the system to back big arrays with 2 MiB pages.
#pragma once

#include <cstddef>

namespace kest {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Asks for [p, p + bytes) to be backed by 2 MiB pages before it is first written:
// a fresh array of hundreds of megabytes otherwise costs one page fault per 4 KiB,
// a large part of a big load on a virtual machine. Only the whole 2 MiB pages
// inside the range are advised; nothing changes where the system does not offer
// such pages.
void AdviseHugePages(void* p, std::size_t bytes);

// Resizes v, which is empty, to n value-initialised elements, with its memory
// advised as above before the elements are written.
template <typename Vector>
void ResizeOnHugePages(Vector& v, std::size_t n) {
  v.reserve(n);
  AdviseHugePages(v.data(), n * sizeof(typename Vector::value_type));
  v.resize(n);
}

}  // namespace kest
