// One page of an offset-paged list.
#pragma once

#include <cstdint>
#include <vector>

namespace velmora {

template <typename T>
struct Page {
  std::vector<T> list;     // at most the page size
  int64_t total = 0;       // rows of the whole group, where the list reports one
  int64_t next_page = 0;   // the offset to ask for next: offset + size when more, else the offset given
  bool more = false;       // at least one further row exists
};

}  // namespace velmora
