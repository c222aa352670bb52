// The error record of every Hovana account and drive call, and the error value those calls
// return: either such a record or a plain text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::hovana {

// Kinds the client produces itself.
inline constexpr const char* kErrInternal = "internal";
inline constexpr const char* kErrUnauthenticated = "unauthenticated";
inline constexpr const char* kErrRedirect = "redirect";
// Kinds the service sends that the client acts upon.
inline constexpr const char* kErrCaptchaRequired = "captcha_required";
inline constexpr const char* kErrCaptchaInvalid = "captcha_invalid";
inline constexpr const char* kErrInvalidGrant = "invalid_grant";
inline constexpr const char* kErrUnauthorizedClient = "unauthorized_client";

// A value type. Its error text is its JSON form, members in declaration order, empty members left
// out. The error text may carry tokens (a captcha token in a URL or a description): callers may
// show it to the page but must not log it whole.
struct ErrorResponse {
  std::string err;                // "error": the kind
  std::string error_code;         // "error_code"
  std::string error_description;  // "error_description"
  std::string error_uri;          // "error_uri"
  std::string error_details;      // "error_details": the JSON text of any value; empty: absent
  std::string details;            // "details": the JSON text of any value; empty: absent

  // The JSON text; "" when it cannot be encoded (a member holding text that is not JSON).
  std::string Error() const;
  std::string String() const { return Error(); }

  friend bool operator==(const ErrorResponse&, const ErrorResponse&) = default;
};

// Reads a service answer as an error record, skipping members of the wrong type (a numeric
// "error_code" leaves that member empty). Nothing when the text is not a JSON object.
std::optional<ErrorResponse> ParseErrorResponse(std::string_view body);

// What a Hovana call fails with. A value type.
class Error {
 public:
  static Error Text(std::string text);
  static Error Response(ErrorResponse response);

  // The record, or null when the error is a plain text.
  const ErrorResponse* AsResponse() const { return response_ ? &*response_ : nullptr; }
  // True for an ErrorResponse of this kind.
  bool IsKind(std::string_view kind) const { return response_ && response_->err == kind; }
  // The error text: the record's JSON form, or the plain text.
  const std::string& Text() const { return text_; }
  // Safe for the log: the kind and code of a record (never its description, address or details),
  // or "error" for a plain text, whose contents are not known to be free of secrets.
  std::string LogText() const;

 private:
  std::optional<ErrorResponse> response_;
  std::string text_;
};

}  // namespace velmora::hovana
