// The engine's one error value: a kind for decisions and the exact text a task message, a
// transfer record's reason or a page envelope shows. Each client's error converts once, at the
// engine's edge, through the From overloads below; nothing inside the engine inspects a client's
// own error type.
//
//   auto page = drive.GetFileList(req, cred);
//   if (!page) return std::unexpected(engine::Error::From(page.error()));
#pragma once

#include <string>
#include <utility>

#include "baidu/pcs_error.h"
#include "download/error.h"
#include "hovana/error_response.h"
#include "store/db.h"

namespace velmora::engine {

struct Error {
  enum class Kind {
    kOther,        // anything without a better kind
    kNotSignedIn,  // no active Hovana (or Baidu) sign-in: "没有登录用户"
    kBaidu,        // a Baidu client error
    kHovana,       // a Hovana account or drive error
    kStorage,      // object storage (multipart upload)
    kDatabase,     // the local store
    kPath,         // a local file-system path
    kStopped,      // the work was stopped on purpose (task deleted, executor stopped)
  };

  Kind kind = Kind::kOther;
  std::string text;

  const std::string& Text() const { return text; }

  static Error Other(std::string text) { return Error{Kind::kOther, std::move(text)}; }
  static Error NotSignedIn() { return Error{Kind::kNotSignedIn, "没有登录用户"}; }
  static Error Path(std::string text) { return Error{Kind::kPath, std::move(text)}; }
  static Error Storage(std::string text) { return Error{Kind::kStorage, std::move(text)}; }
  static Error Stopped(std::string text) { return Error{Kind::kStopped, std::move(text)}; }

  // A Hovana error's text is its record's JSON form (it may hold tokens: show it, never log it).
  static Error From(const hovana::Error& err) { return Error{Kind::kHovana, err.Text()}; }
  // A null pointer is not an error; callers convert only what failed.
  static Error From(const baidu::ErrorPtr& err) {
    return Error{Kind::kBaidu, err ? err->Error() : std::string("unknown error")};
  }
  static Error From(const DbError& err) { return Error{Kind::kDatabase, err.message}; }
  static Error From(const download::Error& err) {
    switch (err.kind) {
      case download::Error::Kind::kPath: return Error{Kind::kPath, err.text};
      case download::Error::Kind::kBaidu: return Error{Kind::kBaidu, err.text};
      case download::Error::Kind::kOther: break;
    }
    return Error{Kind::kOther, err.text};
  }

  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace velmora::engine
