/*
 * Sends metadata, listing and folder-creation requests through the client and decodes the replies
 * into entry records. The recursive walk and the wild-card matcher are both built on the listing
 * of a single folder. A walk fetches the record of its root first, then goes down folder by
 * folder, handing sub-folders to extra threads while the client has free slots. Those threads
 * share one handler and one stop source, and each fills the record of its own sub-folder. The walk
 * reports request errors to the handler, while the other operations return them.
 */
#include "baidu/listing.h"

#include <fmt/format.h>

#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "baidu/shell_pattern.h"
#include "net/multipart.h"
#include "util/json_text.h"

namespace velmora::baidu {
namespace {

Result<FileDirectoryList> DecodeListReply(const std::string& operation, const std::string& body) {
  // The direct decoder gets the first try; a body it declines goes through the general JSON route,
  // which also produces the error.
  if (auto plain = DecodeServiceListText(body)) return std::move(*plain);
  PCSErrInfo record(operation);
  FileDirectoryList list;
  ErrorPtr err = HandleJSONParse(operation, body, &record, [&](const nlohmann::json& reply) -> std::expected<void, std::string> {
    auto decoded = DecodeServiceList(reply);
    if (!decoded) return std::unexpected(decoded.error());
    // The callback can return only success or an error text, so the decoded list leaves through
    // the captured variable.
    list = std::move(*decoded);
    return {};
  });
  if (err) return std::unexpected(err);
  return list;
}

ErrorPtr OtherError(const std::string& operation, const std::string& text) {
  auto err = NewPCSErrorInfo(operation);
  err->SetOtherError(text);
  return err;
}

// Frees a listing slot when the thread that holds it ends, however it ends.
class SlotRelease {
 public:
  explicit SlotRelease(BaiduPCS& pcs) : pcs_(pcs) {}
  ~SlotRelease() { pcs_.ReleaseParallelSlot(); }
  SlotRelease(const SlotRelease&) = delete;
  SlotRelease& operator=(const SlotRelease&) = delete;

 private:
  BaiduPCS& pcs_;
};

// One recursive walk. Thread-safe: the stop source is the only state threads share.
class Walk {
 public:
  Walk(BaiduPCS& pcs, OrderOptions options, const HandleFileDirectoryFunc& handler, std::stop_token caller)
      : pcs_(pcs), options_(std::move(options)), handler_(handler), caller_(std::move(caller)) {}

  // The caller's token can only be read here, so a stop asked for by the handler needs a source of
  // its own. Either one ends the walk.
  bool Stopped() const { return caller_.stop_requested() || stop_.stop_requested(); }

  bool Call(int depth, const std::string& path, const FileDirectoryPtr& fd, const ErrorPtr& err) {
    // An empty handler accepts everything. A refusal raises the shared stop, which the other
    // threads notice before their next entry.
    bool go_on = !handler_ || handler_(depth, path, fd, err);
    if (!go_on) stop_.request_stop();
    return go_on;
  }

  // The entries of `folder`, or nothing when it could not be listed.
  std::optional<FileDirectoryList> Folder(const std::string& folder, int depth, const std::string& base) {
    auto listed = FilesDirectoriesList(pcs_, folder, &options_);
    if (!listed) {
      Call(depth, folder, nullptr, listed.error());
      return std::nullopt;
    }
    std::vector<std::jthread> threads;
    for (const FileDirectoryPtr& entry : *listed) {
      if (Stopped()) break;
      entry->PreBase = base;
      // Leaving the loop skips the remaining entries, but the threads already started are still
      // joined below.
      if (!Call(depth + 1, entry->Path, entry, nullptr)) break;
      if (!entry->Isdir) continue;
      // For a walk of "/a/b" the base starts as "b": the entry "/a/b/c" gets PreBase "b", and the
      // entries inside it get "b/c".
      std::string sub_base = PathJoin(base, PathBase(entry->Path));
      // The attempt must not wait. A thread keeps its slot while it joins the threads for its own
      // sub-folders, so waiting here could leave every slot holder waiting for another slot.
      if (pcs_.TryTakeParallelSlot()) {
        threads.emplace_back([this, entry, depth, sub_base] {
          // Declared before the work, so the slot is given back only after the whole sub-tree is
          // filled.
          SlotRelease release(pcs_);
          Fill(*entry, depth + 1, sub_base);
        });
      } else {
        Fill(*entry, depth + 1, sub_base);
      }
    }
    threads.clear();  // joins: the returned tree is complete
    return std::move(*listed);
  }

 private:
  void Fill(FileDirectory& dir, int depth, const std::string& base) {
    // ChildrenFilled is set only after a successful listing, which tells an empty folder from one
    // that could not be listed.
    if (auto children = Folder(dir.Path, depth, base)) {
      dir.Children = std::move(*children);
      dir.ChildrenFilled = true;
    }
  }

  BaiduPCS& pcs_;
  const OrderOptions options_;
  // Held by reference, so the handler must outlive the walk; joining every thread before Folder
  // returns keeps that true for the threads too.
  const HandleFileDirectoryFunc& handler_;
  const std::stop_token caller_;
  std::stop_source stop_;
};

}  // namespace

// The paths travel as JSON in the form field "param": "/a" and "/b" become
// {"list":[{"path":"/a"},{"path":"/b"}]}.
Result<FileDirectoryList> FilesDirectoriesBatchMeta(BaiduPCS& pcs, const std::vector<std::string>& paths) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& p : paths) list.push_back({{"path", p}});
  auto reader = std::make_shared<net::MultipartReader>();
  reader->AddFormFeild("param", net::StringReader(GoJson(nlohmann::ordered_json{{"list", list}})));
  // The form has to be closed after its last field and before it is sent.
  if (auto closed = reader->CloseMultipart(); !closed) return std::unexpected(OtherError(kOpMeta, closed.error()));
  auto body = pcs.SendReqReturnBody(ReqType::kPCS, kOpMeta, "POST", pcs.GeneratePCSURL("file", "meta"), nullptr,
                                    net::Body::Reader(reader));
  if (!body) return std::unexpected(body.error());
  return DecodeListReply(kOpMeta, *body);
}

Result<FileDirectory> FilesDirectoriesMeta(BaiduPCS& pcs, const std::string& path) {
  auto list = FilesDirectoriesBatchMeta(pcs, {path.empty() ? "/" : path});
  if (!list) return std::unexpected(list.error());
  // The entry is also tested for null, because the return below dereferences it.
  if (list->size() != 1 || !list->front()) return std::unexpected(OtherError(kOpMeta, kErrUnknownReply));
  return std::move(*list->front());
}

Result<FileDirectoryList> FilesDirectoriesList(BaiduPCS& pcs, const std::string& path, const OrderOptions* options) {
  OrderOptions order = options ? *options : DefaultOrderOptions();
  std::string url = pcs.GeneratePCSURL(
      "file", "list",
      {{{"limit", kListLimit}, {"path", path.empty() ? "/" : path}, {"by", order.By}, {"order", order.Order}}});
  // The whole response is requested here, not just the body, because the status code is needed
  // below. The listing kind selects the answer cap meant for whole folders.
  auto res = pcs.SendReqReturnResp(ReqType::kPCS, kOpList, "GET", url, nullptr, {}, AnswerKind::kListing);
  if (!res) return std::unexpected(res.error());
  // Decoding comes before the status test, so an error reported by the service itself wins over
  // the bare HTTP status.
  auto list = DecodeListReply(kOpList, res->body);
  // A failed answer without the service's own error code would decode as an empty folder, and a
  // walk would drop everything below it without a word.
  if (list && (res->status_code < 200 || res->status_code >= 300))
    return std::unexpected(OtherError(kOpList, fmt::format("{}: HTTP {}", kErrUnknownReply, res->status_code)));
  return list;
}

// Depth counts from the root: walking "/a" reports "/a" at 0, "/a/b" at 1 and "/a/b/c" at 2. If
// the root's own listing fails, the handler is called for the root a second time, with a null
// record and the error.
FileDirectoryList FilesDirectoriesRecurseList(BaiduPCS& pcs, const std::string& path, const OrderOptions* options,
                                              const HandleFileDirectoryFunc& handler, std::stop_token stop) {
  Walk walk(pcs, options ? *options : DefaultOrderOptions(), handler, std::move(stop));
  auto meta = FilesDirectoriesMeta(pcs, path);
  if (!meta) {
    walk.Call(0, path, nullptr, meta.error());
    return {};
  }
  auto record = std::make_shared<FileDirectory>(std::move(*meta));
  // When the handler refuses the root, a file is still returned as its own one-element list, while
  // a folder gives an empty list because nothing in it was listed.
  if (!walk.Call(0, path, record, nullptr)) return record->Isdir ? FileDirectoryList{} : FileDirectoryList{record};
  if (!record->Isdir) return {record};
  auto entries = walk.Folder(path, 0, PathBase(path));
  return entries ? std::move(*entries) : FileDirectoryList{};
}

// Works depth first, one path element per level. `chosen` is a stack of the names picked so far,
// and each push is undone after the recursive call so that the next candidate starts from the same
// prefix. The first listing error ends the search and the matches found before it are dropped.
Result<std::vector<std::string>> MatchPathByShellPattern(BaiduPCS& pcs, const std::string& pattern) {
  const std::string escaped = EscapeOpenBrackets(PathClean(pattern));
  std::vector<std::string> elements;
  for (size_t i = 0;;) {
    size_t j = escaped.find('/', i);
    elements.push_back(escaped.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  if (!elements.front().empty())
    return std::unexpected(OtherError(kOpMatch, kErrMatchPathByShellPatternNotAbsPath));

  std::vector<std::string> results;
  ErrorPtr failure;
  std::vector<std::string> chosen{""};
  // `under_file`: a name chosen so far is a file, so nothing below it exists to be listed.
  std::function<void(size_t, bool)> walk = [&](size_t index, bool under_file) {
    if (failure) return;
    if (index == elements.size()) {
      std::string path;
      // The leading "" in `chosen` supplies the first slash: "", "a", "b" become "/a/b".
      for (size_t k = 0; k < chosen.size(); ++k) path += (k ? "/" : "") + chosen[k];
      results.push_back(path.empty() ? "/" : path);
      return;
    }
    const std::string& element = elements[index];
    if (!HasShellMeta(element)) {
      // A plain element is taken as it stands and costs no request.
      chosen.push_back(element);
      walk(index + 1, under_file);
      chosen.pop_back();
      return;
    }
    if (under_file) return;
    std::string folder;
    for (size_t k = 1; k < chosen.size(); ++k) folder += "/" + chosen[k];
    auto listed = FilesDirectoriesList(pcs, folder.empty() ? "/" : folder, nullptr);
    if (!listed) {
      failure = listed.error();
      return;
    }
    for (const auto& entry : *listed) {
      // An entry is passed over both when it does not match and when ShellMatch gives no verdict.
      auto matched = ShellMatch(element, entry->Filename);
      if (!matched || !*matched) continue;
      chosen.push_back(entry->Filename);
      walk(index + 1, !entry->Isdir);
      chosen.pop_back();
      if (failure) return;
    }
  };
  // Starts at 1 because `chosen` already holds the empty element 0.
  walk(1, false);
  if (failure) return std::unexpected(failure);
  return results;
}

Result<void> Mkdir(BaiduPCS& pcs, const std::string& path) {
  auto body = pcs.SendReqReturnBody(ReqType::kPCS, kOpMkdir, "POST", pcs.GeneratePCSURL("file", "mkdir", {{{"path", path}}}));
  if (!body) return std::unexpected(body.error());
  // A request can succeed on the network and still carry the service's refusal in its body.
  if (ErrorPtr err = DecodePCSJSONError(kOpMkdir, *body)) return std::unexpected(err);
  return {};
}

Result<IsdirResult> Isdir(BaiduPCS& pcs, const std::string& path) {
  // The cleaned form is compared, so other spellings of the root also answer without a request.
  if (PathClean(path) == "/") return IsdirResult{0, true};
  auto meta = FilesDirectoriesMeta(pcs, path);
  if (!meta) return std::unexpected(meta.error());
  return IsdirResult{meta->Size, meta->Isdir};
}

}  // namespace velmora::baidu
