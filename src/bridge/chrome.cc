/*
 * Runs a browser as a child process and drives one of its pages with DevTools protocol messages
 * over a pipe. Start attaches to the first page target while reading the pipe itself, then hands
 * all reading to one loop thread. Send wraps a command for the page's session and blocks until
 * that loop finds the slot filed under the command's id and fills it. Page calls to bound
 * functions arrive on the same loop but run on other threads, which answer through Send. The mutex
 * mu_ guards the pending replies, bindings, contexts and origin rules shared between these
 * threads.
 */
#include "bridge/chrome.h"

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <future>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bridge/binding_script.h"
#include "bridge/call_threads.h"
#include "bridge/pipe_connection.h"
#include "util/json_text.h"

namespace velmora::bridge {

using json = nlohmann::json;

// The reply to one command, handed from the read loop to the caller of Send.
struct ReplySlot {
  // Fulfilled at most once: Dispatch or EndLoop takes the slot out of pending_ under the lock
  // before setting the value.
  std::promise<Reply> promise;
};

namespace {

constexpr std::string_view kConnectionClosed = "browser connection closed";

// Chrome escapes lone UTF-16 surrogates as \udXXX, which strict JSON readers reject; such a text
// becomes U+FFFD so that the message (and the caller waiting for it) is not lost.
std::string ReplaceLoneSurrogates(std::string_view text) {
  auto hex_at = [&](size_t i) -> std::optional<unsigned> {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return std::nullopt;
    unsigned v = 0;
    for (size_t k = i + 2; k < i + 6; ++k) {
      char c = text[k];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return std::nullopt;
    }
    return v;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i++];
      continue;
    }
    auto v = hex_at(i);
    if (!v) {
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    if (*v >= 0xD800 && *v <= 0xDBFF) {
      auto low = hex_at(i + 6);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        out.append(text.substr(i, 12));
        i += 12;
        continue;
      }
      out += "\\ufffd";
    } else if (*v >= 0xDC00 && *v <= 0xDFFF) {
      out += "\\ufffd";
    } else {
      out.append(text.substr(i, 6));
    }
    // Only this escape is passed over, so whatever follows a lone high half is judged by itself.
    i += 6;
  }
  return out;
}

// A JSON object from outside text; anything else (malformed, not an object) is an empty object,
// so that every field reads as missing.
json ParseObject(std::string_view text) {
  json v = json::parse(text, nullptr, false);
  // The repair runs only after a failed parse, so well-formed messages are not copied.
  if (v.is_discarded()) v = json::parse(ReplaceLoneSurrogates(text), nullptr, false);
  if (!v.is_object()) return json::object();
  return v;
}

// Missing keys and non-objects give a shared null, so lookups can be nested without tests. The
// reference may point into obj, which must outlive it.
const json& Member(const json& obj, const char* key) {
  static const json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

std::string Text(const json& obj, const char* key) {
  const json& v = Member(obj, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// A missing or non-integer value reads as 0; Dispatch relies on this to tell events, which carry
// no id, from replies.
int64_t Integer(const json& obj, const char* key) {
  const json& v = Member(obj, key);
  return v.is_number_integer() ? v.get<int64_t>() : 0;
}

// Invalid UTF-8 is replaced with U+FFFD, where the library's default would throw.
std::string Dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// The protocol's reply to one command, by the first rule that holds.
Reply ReplyOf(const json& inner) {
  if (std::string message = Text(Member(inner, "error"), "message"); !message.empty())
    return std::unexpected(message);
  const json& result = Member(inner, "result");
  const json& details = Member(result, "exceptionDetails");
  const json& exception = Member(details, "exception");
  // The thrown value is passed on as JSON text, so a thrown string keeps its quotes in the error.
  if (exception.is_object() && exception.contains("value")) return std::unexpected(Dump(exception["value"]));
  const json& value = Member(result, "result");
  std::string type = Text(value, "type");
  if (type == "object" && Text(value, "subtype") == "error") return std::unexpected(Text(value, "description"));
  // A thrown value that has neither a JSON value nor an error object (undefined, a symbol) is
  // still a failure, not a result.
  if (details.is_object()) {
    std::string why = Text(exception, "description");
    if (why.empty()) why = Text(exception, "type");
    if (why.empty()) why = Text(details, "text");
    return std::unexpected(why.empty() ? std::string("exception") : why);
  }
  // An evaluation yields a typed object: {"type":"number","value":3} gives "3", and undefined,
  // having no value, gives an empty text. Other commands fall through to their whole result as
  // JSON.
  if (!type.empty()) return value.contains("value") ? Dump(value["value"]) : std::string();
  return result.is_null() ? std::string() : Dump(result);
}

void WriteDiagnostic(std::string_view raw) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, raw);
  // The line is built first and written in a single call, so other stdio output in the process
  // does not land inside it.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

Chrome::Chrome() : calls_(std::make_unique<CallThreads>()) {}

Chrome::~Chrome() {
  // The order matters. ReadLoop looks at no stop token, so closing the connection has to end its
  // Receive. Its exit through EndLoop releases calls still waiting in Send, which lets JoinAll
  // finish, and ws_ goes last because those calls may still use it.
  if (ws_) ws_->Close();
  if (read_loop_.joinable()) {
    read_loop_.request_stop();
    read_loop_.join();
  }
  calls_->JoinAll();
  ws_.reset();
}

std::expected<std::unique_ptr<Chrome>, std::string> Chrome::Start(const std::string& path,
                                                                  const std::vector<std::string>& args) {
  std::unique_ptr<Chrome> c(new Chrome());
  platform::ChildOptions options;
  options.channel = true;
  auto process = platform::ChildProcess::Start(path, args, options);
  if (!process) return std::unexpected(process.error());
  c->process_ = std::move(*process);
  // From here on a failure returns and the destructor stops the browser.
  c->process_->DiscardStderr();
  c->ws_ = std::make_unique<PipeConnection>(c->process_->TakeChannel());
  // Both steps read the pipe directly, so they must finish before the read loop starts; with two
  // readers, one could swallow the message the other waits for.
  if (auto found = c->FindTarget(); !found) return std::unexpected(found.error());
  if (auto session = c->StartSession(); !session) return std::unexpected(session.error());

  // The thread holds the object's own address, which stays the same when the unique_ptr is moved
  // to the caller.
  Chrome* self = c.get();
  c->read_loop_ = std::jthread([self] { self->ReadLoop(); });

  const std::pair<const char*, const char*> enables[] = {
      {"Page.enable", "null"},
      {"Network.enable", "null"},
      {"Runtime.enable", "null"},
      {"Security.enable", "null"},
      {"Performance.enable", "null"},
      {"Log.enable", "null"},
      {"Target.setAutoAttach", R"({"autoAttach":true,"waitForDebuggerOnStart":false})"},
  };
  // Send can be used only from here on, since the read loop is what completes it. Runtime.enable
  // also starts the context events that fill contexts_.
  for (auto [method, params] : enables)
    if (auto r = c->Send(method, params); !r) return std::unexpected(r.error());

  bool headless = false;
  for (auto& a : args) headless = headless || a == "--headless";
  if (!headless) {
    auto r = c->Send("Browser.getWindowForTarget", json{{"targetId", c->target_}}.dump());
    if (!r) return std::unexpected(r.error());
    // This reply holds no evaluated value, so ReplyOf returned the complete result object and
    // windowId can be read from it.
    c->window_ = Integer(ParseObject(*r), "windowId");
  }
  return c;
}

std::expected<void, std::string> Chrome::FindTarget() {
  // Turning discovery on makes the browser announce the targets that already exist as well as new
  // ones, so a page opened before this point is still found.
  if (auto s = ws_->Send(R"({"id":0,"method":"Target.setDiscoverTargets","params":{"discover":true}})"); !s)
    return s;
  // There is no time limit: the wait ends with the first page target or a failed Receive.
  while (true) {
    auto text = ws_->Receive();
    if (!text) return std::unexpected(text.error());
    json m = ParseObject(*text);
    if (Text(m, "method") != "Target.targetCreated") continue;
    const json& info = Member(Member(m, "params"), "targetInfo");
    if (Text(info, "type") != "page") continue;
    target_ = Text(info, "targetId");
    return {};
  }
}

std::expected<void, std::string> Chrome::StartSession() {
  json attach = {{"id", 1}, {"method", "Target.attachToTarget"}, {"params", {{"targetId", target_}}}};
  // Sent straight to the browser rather than through Send, which needs the session id this step
  // obtains.
  if (auto s = ws_->Send(attach.dump()); !s) return s;
  while (true) {
    auto text = ws_->Receive();
    if (!text) return std::unexpected(text.error());
    json m = ParseObject(*text);
    const json& id = Member(m, "id");
    // Events and other replies that come first are dropped.
    if (!id.is_number_integer() || id.get<int64_t>() != 1) continue;
    if (m.contains("error")) return std::unexpected("Target error: " + Dump(m["error"]));
    session_ = Text(Member(m, "result"), "sessionId");
    return {};
  }
}

void Chrome::ReadLoop() {
  while (true) {
    auto text = ws_->Receive();
    if (!text) break;
    // The browser's own acknowledgement of sendMessageToTarget has no method and matches neither
    // branch; the command's real answer comes inside a receivedMessageFromTarget event.
    json m = ParseObject(*text);
    const std::string method = Text(m, "method");
    if (method == "Target.receivedMessageFromTarget") {
      const json& params = Member(m, "params");
      if (Text(params, "sessionId") != session_) continue;
      Dispatch(Text(params, "message"));
    } else if (method == "Target.targetDestroyed") {
      if (Text(Member(m, "params"), "targetId") != target_) continue;
      Kill();
      break;
    }
  }
  // Each way out of the loop leads here; otherwise callers blocked in Send would wait forever.
  EndLoop();
}

// Runs on the read loop's thread, so nothing here may call Send: it would wait for a reply that
// only this thread can deliver.
void Chrome::Dispatch(const std::string& message) {
  json inner = ParseObject(message);
  const int64_t id = Integer(inner, "id");
  const std::string method = Text(inner, "method");
  if ((id == 0 && method == "Runtime.consoleAPICalled") || method == "Runtime.exceptionThrown") {
    WriteDiagnostic(message);
    return;
  }
  if (id == 0 && method == "Runtime.executionContextCreated") {
    const json& context = Member(Member(inner, "params"), "context");
    std::lock_guard lock(mu_);
    // A context counts as top frame when its frame id equals the page's target id.
    // StartBindingCall checks callers against this record.
    contexts_[Integer(context, "id")] = {Text(context, "origin"), Text(Member(context, "auxData"), "frameId") == target_};
    return;
  }
  if (id == 0 && method == "Runtime.executionContextDestroyed") {
    std::lock_guard lock(mu_);
    contexts_.erase(Integer(Member(inner, "params"), "executionContextId"));
    return;
  }
  if (id == 0 && method == "Runtime.executionContextsCleared") {
    std::lock_guard lock(mu_);
    contexts_.clear();
    return;
  }
  if (id == 0 && method == "Runtime.bindingCalled") {
    const json& params = Member(inner, "params");
    StartBindingCall(Text(params, "name"), Text(params, "payload"), Integer(params, "executionContextId"));
    return;
  }
  std::shared_ptr<ReplySlot> slot;
  {
    std::lock_guard lock(mu_);
    // The range is tested before narrowing; cast unchecked, 4294967297 would become 1 and could
    // complete another command.
    auto it = id >= INT32_MIN && id <= INT32_MAX ? pending_.find(static_cast<int32_t>(id)) : pending_.end();
    if (it == pending_.end()) return;
    slot = std::move(it->second);
    pending_.erase(it);
  }
  // The waiting thread is woken after mu_ has been released.
  slot->promise.set_value(ReplyOf(inner));
}

void Chrome::StartBindingCall(const std::string& name, const std::string& payload, int64_t context_id) {
  BindingFunc fn;
  {
    std::lock_guard lock(mu_);
    auto it = bindings_.find(name);
    if (it == bindings_.end()) return;
    // Copied under the lock, so Bind may replace the function while this call is still running.
    fn = it->second;
    // A context we never saw created has no known origin and is refused like a foreign one.
    if (!allowed_origins_.empty()) {
      auto where = contexts_.find(context_id);
      if (where == contexts_.end() || !allowed_origins_.contains(where->second.origin) ||
          (top_frame_only_ && !where->second.top_frame))
        fn = [](const std::vector<std::string>&) -> std::expected<std::string, std::string> {
          return std::unexpected(std::string(kOriginRefused));
        };
    }
  }
  json call = ParseObject(payload);
  const int64_t seq = Integer(call, "seq");
  std::vector<std::string> args;
  if (const json& list = Member(call, "args"); list.is_array())
    for (const auto& a : list) args.push_back(Dump(a));
  // A thread other than the read loop's is needed because the Send at the end waits on that loop.
  // Capturing this is sound while the destructor joins these threads.
  calls_->Start([this, fn = std::move(fn), name, seq, args = std::move(args), context_id] {
    // The empty JSON literal means no error to ReplyScript; a failure replaces it with the quoted
    // message.
    std::string error = "\"\"", result;
    if (auto r = fn(args); r) {
      result = *r;
    } else {
      error = GoJsonString(r.error());
    }
    // The promise's handlers live in the window of the calling context, so the reply is evaluated
    // there and not in the page's default context.
    json params = {{"expression", ReplyScript(name, seq, error, result)}, {"contextId", context_id}};
    Send("Runtime.evaluate", Dump(params));
  });
}

void Chrome::EndLoop() {
  std::map<int32_t, std::shared_ptr<ReplySlot>> orphans;
  {
    // The flag and the swap share one lock: a Send running at the same time either sees the flag
    // or has its slot among the orphans.
    std::lock_guard lock(mu_);
    loop_ended_ = true;
    orphans.swap(pending_);
  }
  for (auto& [id, slot] : orphans) slot->promise.set_value(std::unexpected(std::string(kConnectionClosed)));
}

bool Chrome::LoopEnded() const {
  std::lock_guard lock(mu_);
  return loop_ended_;
}

Reply Chrome::Send(std::string_view method, std::string_view params_json) {
  const int32_t n = id_.fetch_add(1) + 1;
  json params = json::parse(params_json, nullptr, false);
  // Bad parameters are refused before a slot is registered, so nothing has to be undone.
  if (params.is_discarded()) return std::unexpected("json: invalid parameters for " + std::string(method));
  json inner = {{"id", n}, {"method", method}, {"params", std::move(params)}};
  auto slot = std::make_shared<ReplySlot>();
  auto reply = slot->promise.get_future();
  {
    std::lock_guard lock(mu_);
    if (loop_ended_) return std::unexpected(std::string(kConnectionClosed));
    // Registered before the message is written, because the reply may arrive before ws_->Send
    // returns.
    pending_[n] = slot;
  }
  json outer = {{"id", n},
                {"method", "Target.sendMessageToTarget"},
                {"params", {{"message", Dump(inner)}, {"sessionId", session_}}}};
  if (auto sent = ws_->Send(Dump(outer)); !sent) {
    std::lock_guard lock(mu_);
    // No reply will come for a message that was not sent, so its slot is removed.
    pending_.erase(n);
    return std::unexpected(sent.error());
  }
  return reply.get();
}

Reply Chrome::Eval(std::string_view expression) {
  // Promises are awaited and the value comes back as JSON, so Promise.resolve(1+2) gives "3".
  json params = {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}};
  return Send("Runtime.evaluate", Dump(params));
}

std::expected<void, std::string> Chrome::Bind(const std::string& name, BindingFunc fn) {
  if (!IsPlainIdentifier(name)) return std::unexpected("binding name must be a plain identifier: " + name);
  {
    std::lock_guard lock(mu_);
    bool known = bindings_.contains(name);
    bindings_[name] = std::move(fn);
    // The page side is already installed. Running the script again would wrap the existing
    // wrapper, so only the native function is swapped.
    if (known) return {};
  }
  // The native function must exist first, because the script captures it from window. The script
  // is then registered for later documents and evaluated once for the current one.
  if (auto r = Send("Runtime.addBinding", json{{"name", name}}.dump()); !r) return std::unexpected(r.error());
  const std::string script = BindingScript(name);
  if (auto r = Send("Page.addScriptToEvaluateOnNewDocument", Dump(json{{"source", script}})); !r)
    return std::unexpected(r.error());
  if (auto r = Eval(script); !r) return std::unexpected(r.error());
  return {};
}

void Chrome::SetAllowedOrigins(std::vector<std::string> origins, bool top_frame_only) {
  std::lock_guard lock(mu_);
  // Replaces the earlier list and applies from the next page call. An empty list turns the check
  // off, the top-frame condition included.
  allowed_origins_ = std::set<std::string>(origins.begin(), origins.end());
  top_frame_only_ = top_frame_only;
}

std::expected<void, std::string> Chrome::Kill() {
  // ReadLoop also calls this when the page is destroyed; a connection already closed is skipped
  // and only the process is dealt with.
  if (ws_ && ws_->IsOpen()) {
    if (auto closed = ws_->Close(); !closed) return closed;
  }
  return process_->Kill();
}

}  // namespace velmora::bridge
