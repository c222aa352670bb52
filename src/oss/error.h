// The error value of the object-storage client: a kind for retry decisions and the text a
// transfer record's reason shows. Service answers keep their status, code and request id.
#pragma once

#include <string>

namespace velmora::oss {

struct Error {
  enum class Kind {
    kArgument,  // bad endpoint, bucket name, part split or local file
    kTransport, // the request did not complete (connect, reset, time-out, body read)
    kService,   // the service answered with an error document or an unexpected status
  };

  Kind kind = Kind::kArgument;
  int status = 0;          // HTTP status of a service answer
  std::string code;        // the service's error code ("SignatureDoesNotMatch")
  std::string message;     // the service's message, or the cause
  std::string request_id;  // the service's request id

  // "oss: <code> (status <n>): <message> [request <id>]" for a service answer, the cause otherwise.
  std::string Text() const;

  static Error Argument(std::string text) { return Error{Kind::kArgument, 0, "", std::move(text), ""}; }
  static Error Transport(std::string text) { return Error{Kind::kTransport, 0, "", std::move(text), ""}; }
};

}  // namespace velmora::oss
