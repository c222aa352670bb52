// Counting limiter: at most `limit` holders at once. Thread-safe.
// Bounds the task runners (1) and the uploads (5) of the migration engine.
#pragma once

#include <stop_token>
#include <variant>

#include "util/channel.h"

namespace velmora {

class Group {
 public:
  explicit Group(int limit);

  // Takes a token, waiting while none is free. False only when `stop` was requested first.
  bool Add(std::stop_token stop = {});
  // Takes a token if one is free.
  bool TryAdd();
  // Returns a token; every successful Add is matched by exactly one Done.
  void Done();

  int Limit() const { return limit_; }

 private:
  const int limit_;
  Channel<std::monostate> tokens_;
};

}  // namespace velmora
