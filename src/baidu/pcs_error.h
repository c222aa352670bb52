// The error model of every Baidu operation: the BaiduError interface, its two records (PCS-style
// replies with "error_code"/"error_msg", netdisk-web-style replies with "errno"), the kinds, the
// Chinese message texts, and the decoding of a reply's JSON envelope. Records are values; an
// error travels as ErrorPtr. Not synchronised (build, then share read-only).
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace velmora::baidu {

enum class ErrType {
  kNone = 0,      // record not yet an error
  kInternal = 1,  // "内部错误"
  kRemote = 2,    // the server's code is not 0: "远端服务器返回错误"
  kNetwork = 3,   // "网络错误"
  kJSON = 4,      // the reply could not be decoded: "json 数据解析失败"
  kOther = 5,     // a local check failed; the wrapped error says which
};

// The label of a kind inside error texts; empty for none and other.
std::string_view ErrTypeLabel(ErrType t);

class BaiduError {
 public:
  virtual ~BaiduError() = default;
  // The text the user sees (see Error() of the records).
  virtual std::string Error() const = 0;
  virtual ErrType GetErrType() const = 0;
  // The wrapped error's text; empty when there is none.
  virtual const std::string& GetError() const = 0;
  virtual const std::string& GetOperation() const = 0;
  virtual int GetRemoteErrCode() const = 0;
  virtual std::string GetRemoteErrMsg() const = 0;
  virtual void SetJSONError(std::string err) = 0;
  virtual void SetNetError(std::string err) = 0;
  virtual void SetRemoteError() = 0;
  // Other kind with a local check's text.
  virtual void SetOtherError(std::string err) = 0;
  // Reads the record's own keys from a reply object; an error text when a key has the wrong type.
  virtual std::expected<void, std::string> ReadEnvelope(const nlohmann::json& reply) = 0;
  virtual std::shared_ptr<BaiduError> Clone() const = 0;
};

using ErrorPtr = std::shared_ptr<BaiduError>;
template <typename T>
using Result = std::expected<T, ErrorPtr>;

namespace internal {
// The shared part of both records.
struct ErrorBase {
  std::string Operation;
  ErrType ErrType_ = ErrType::kNone;
  std::string Err;
  bool HasErr = false;
  std::string Text(int code, const std::string& remote_msg) const;
};
}  // namespace internal

// PCS-style record: "error_code" -> ErrCode, "error_msg" -> ErrMsg.
class PCSErrInfo : public BaiduError, public internal::ErrorBase {
 public:
  explicit PCSErrInfo(std::string operation = "") { Operation = std::move(operation); }
  int ErrCode = 0;
  std::string ErrMsg;

  std::string Error() const override { return Text(ErrCode, GetRemoteErrMsg()); }
  ErrType GetErrType() const override { return ErrType_; }
  const std::string& GetError() const override { return Err; }
  const std::string& GetOperation() const override { return Operation; }
  int GetRemoteErrCode() const override { return ErrCode; }
  std::string GetRemoteErrMsg() const override;
  void SetJSONError(std::string err) override;
  void SetNetError(std::string err) override;
  void SetRemoteError() override { ErrType_ = ErrType::kRemote; }
  void SetOtherError(std::string err) override;
  std::expected<void, std::string> ReadEnvelope(const nlohmann::json& reply) override;
  std::shared_ptr<BaiduError> Clone() const override { return std::make_shared<PCSErrInfo>(*this); }
};

// Netdisk-web-style record: "errno" -> ErrNo.
class PanErrorInfo : public BaiduError, public internal::ErrorBase {
 public:
  explicit PanErrorInfo(std::string operation = "") { Operation = std::move(operation); }
  int ErrNo = 0;

  std::string Error() const override { return Text(ErrNo, GetRemoteErrMsg()); }
  ErrType GetErrType() const override { return ErrType_; }
  const std::string& GetError() const override { return Err; }
  const std::string& GetOperation() const override { return Operation; }
  int GetRemoteErrCode() const override { return ErrNo; }
  std::string GetRemoteErrMsg() const override;
  void SetJSONError(std::string err) override;
  void SetNetError(std::string err) override;
  void SetRemoteError() override { ErrType_ = ErrType::kRemote; }
  void SetOtherError(std::string err) override;
  std::expected<void, std::string> ReadEnvelope(const nlohmann::json& reply) override;
  std::shared_ptr<BaiduError> Clone() const override { return std::make_shared<PanErrorInfo>(*this); }
};

std::shared_ptr<PCSErrInfo> NewPCSErrorInfo(std::string operation);
std::shared_ptr<PanErrorInfo> NewPanErrorInfo(std::string operation);

// The remote messages by code, for callers that show them on their own.
std::string PanErrnoMessage(int errno_value);

// Decodes `body` (a JSON object) into `record`'s envelope and, when given, the operation's payload
// through `decode` (keys not read are ignored). Returns the outcome: nothing on success; kind JSON
// when the body or a key does not decode; kind remote when the code is not 0. `record` null: a
// fresh PCSErrInfo named `operation` carries the outcome.
ErrorPtr HandleJSONParse(const std::string& operation, std::string_view body, BaiduError* record,
                         const std::function<std::expected<void, std::string>(const nlohmann::json&)>& decode = {});
// HandleJSONParse into a fresh record of either style.
ErrorPtr DecodePCSJSONError(const std::string& operation, std::string_view body);
ErrorPtr DecodePanJSONError(const std::string& operation, std::string_view body);

// The JSON decoder all of them use: a Go-style message on failure.
std::expected<nlohmann::json, std::string> UnmarshalData(std::string_view body);

}  // namespace velmora::baidu
