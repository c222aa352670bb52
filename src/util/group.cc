/*
 * Keeps the limit by holding one token per free place in a channel: Add takes one out, Done puts
 * it back.
 */
#include "util/group.h"

#include <cassert>

namespace velmora {

// A limit of 0 or less makes no tokens, so Add waits until stopped.
Group::Group(int limit) : limit_(limit), tokens_(limit > 0 ? limit : 0) {
  for (int i = 0; i < limit; ++i) tokens_.TrySend(std::monostate{});
}

bool Group::Add(std::stop_token stop) { return tokens_.Recv(stop).has_value(); }

bool Group::TryAdd() { return tokens_.TryRecv().has_value(); }

void Group::Done() {
  [[maybe_unused]] bool returned = tokens_.TrySend(std::monostate{});
  assert(returned && "Group::Done without a matching Add");
}

}  // namespace velmora
