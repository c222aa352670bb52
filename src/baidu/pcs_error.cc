/*
 * Turns reply bodies and local failures into error records and the Chinese texts a user reads. A
 * body passes through UnmarshalData, the record's ReadEnvelope and the caller's decode, and last
 * the server's code is checked; the first step that fails sets the kind. That kind later chooses
 * the sentence Text builds from the operation name, the wrapped text and the remote code. The two
 * record styles differ in their envelope keys and in where their messages come from.
 */
#include "baidu/pcs_error.h"

#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velmora::baidu {
namespace {

// Built once, on the first call, even when threads race for it. The views must point at string
// literals, as they do here, because the map does not own its texts.
const std::map<int, std::string_view>& PanMessages() {
  static const std::map<int, std::string_view> kMessages = {
      {0, "操作成功"},
      {2, "参数错误"},
      {3, "未登录或帐号无效"},
      {4, "存储好像出问题了，请稍候再试"},
      {105, "啊哦，链接错误没找到文件，请打开正确的分享链接"},
      {108, "文件名有敏感词，优化一下吧"},
      {110, "分享次数超出限制，可以到“我的分享”中查看已分享的文件链接"},
      {112, "页面已过期，请刷新后重试"},
      {113, "签名错误"},
      {114, "当前任务不存在，保存失败"},
      {115, "该文件禁止分享"},
      {132, "您的帐号可能存在安全风险，为了确保为您本人操作，请先进行安全验证。"},
      {-1, "由于您分享了违反相关法律法规的文件，分享功能已被禁用，之前分享出去的文件不受影响。"},
      {-2, "用户不存在,请刷新页面后重试"},
      {-3, "文件不存在,请刷新页面后重试"},
      {-4, "登录信息有误，请重新登录试试"},
      {-5, "host_key和user_key无效"},
      {-6, "请重新登录"},
      {-7, "该分享已删除或已取消"},
      {-8, "该分享已经过期"},
      {-9, "文件不存在"},
      {-10, "分享外链已经达到最大上限100000条，不能再次分享"},
      {-11, "验证cookie无效"},
      {-12, "访问密码错误"},
      {-14, "对不起，短信分享每天限制20条，你今天已经分享完，请明天再来分享吧！"},
      {-15, "对不起，邮件分享每天限制20封，你今天已经分享完，请明天再来分享吧！"},
      {-16, "对不起，该文件已经限制分享！"},
      {-17, "文件分享超过限制"},
      {-19, "需要输入验证码"},
      {-21, "分享已取消或分享信息无效"},
      {-30, "文件已存在"},
      {-31, "文件保存失败"},
      {-33, "一次支持操作999个，减点试试吧"},
      {-62, "可能需要输入验证码"},
      {-70, "你分享的文件中包含病毒或疑似病毒，为了你和他人的数据安全，换个文件分享吧"},
  };
  return kMessages;
}

const char* JsonTypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::number_float:
      return "number";
    // Integers and null share this name, so an integer under error_msg is reported as "cannot
    // unmarshal value".
    default:
      return "value";
  }
}

// An integer key of the envelope; absent or null leaves `out` alone.
std::expected<void, std::string> ReadInt(const nlohmann::json& reply, const char* key, int* out) {
  auto it = reply.find(key);
  if (it == reply.end() || it->is_null()) return {};
  if (it->is_number_integer()) {
    *out = it->get<int>();
    return {};
  }
  // A float is taken when the round trip through int loses nothing: 12.0 becomes 12 and matches,
  // while 12.5 also becomes 12, differs and ends in the type error below.
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (d == double(int(d))) {
      *out = int(d);
      return {};
    }
  }
  return std::unexpected(fmt::format("json: cannot unmarshal {} into field \"{}\" of type int", JsonTypeName(*it), key));
}

}  // namespace

std::string_view ErrTypeLabel(ErrType t) {
  switch (t) {
    case ErrType::kInternal:
      return "内部错误";
    case ErrType::kRemote:
      return "远端服务器返回错误";
    case ErrType::kNetwork:
      return "网络错误";
    case ErrType::kJSON:
      return "json 数据解析失败";
    default:
      return "";
  }
}

namespace internal {

// HasErr, not an empty Err, tells whether an error text was set, so an empty text still counts as
// an error. Without an operation name the kind and the code are ignored.
std::string ErrorBase::Text(int code, const std::string& remote_msg) const {
  if (Operation.empty()) return HasErr ? Err : "操作成功";
  switch (ErrType_) {
    case ErrType::kInternal:
    case ErrType::kNetwork:
    case ErrType::kJSON:
      return fmt::format("{}: {}, {}", Operation, ErrTypeLabel(ErrType_), HasErr ? Err : "<nil>");
    case ErrType::kRemote:
      // A remote record whose code is 0 reads as success.
      if (code != 0)
        return fmt::format("{}: 遇到错误, {}, 代码: {}, 消息: {}", Operation, ErrTypeLabel(ErrType::kRemote), code,
                           remote_msg);
      return fmt::format("{}: {}", Operation, "操作成功");
    case ErrType::kOther:
      if (HasErr) return fmt::format("{}, 遇到错误, {}", Operation, Err);
      return fmt::format("{}: {}", Operation, "操作成功");
    case ErrType::kNone:
      break;
  }
  return fmt::format("{}: {}", Operation, "操作成功");
}

}  // namespace internal

std::string PanErrnoMessage(int errno_value) {
  const auto& m = PanMessages();
  if (auto it = m.find(errno_value); it != m.end()) return std::string(it->second);
  // The number is not part of this text; ErrorBase::Text prints it alongside.
  return "未知错误";
}

// Known codes get a fixed text in place of the server's. 31045 puts its hint in front of the
// server's message, and unlisted codes pass that message through unchanged.
std::string PCSErrInfo::GetRemoteErrMsg() const {
  switch (ErrCode) {
    case 0:
      return "";
    case 31045:
      return "操作失败, 可能百度帐号登录状态过期, 请尝试重新登录, 消息: " + ErrMsg;
    case 31061:
      return "文件已存在";
    case 31066:
      return "文件或目录不存在";
    case 31079:
      return "秒传文件失败";
    default:
      return ErrMsg;
  }
}

// Like the other setters that take a text, it overwrites the earlier kind and text, so the last
// failure wins. SetRemoteError changes only the kind.
void PCSErrInfo::SetJSONError(std::string err) {
  ErrType_ = ErrType::kJSON;
  Err = std::move(err);
  HasErr = true;
}
void PCSErrInfo::SetNetError(std::string err) {
  ErrType_ = ErrType::kNetwork;
  Err = std::move(err);
  HasErr = true;
}
void PCSErrInfo::SetOtherError(std::string err) {
  ErrType_ = ErrType::kOther;
  Err = std::move(err);
  HasErr = true;
}

// Absent keys keep the record's old values, so a record reused for a second reply could still
// carry the first one's code. ErrCode is stored before error_msg is checked; if that has the wrong
// type, HandleJSONParse sets the JSON kind, and Text then leaves the code out.
std::expected<void, std::string> PCSErrInfo::ReadEnvelope(const nlohmann::json& reply) {
  if (auto r = ReadInt(reply, "error_code", &ErrCode); !r) return r;
  if (auto it = reply.find("error_msg"); it != reply.end() && !it->is_null()) {
    if (!it->is_string())
      return std::unexpected(fmt::format("json: cannot unmarshal {} into field \"error_msg\" of type string", JsonTypeName(*it)));
    ErrMsg = it->get<std::string>();
  }
  return {};
}

std::string PanErrorInfo::GetRemoteErrMsg() const { return PanErrnoMessage(ErrNo); }

void PanErrorInfo::SetJSONError(std::string err) {
  ErrType_ = ErrType::kJSON;
  Err = std::move(err);
  HasErr = true;
}
void PanErrorInfo::SetNetError(std::string err) {
  ErrType_ = ErrType::kNetwork;
  Err = std::move(err);
  HasErr = true;
}
void PanErrorInfo::SetOtherError(std::string err) {
  ErrType_ = ErrType::kOther;
  Err = std::move(err);
  HasErr = true;
}

std::expected<void, std::string> PanErrorInfo::ReadEnvelope(const nlohmann::json& reply) {
  return ReadInt(reply, "errno", &ErrNo);
}

std::shared_ptr<PCSErrInfo> NewPCSErrorInfo(std::string operation) {
  return std::make_shared<PCSErrInfo>(std::move(operation));
}
std::shared_ptr<PanErrorInfo> NewPanErrorInfo(std::string operation) {
  return std::make_shared<PanErrorInfo>(std::move(operation));
}

std::expected<nlohmann::json, std::string> UnmarshalData(std::string_view body) {
  // The first character past the whitespace is checked before parsing, so an HTML page is reported
  // as "invalid character '<' looking for beginning of value". An empty or blank body gets a
  // message of its own.
  size_t first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::unexpected("unexpected end of JSON input");
  char c = body[first];
  if (!(c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n'))
    return std::unexpected(fmt::format("invalid character '{}' looking for beginning of value", c));
  try {
    return nlohmann::json::parse(body.begin(), body.end());
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // The library's messages start with a tag such as "[json.exception.parse_error.101] ";
    // skipping past the "] " leaves the readable part.
    if (auto pos = what.find("] "); pos != std::string::npos) what = what.substr(pos + 2);
    return std::unexpected(what);
  }
}

ErrorPtr HandleJSONParse(const std::string& operation, std::string_view body, BaiduError* record,
                         const std::function<std::expected<void, std::string>(const nlohmann::json&)>& decode) {
  std::shared_ptr<BaiduError> fresh;
  if (record == nullptr) {
    fresh = NewPCSErrorInfo(operation);
    record = fresh.get();
  }
  // A caller's record is updated in place and also copied, because the returned pointer may
  // outlive it: DecodePCSJSONError passes a local that dies on return. A fresh record is already
  // shared and needs no copy.
  auto outcome = [&]() -> ErrorPtr { return fresh ? fresh : record->Clone(); };
  auto parsed = UnmarshalData(body);
  if (!parsed) {
    record->SetJSONError(parsed.error());
    return outcome();
  }
  if (!parsed->is_object()) {
    record->SetJSONError(fmt::format("json: cannot unmarshal {} into Go value of type object", JsonTypeName(*parsed)));
    return outcome();
  }
  if (auto r = record->ReadEnvelope(*parsed); !r) {
    record->SetJSONError(r.error());
    return outcome();
  }
  // Runs before the server's code is checked, so decode also sees error replies. If it insists on
  // payload keys that such a reply lacks, the outcome is of the JSON kind and hides the remote
  // code.
  if (decode) {
    std::expected<void, std::string> d;
    // Typed reads inside decode can throw on a wrong type; catching here turns that into a
    // JSON-kind outcome too.
    try {
      d = decode(*parsed);
    } catch (const nlohmann::json::exception& e) {
      std::string what = e.what();
      if (auto pos = what.find("] "); pos != std::string::npos) what = what.substr(pos + 2);
      d = std::unexpected(what);
    }
    if (!d) {
      record->SetJSONError(d.error());
      return outcome();
    }
  }
  if (record->GetRemoteErrCode() != 0) {
    record->SetRemoteError();
    return outcome();
  }
  // A null pointer is the success value.
  return nullptr;
}

ErrorPtr DecodePCSJSONError(const std::string& operation, std::string_view body) {
  PCSErrInfo record(operation);
  return HandleJSONParse(operation, body, &record);
}

ErrorPtr DecodePanJSONError(const std::string& operation, std::string_view body) {
  PanErrorInfo record(operation);
  return HandleJSONParse(operation, body, &record);
}

}  // namespace velmora::baidu
