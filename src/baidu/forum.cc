#include "baidu/forum.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "baidu/pcs_error.h"
#include "net/url.h"
#include "util/md5.h"

namespace velmora::baidu {
namespace {

constexpr const char* kClientType = "2";
constexpr const char* kClientVersion = "7.0.0.0";
constexpr const char* kSource = "mini_ad_wandoujia";
constexpr uint64_t kImeiSeed = 53202347234687234ULL;

std::string Upper(std::string s) {
  for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string UpperMd5(std::string_view data) { return Upper(Md5Hex(data)); }

// Calls `f` with the first byte of every UTF-8 character.
template <typename F>
void ForEachCharFirstByte(std::string_view s, F f) {
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) f(c);
}

std::string TextOf(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

int64_t IntOf(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) return int64_t(it->get<double>());
  if (it->is_string()) {
    try {
      return std::stoll(it->get<std::string>());
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

std::string UnixNow() { return std::to_string(std::time(nullptr)); }

}  // namespace

const std::array<std::string_view, kPhoneModelCount>& PhoneModelDataBase() {
  static const std::array<std::string_view, kPhoneModelCount> kModels = {
    "A376s", "A422", "A484s", "A679", "A837", "Alcatel-233",
    "Alcatel-237A", "Alcatel-350", "Alcatel-362A", "Alcatel-375T", "Alcatel-509s", "Asus-174s",
    "Asus-528A", "Asus-785Plus", "Asus-818Plus", "BBK-112s", "BBK-154s", "BBK-178T",
    "BBK-228", "BBK-305", "BBK-316", "BBK-343Plus", "BBK-484T", "BBK-612Plus",
    "BBK-759", "BBK-946T", "BBK-971", "BLU-146A", "BLU-333", "BLU-769A",
    "BLU-836", "Coolpad-189s", "Coolpad-228", "Coolpad-560Plus", "Coolpad-712", "Coolpad-734s",
    "Coolpad-761", "Coolpad-816", "Doogee-332Plus", "Doogee-448", "Doogee-488Plus", "Doogee-530A",
    "Doogee-698Plus", "Doogee-909A", "Doogee-992", "G198s", "G834Plus", "G941Plus",
    "G988", "Gionee-857A", "Gionee-880Plus", "HM121A", "HM291", "HM719T",
    "HM748", "HM959Plus", "HM977T", "HTC-279A", "HTC-465T", "HTC-529",
    "HTC-672s", "HTC-971T", "HUAWEI-123A", "HUAWEI-268", "HUAWEI-450", "HUAWEI-513A",
    "HUAWEI-568T", "HUAWEI-734A", "HUAWEI-784", "Hisense-119Plus", "Hisense-214", "Hisense-438Plus",
    "Hisense-508s", "Honor-166A", "Honor-398s", "K-Touch-175", "K-Touch-183A", "K-Touch-383Plus",
    "K-Touch-463A", "K-Touch-553A", "K-Touch-813Plus", "K-Touch-891T", "K-Touch-907", "Koobee-612T",
    "Koobee-804A", "Koobee-836A", "LG-D114", "LG-D195", "LG-D226Plus", "LG-D294",
    "LG-D543T", "LG-D575", "LG-D699T", "LG-D705", "LG-E274A", "LG-E401A",
    "LG-E504A", "LG-E802A", "LG-F479", "LG-F834", "LG-H818", "LG-H9105A",
    "LG-H9111s", "LG-H9193T", "LG-H9232Plus", "LG-H9347A", "LG-H9479A", "LG-H9577T",
    "LG-H9582", "LG-H9770Plus", "LG-H9878Plus", "LG-K143s", "LG-K157A", "LG-K282Plus",
    "LG-K316s", "LG-K351Plus", "LG-K473T", "LG-K518", "LG-K520", "LG-K685Plus",
    "LG-K773A", "LG-K909", "LG-V242s", "LG-V255Plus", "LG-V312", "LG-V322T",
    "LG-V612A", "LG-V766s", "LG-V796", "LG-V891s", "Lenovo-120T", "Lenovo-324T",
    "Lenovo-441A", "Lenovo-542T", "Lenovo-725", "Lenovo-807s", "Lenovo-829s", "Lenovo-846T",
    "Lenovo-959s", "M143", "M185T", "M279A", "M529", "M629",
    "M736s", "M863T", "M911s", "M928", "MI288s", "MI375s",
    "MI393T", "MI524", "MI552Plus", "MI707", "MI717", "MI800s",
    "MI875s", "MI888s", "MI915A", "MI964T", "Meizu-175", "Meizu-180Plus",
    "Meizu-255A", "Meizu-296", "Meizu-343s", "Moto-118s", "Moto-139A", "Moto-191",
    "Moto-200Plus", "Moto-409", "Moto-529s", "Moto-538s", "Moto-607", "Moto-743",
    "Moto-776", "Moto-809", "Moto-853", "Moto-920", "Nokia-138Plus", "Nokia-158",
    "Nokia-175Plus", "Nokia-196A", "Nokia-264", "Nokia-288", "Nokia-355Plus", "Nokia-368s",
    "Nokia-440", "Nokia-655Plus", "Nokia-759A", "Nokia-874T", "Nokia-904A", "Nubia-173Plus",
    "Nubia-174", "Nubia-262s", "Nubia-268Plus", "Nubia-419", "Nubia-444Plus", "Nubia-454T",
    "Nubia-472Plus", "Nubia-530A", "Nubia-674T", "Nubia-779Plus", "Nubia-800T", "Nubia-919Plus",
    "Nubia-925T", "Nubia-992Plus", "OPPO-206A", "OPPO-212", "OPPO-517", "OPPO-553T",
    "OPPO-575T", "OPPO-601s", "OPPO-785", "OPPO-861", "OPPO-906s", "OnePlus-108",
    "OnePlus-233s", "OnePlus-243", "OnePlus-383s", "OnePlus-397A", "OnePlus-505A", "OnePlus-556A",
    "OnePlus-739T", "Redmi-195A", "Redmi-237s", "Redmi-323Plus", "Redmi-471", "Redmi-671s",
    "Redmi-747", "Redmi-792Plus", "Redmi-794", "SM-A334", "SM-A457Plus", "SM-A493T",
    "SM-A496", "SM-A553", "SM-A692T", "SM-A821A", "SM-A833Plus", "SM-A920s",
    "SM-A977T", "SM-G103", "SM-G106T", "SM-G201", "SM-G269s", "SM-G310A",
    "SM-G334T", "SM-G362s", "SM-G399", "SM-G442A", "SM-G447", "SM-G556Plus",
    "SM-G572Plus", "SM-G796Plus", "SM-G798s", "SM-G856", "SM-G864A", "SM-G952",
    "SM-G956", "SM-N391T", "SM-N464", "SM-N475", "SM-N638Plus", "SM-N650",
    "SM-N654s", "SM-N763Plus", "SM-N907T", "SM-N931A", "Sharp-199", "Sharp-209s",
    "Sharp-663", "Sharp-831", "Sony-105Plus", "Sony-118A", "Sony-151s", "Sony-238A",
    "Sony-355Plus", "Sony-409s", "Sony-463s", "Sony-513A", "Sony-598A", "Sony-761",
    "Sony-829s", "Sony-957s", "Sony-991", "TCL-193", "TCL-285s", "TCL-317",
    "TCL-511Plus", "TCL-512s", "TCL-514s", "TCL-620", "TCL-719Plus", "TCL-724s",
    "Vivo-165s", "Vivo-463Plus", "Vivo-486A", "Vivo-615Plus", "Vivo-703", "Vivo-865A",
    "Vivo-967Plus", "X103s", "X162A", "X230Plus", "X300Plus", "X386Plus",
    "X449s", "X566T", "X573", "X578A", "X595s", "X747s",
    "X780s", "X831", "X832Plus", "X842Plus", "X846A", "X991",
    "ZTE-111", "ZTE-125", "ZTE-190Plus", "ZTE-205T", "ZTE-273", "ZTE-273T",
    "ZTE-607", "ZTE-857T", "ZTE-917Plus", "ZTE-990Plus", "Zuk-142s", "Zuk-162A",
    "Zuk-187Plus", "Zuk-332", "Zuk-415T", "Zuk-471T", "Zuk-507", "Zuk-715",
    "Zuk-792Plus", "Zuk-932s", "Zuk-962A",
  };
  return kModels;
}

std::string GetPhoneModel(std::string_view bduss) {
  const auto& models = PhoneModelDataBase();
  if (models.empty()) return "S3";
  uint64_t h = 2134;
  ForEachCharFirstByte(bduss, [&](unsigned char c) { h = h * 17 + c; });
  return std::string(models[h % models.size()]);
}

std::string SumIMEI(std::string_view text) {
  uint64_t f = kImeiSeed;
  ForEachCharFirstByte(text, [&](unsigned char c) { f = f * 33 + c; });
  f %= 1'000'000'000'000'000ULL;
  if (f < 100'000'000'000'000ULL) f += 100'000'000'000'000ULL;
  return std::to_string(f);
}

std::string StringReverse(std::string_view s) { return std::string(s.rbegin(), s.rend()); }

void TiebaClientSignature(std::map<std::string, std::string>& form, std::string_view salt) {
  form.erase("sign");
  std::string bduss;
  if (auto it = form.find("BDUSS"); it != form.end()) bduss = it->second;
  std::string model = GetPhoneModel(bduss);
  std::string imei = SumIMEI(model + "_" + bduss);
  form["_client_type"] = kClientType;
  form["_client_version"] = kClientVersion;
  form["_phone_imei"] = imei;
  form["from"] = kSource;
  form["model"] = model;
  form["cuid"] = UpperMd5(bduss + "_" + kClientVersion + "_" + imei + "_" + kSource) + "|" + StringReverse(imei);
  std::string plain;
  for (const auto& [k, v] : form) plain += k + "=" + v;
  plain += salt;
  form["sign"] = UpperMd5(plain);
}

std::string TiebaClientRawQuerySignature(std::string_view query, std::string_view salt) {
  std::string plain(query);
  std::erase(plain, '&');
  plain += salt;
  return std::string(query) + "&sign=" + UpperMd5(plain);
}

std::expected<Tieba, std::string> ForumClient::NewUserInfoByBDUSS(const std::string& bduss) {
  std::string now = UnixNow();
  std::map<std::string, std::string> form = {
      {"channel_id", ""},
      {"channel_uid", ""},
      {"stErrorNums", "0"},
      {"subapp_type", "mini"},
      {"bdusstoken", bduss + "|null"},
      {"timestamp", now + "922"},
  };
  TiebaClientSignature(form, settings_.baidu_forum_salt);
  net::HeaderMap header = {
      {"Content-Type", "application/x-www-form-urlencoded"},
      {"Cookie", "ka=open"},
      {"net", "1"},
      {"User-Agent", "bdtb for Android 6.9.2.1"},
      {"Connection", "Keep-Alive"},
      {"client_logid", now + "416"},
  };
  auto body = client_.Fetch("POST", settings_.baidu_forum_url + "/c/s/login", net::Body::Form(form), &header);
  if (!body) return std::unexpected(fmt::format("检测BDUSS有效性网络错误, {}", body.error().message));
  auto reply = UnmarshalData(*body);
  if (!reply) return std::unexpected(fmt::format("检测BDUSS有效性json解析出错: {}", reply.error()));
  bool ok = false;
  if (reply->is_object()) {
    auto code = reply->find("error_code");
    ok = code != reply->end() && code->is_string() && code->get<std::string>() == "0";
  }
  if (!ok)
    return std::unexpected(
        fmt::format("检测BDUSS有效性错误代码: {}, 消息: {}", TextOf(*reply, "error_code"), TextOf(*reply, "error_msg")));
  Tieba t;
  const nlohmann::json user = reply->value("user", nlohmann::json());
  std::string id = TextOf(user, "id");
  if (!id.empty() && id.size() <= 20 && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    try {
      t.Baidu.UID = std::stoull(id);
    } catch (...) {
      t.Baidu.UID = 0;
    }
  }
  t.Baidu.Name = TextOf(user, "name");
  t.Baidu.BDUSS = bduss;
  t.Tbs = TextOf(reply->value("anti", nlohmann::json()), "tbs");
  if (auto flushed = FlushUserInfo(t); !flushed) return std::unexpected(flushed.error());
  return t;
}

std::expected<void, std::string> ForumClient::FlushUserInfo(Tieba& t) {
  std::expected<Tieba, std::string> fresh;
  if (t.Baidu.UID != 0) {
    fresh = NewUserInfoByUID(t.Baidu.UID);
  } else if (!t.Baidu.Name.empty()) {
    fresh = NewUserInfoByName(t.Baidu.Name);
  } else {
    return std::unexpected("Baidu uid and name are null");
  }
  if (!fresh) return std::unexpected(fresh.error());
  std::string bduss = std::move(t.Baidu.BDUSS);
  t.Baidu = std::move(fresh->Baidu);
  t.Baidu.BDUSS = std::move(bduss);
  t.Stat = fresh->Stat;
  return {};
}

std::expected<Tieba, std::string> ForumClient::NewUserInfoByUID(uint64_t uid) {
  std::string query = TiebaClientRawQuerySignature("has_plist=0&need_post_count=1&rn=1&uid=" + std::to_string(uid),
                                                   settings_.baidu_forum_salt);
  auto body = client_.Fetch("GET", settings_.baidu_forum_client_url + "/c/u/user/profile?" + query);
  if (!body) return std::unexpected(body.error().message);
  auto reply = UnmarshalData(*body);
  if (!reply) return std::unexpected(reply.error());
  const nlohmann::json user = reply->is_object() ? reply->value("user", nlohmann::json()) : nlohmann::json();
  Tieba t;
  t.Baidu.UID = uid;
  t.Baidu.Name = TextOf(user, "name");
  t.Baidu.NameShow = TextOf(user, "name_show");
  std::string age = TextOf(user, "tb_age");
  try {
    size_t used = 0;
    t.Baidu.Age = age.empty() ? 0 : std::stod(age, &used);
    if (used != age.size()) t.Baidu.Age = 0;
  } catch (...) {
    t.Baidu.Age = 0;
  }
  int64_t sex = IntOf(user, "sex");
  t.Baidu.Sex = sex == 1 ? "♂" : sex == 2 ? "♀" : "unknown";
  t.Stat.LikeForumNum = IntOf(user, "like_forum_num");
  t.Stat.PostNum = IntOf(user, "post_num");
  return t;
}

std::expected<Tieba, std::string> ForumClient::NewUserInfoByName(const std::string& name) {
  // The name comes from the service; escaped so that it stays one query value.
  auto body = client_.Fetch("GET", settings_.baidu_forum_url + "/home/get/panel?un=" + net::QueryEscape(name));
  if (!body) return std::unexpected(body.error().message);
  auto reply = UnmarshalData(*body);
  if (!reply) return std::unexpected(reply.error());
  const nlohmann::json data = reply->is_object() ? reply->value("data", nlohmann::json()) : nlohmann::json();
  uint64_t uid = uint64_t(IntOf(data, "id"));
  if (uid == 0) return std::unexpected(fmt::format("Baidu user {} not found", name));
  return NewUserInfoByUID(uid);
}

std::unique_ptr<BaiduClient> NewBaiduClinet(net::Requester& requester, const Settings& settings) {
  auto bc = std::make_unique<BaiduClient>();
  bc->client = std::make_unique<net::HTTPClient>(requester);
  bc->serverTime = kFallbackServerTime;
  bc->rsaPublicKeyModulus = kFallbackRsaModulus;
  const std::string& base = settings.baidu_passport_url;
  if (auto body = bc->client->Fetch("GET", base + "/wp/api/security/antireplaytoken")) {
    std::string time;
    if (RE2::PartialMatch(*body, R"re(,"time":"(.*?)")re", &time)) bc->serverTime = time;
  }
  if (auto body = bc->client->Fetch("GET", base + "/static/touch/js/login_d9bffc9.js")) {
    std::string modulus;
    if (RE2::PartialMatch(*body, R"re(,rsa:"(.*?)",error:)re", &modulus)) bc->rsaPublicKeyModulus = modulus;
  }
  if (auto res = bc->client->Req("GET", base + "/")) {
    bc->traceid = res->header.Get("Trace-Id");
  } else {
    bc->traceid = res.error().message;
  }
  return bc;
}

}  // namespace velmora::baidu
