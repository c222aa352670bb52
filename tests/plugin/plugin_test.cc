/*
 * Runs Go scripts through the plugin runner against the simulated drive and checks what they leave
 * in the log, on disk and among the processes. A test hands source to RunCode, waits for idle or
 * for a certain message, and then compares the log's messages in the order they were written.
 * Scripts call back over a local HTTP endpoint with a token of their run, which one test also
 * addresses directly. Where a test must act while a script is running, the two meet through files
 * or log messages instead of fixed delays.
 */
#include "plugin/plugin.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugin_fixture.h"
#include "testkit/process_watch.h"

namespace velmora::plugin {
namespace {

using nlohmann::json;
using testing::ChildrenNamed;
using testing::kRunTimeout;
using testing::ReapOrphans;
using testing::ReapWithin;
using testing::SubreaperScope;

// Replaces every "@NAME@" in a script with its value.
std::string Fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  // The search goes on after the inserted value, so a value containing the name itself cannot loop
  // for ever. Pairs are applied in turn, so a later name is also replaced inside an earlier value.
  for (const auto& [name, value] : values)
    for (size_t pos = text.find(name); pos != std::string::npos; pos = text.find(name, pos + value.size()))
      text.replace(pos, name.size(), value);
  return text;
}

// Turns "a%20b+c" into "a b c". A percent sign with fewer than two characters after it is kept as
// it stands; otherwise hex digits must follow, as std::stoi throws when it finds none.
std::string PercentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

// The parameters of a form-encoded query.
std::map<std::string, std::string> QueryParams(const std::string& query) {
  // A name given twice keeps its last value, and one without an equals sign gets an empty value.
  // An empty query still gives one entry with an empty name, because the loop also runs when i
  // equals the size.
  std::map<std::string, std::string> out;
  for (size_t i = 0; i <= query.size();) {
    size_t amp = query.find('&', i);
    if (amp == std::string::npos) amp = query.size();
    std::string pair = query.substr(i, amp - i);
    size_t eq = pair.find('=');
    out[PercentDecode(pair.substr(0, eq))] = eq == std::string::npos ? "" : PercentDecode(pair.substr(eq + 1));
    i = amp + 1;
  }
  return out;
}

// Adds to the fixture a wait for messages of a script that is still running, where WaitIdle would
// not return early, and a view of the requests the simulated drive received.
class PluginTest : public testing::PluginFixture {
 protected:
  // Waits until some log message satisfies `pred`.
  bool WaitForMessage(const std::function<bool(const std::string&)>& pred) {
    // The steady clock keeps the limit right when the system time is changed. The log is read
    // afresh every 10 ms, and the predicate sees old messages too, not just those added since the
    // call.
    auto deadline = std::chrono::steady_clock::now() + kRunTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto all = Messages();
      if (std::any_of(all.begin(), all.end(), pred)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Asks the simulator itself, so a test can check what went over the wire and not only what the
  // script was told.
  json DriveRequests() {
    httplib::Client c(settings_.hovana_drive_url);
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    auto r = c.Get("/__sim/hovana/drive/requests");
    EXPECT_TRUE(r && r->status == 200);
    // Parsing without exceptions gives a discarded value for a bad body, and a failed request
    // gives null. The check above has already marked the test as failed when no answer came.
    return r ? json::parse(r->body, nullptr, false) : json();
  }
};

TEST_F(PluginTest, TheLogKeepsTheNewest1024Lines) {
  EXPECT_TRUE(plugin_->GetLogs().empty());  // the page reads null before any run
  Run(R"go(package main

import "drive/drive"

func main() {
	for i := 0; i < 2000; i++ {
		drive.Logf("line %d of %s", i, "many")
	}
}
)go");
  auto lines = plugin_->GetLogs();
  ASSERT_EQ(lines.size(), 1024u);
  const std::regex stamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} .*)");
  for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, stamp)) << line;
  auto messages = Messages();  // oldest first
  EXPECT_EQ(messages.back(), "Running success");
  for (size_t i = 0; i + 1 < messages.size(); ++i)
    ASSERT_EQ(messages[i], "line " + std::to_string(977 + i) + " of many") << i;
}

TEST_F(PluginTest, EachRunEndsWithSuccessOrTheInterpretersError) {
  struct Case {
    std::string name;
    std::string source;
    std::vector<std::string> messages;  // "*" at the end: the line only begins so
  };
  // The panic case writes a line of its own to standard error first, which must not be taken for
  // the run's error. In the success case, output to the standard streams and the call to LS leave
  // no message, and the doubled percent sign comes out single.
  std::vector<Case> cases = {
      {"syntax error", "package main\n\nfunc main() { x := }\n",
       {"Running code", "error main.go:3:20: expected operand, found '}'"}},
      {"undefined name", "package main\n\nfunc main() { undefinedThing() }\n",
       {"Running code", "error main.go:3:15: undefined: undefinedThing"}},
      {"panic", "package main\n\nimport (\n\t\"fmt\"\n\t\"os\"\n)\n\nfunc main() {\n\tfmt.Fprintln(os.Stderr, \"run: not it\")\n"
                "\tvar m map[string]int\n\tm[\"a\"] = 1\n}\n",
       {"Running code", "error assignment to entry in nil map"}},
      {"exit", "package main\n\nimport \"os\"\n\nfunc main() { os.Exit(3) }\n", {"Running code", "error os.Exit(3)"}},
      {"empty source", "", {"Running code", "error *"}},
      {"success", R"go(package main

import (
	"fmt"
	"os"

	"drive/drive"
)

func main() {
	fmt.Println("to standard output")
	fmt.Fprintln(os.Stderr, "to standard error")
	drive.LS("/anything")
	drive.Logf("%d-%s-%v %q 100%%", 7, "x", []int{1, 2}, "中文")
	drive.Logf("no values")
}
)go",
       {"Running code", "7-x-[1 2] \"中文\" 100%", "no values", "Running success"}},
  };
  for (const auto& c : cases) {
    // The cases share one log, so the messages already there are counted and skipped. This works
    // because they stay far below the 1024 lines at which old ones drop out.
    size_t before = Messages().size();
    Run(c.source);
    auto got = MessagesSince(before);
    // Stops on a different count, since the loop below indexes the wanted messages by what was
    // logged.
    ASSERT_EQ(got.size(), c.messages.size()) << c.name << ": " << json(got).dump();
    for (size_t i = 0; i < got.size(); ++i) {
      const std::string& want = c.messages[i];
      if (want.ends_with("*")) EXPECT_TRUE(got[i].starts_with(want.substr(0, want.size() - 1))) << c.name << ": " << got[i];
      else EXPECT_EQ(got[i], want) << c.name;
    }
  }
  // Nothing of a run is left on disk.
  EXPECT_TRUE(std::filesystem::is_empty(run_root()));
}

// The callback gets the same record each time, filled anew. A script that keeps the pointer from
// its first call therefore sees the current file's name through it, which the log lines below show
// as first-now.
TEST_F(PluginTest, EachFileWalksTheFirstPageOfAFolderThroughOneRecord) {
  HvSignIn();
  Run(R"go(package main

import "drive/drive"

func main() {
	many := ""
	drive.EachFile(&drive.FileFilter{Filter: map[string]map[string]string{"kind": {"eq": "drive#folder"}}}, func(f *drive.FileInfo) bool {
		drive.Logf("folder %s", f.Name)
		if f.Name == "many" {
			many = f.ID
		}
		return true
	})
	var first *drive.FileInfo
	n := 0
	drive.EachFile(&drive.FileFilter{ParentID: many, Filter: map[string]map[string]string{
		"phase": {"eq": "PHASE_TYPE_COMPLETE"}, "kind": {"eq": "drive#file"}}}, func(f *drive.FileInfo) bool {
		if first == nil {
			first = f
		}
		n++
		drive.Logf("file %s size %s hash %s parent-set %v same-record %v first-now %s", f.Name, f.Size, f.Hash,
			f.ParentID == many, first == f, first.Name)
		return n < 3
	})
	drive.EachFile(&drive.FileFilter{}, func(f *drive.FileInfo) bool {
		drive.Logf("root %s", f.Name)
		return true
	})
}
)go");
  // The second walk ends after three files because its callback returns n < 3, which is false at
  // the third.
  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            "Running code", "folder 我的资源", "folder 迁移 目标", "folder many",
                            "file item-01.txt size 1 hash 0000000000000000000000000000000000000001 parent-set true "
                            "same-record true first-now item-01.txt",
                            "file item-02.txt size 2 hash 0000000000000000000000000000000000000002 parent-set true "
                            "same-record true first-now item-02.txt",
                            "file item-03.txt size 3 hash 0000000000000000000000000000000000000003 parent-set true "
                            "same-record true first-now item-03.txt",
                            // No filter map: the listing's default, complete and not trashed.
                            "root 我的资源", "root 迁移 目标", "root readme.txt", "root many", "Running success"}));

  // What the drive was asked: the filter as JSON text with its keys in order, limit 0, no page token.
  std::vector<std::map<std::string, std::string>> listings;
  // Keeps just the listings, as the simulator may have recorded requests of other kinds as well.
  for (const auto& r : DriveRequests())
    if (r["method"] == "GET" && r["path"] == "/drive/v1/files") listings.push_back(QueryParams(r["query"]));
  ASSERT_EQ(listings.size(), 3u);
  // The listings come in the order of the script's three calls.
  EXPECT_EQ(listings[0].at("filters"), R"({"kind":{"eq":"drive#folder"}})");
  EXPECT_EQ(listings[0].at("parent_id"), "");
  // The script wrote phase before kind, yet kind comes first in the request: the keys are sorted,
  // so equal filters give equal text.
  EXPECT_EQ(listings[1].at("filters"), R"({"kind":{"eq":"drive#file"},"phase":{"eq":"PHASE_TYPE_COMPLETE"}})");
  // The folder's id is chosen by the simulator and picked up by the script in its first walk, so
  // the test can only say that one was sent.
  EXPECT_NE(listings[1].at("parent_id"), "");
  EXPECT_EQ(listings[2].at("filters"), hovana::kDefaultFilters);
  for (const auto& l : listings) {
    EXPECT_EQ(l.at("limit"), "0");
    EXPECT_EQ(l.at("page_token"), "");
  }
}

TEST_F(PluginTest, EachFileWithoutASignInOrWithAFailingListingLogsWhy) {
  const std::string script = R"go(package main

import "drive/drive"

func main() {
	drive.EachFile(&drive.FileFilter{ParentID: "@PARENT@"}, func(f *drive.FileInfo) bool {
		drive.Logf("visited %s", f.Name)
		return true
	})
	drive.Logf("after")
}
)go";
  // Without a sign-in the walk logs a message and returns. The script is not stopped, as "after"
  // shows.
  Run(Fill(script, {{"@PARENT@", ""}}));
  EXPECT_EQ(Messages(), (std::vector<std::string>{"Running code", "没有登录用户", "after", "Running success"}));
  // The missing sign-in is noticed before anything is sent to the drive.
  EXPECT_TRUE(DriveRequests().empty());

  HvSignIn();
  size_t before = Messages().size();
  // The same script with a folder the drive does not know: now the listing itself fails, and the
  // log gets the call's name with the drive's error.
  Run(Fill(script, {{"@PARENT@", "no-such-folder"}}));
  auto got = MessagesSince(before);
  ASSERT_EQ(got.size(), 4u) << json(got).dump();
  EXPECT_EQ(got[0], "Running code");
  EXPECT_TRUE(got[1].starts_with("GetFileList {")) << got[1];
  EXPECT_NE(got[1].find("file_not_found"), std::string::npos) << got[1];
  EXPECT_EQ(got[2], "after");
  EXPECT_EQ(got[3], "Running success");
}

TEST_F(PluginTest, TheEndpointServesOnlyTheTokenOfARunningScript) {
  const auto token_file = dir_.path() / "token";
  const auto release_file = dir_.path() / "release";
  // The script writes its endpoint and token under another name and then renames the file, so the
  // test cannot read it half written. It then waits for the release file for at least 60 seconds,
  // polling 6000 times at 10 ms, which keeps its token valid meanwhile.
  plugin_->RunCode(Fill(R"go(package main

import (
	"os"
	"time"

	"drive/drive"
)

func main() {
	os.WriteFile("@TOKEN@.part", []byte(os.Getenv("VELMORA_PLUGIN_ENDPOINT")+"\n"+os.Getenv("VELMORA_PLUGIN_TOKEN")), 0600)
	os.Rename("@TOKEN@.part", "@TOKEN@")
	for i := 0; i < 6000; i++ {
		if _, err := os.Stat("@RELEASE@"); err == nil {
			drive.Logf("released")
			return
		}
		time.Sleep(10 * time.Millisecond)
	}
	panic("never released")
}
)go",
                        {{"@TOKEN@", token_file.string()}, {"@RELEASE@", release_file.string()}}));
  auto deadline = std::chrono::steady_clock::now() + kRunTimeout;
  while (!std::filesystem::exists(token_file) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string written = testkit::ReadFile(token_file);
  ASSERT_NE(written.find('\n'), std::string::npos);
  const std::string endpoint = written.substr(0, written.find('\n'));
  const std::string token = written.substr(written.find('\n') + 1);
  // The length matters below, where 32 characters serve as a true prefix.
  ASSERT_EQ(token.size(), 64u);
  ASSERT_TRUE(endpoint.starts_with("http://127.0.0.1:")) << endpoint;

  httplib::Client client(endpoint);
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  // Gives -1 when no answer came at all, which differs from the HTTP statuses expected below.
  auto post = [&](const std::string& path, const std::string& authorization, const std::string& body) {
    httplib::Headers headers;
    if (!authorization.empty()) headers.emplace("Authorization", authorization);
    auto r = client.Post(path, headers, body, "application/json");
    return r ? r->status : -1;
  };
  // Differs from the real token in one character and has the same length, so a check of length or
  // form alone would let it in.
  std::string other = token;
  other[0] = other[0] == 'a' ? 'b' : 'a';
  const std::string log_body = R"({"message":"from the test"})";
  struct Case {
    std::string name;
    std::string path;
    std::string authorization;
    std::string body;
    int status;
  };
  // The first six have no valid token and must get 401, whatever the path. The others carry the
  // right token, so it is the path or the body that is refused.
  std::vector<Case> cases = {
      {"no token", "/plugin/log", "", log_body, 401},
      {"another token", "/plugin/log", "Bearer " + other, log_body, 401},
      {"token without its scheme", "/plugin/log", token, log_body, 401},
      {"token and more", "/plugin/log", "Bearer " + token + "0", log_body, 401},
      {"a prefix of the token", "/plugin/log", "Bearer " + token.substr(0, 32), log_body, 401},
      {"no token, listing", "/plugin/each_file", "", "{}", 401},
      {"another path", "/plugin/other", "Bearer " + token, log_body, 404},
      {"not JSON", "/plugin/log", "Bearer " + token, "message", 400},
      {"message of another type", "/plugin/log", "Bearer " + token, R"({"message":7})", 400},
      {"folder of another type", "/plugin/each_file", "Bearer " + token, R"({"ParentID":7})", 400},
      {"filter of another shape", "/plugin/each_file", "Bearer " + token, R"({"Filter":{"phase":"x"}})", 400},
  };
  for (const auto& c : cases) EXPECT_EQ(post(c.path, c.authorization, c.body), c.status) << c.name;
  // Even with the right token the log path answers POST only.
  EXPECT_EQ(client.Get("/plugin/log", {{"Authorization", "Bearer " + token}})->status, 404);
  EXPECT_EQ(Messages(), std::vector<std::string>{"Running code"});  // nothing refused got in

  EXPECT_EQ(post("/plugin/log", "Bearer " + token, log_body), 200);
  EXPECT_EQ(Messages(), (std::vector<std::string>{"Running code", "from the test"}));

  // The script finds this file at its next look, logs "released" and returns.
  testkit::WriteFile(release_file, "");
  ASSERT_TRUE(plugin_->WaitIdle(kRunTimeout));
  EXPECT_EQ(Messages(), (std::vector<std::string>{"Running code", "from the test", "released", "Running success"}));
  // The run has ended: its token admits nothing any more.
  EXPECT_EQ(post("/plugin/log", "Bearer " + token, log_body), 401);
  // The answer is still 401 and not -1: the endpoint belongs to the runner and outlives the run,
  // while the token does not.
  EXPECT_EQ(post("/plugin/each_file", "Bearer " + token, "{}"), 401);
  EXPECT_EQ(Messages().size(), 4u);
}

TEST_F(PluginTest, AScriptThatNeverEndsBlocksNoOtherRunAndEndsWithTheRunner) {
  plugin_->RunCode(R"go(package main

import (
	"time"

	"drive/drive"
)

func main() {
	drive.Logf("endless")
	for {
		time.Sleep(time.Second)
	}
}
)go");
  // Makes sure the first script is really running before the second one starts.
  ASSERT_TRUE(WaitForMessage([](const std::string& m) { return m == "endless"; }));

  // Another run starts, calls back and ends while the first one goes on.
  plugin_->RunCode("package main\n\nimport \"drive/drive\"\n\nfunc main() { drive.Logf(\"second\") }\n");
  // This can only come from the second run, since the first has no way to end with success.
  ASSERT_TRUE(WaitForMessage([](const std::string& m) { return m == "Running success"; }));
  auto messages = Messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "second"), 1);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Running code"), 2);
  // A wait of zero only asks whether a run is left, and the endless one is.
  EXPECT_FALSE(plugin_->WaitIdle(std::chrono::milliseconds(0)));

  auto interpreters = ChildrenNamed(getpid(), "yaegi");
  // One, not two: the second run's interpreter has been reaped by the time its success is logged.
  ASSERT_EQ(interpreters.size(), 1u);
  // Destroying the runner must end the endless script, as nothing else would.
  plugin_.reset();
  // Ended and reaped: no interpreter of ours is left, not even as a zombie.
  EXPECT_TRUE(ChildrenNamed(getpid(), "yaegi").empty());
  // A zombie keeps its entry under /proc, so a missing entry shows that the process was also
  // waited for.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(interpreters[0])));
  EXPECT_TRUE(std::filesystem::is_empty(run_root()));
}

TEST_F(PluginTest, AMissingInterpreterIsTheRunsError) {
  auto plugin = Plugin::Start(*storage_, *drive_, {.interpreter = (dir_.path() / "no-yaegi").string(), .temp_root = run_root()});
  // Starting the runner succeeds even so, because the interpreter is only needed once a script is
  // run.
  ASSERT_TRUE(plugin) << plugin.error();
  (*plugin)->RunCode("package main\n\nfunc main() {}\n");
  ASSERT_TRUE((*plugin)->WaitIdle(kRunTimeout));
  auto lines = (*plugin)->GetLogs();
  ASSERT_EQ(lines.size(), 2u);
  // Lines come newest first, so the opening message is at index 1 and the error at index 0.
  EXPECT_TRUE(lines[1].ends_with(" Running code"));
  EXPECT_TRUE(lines[0].ends_with(" No such file or directory")) << lines[0];
  EXPECT_NE(lines[0].find(" error start "), std::string::npos) << lines[0];
}

TEST_F(PluginTest, WhatAScriptStartsEndsWithItsRun) {
  // Makes this process the new parent of orphaned descendants, so it can wait for the script's
  // process and read how it ended. It must be in place before the run, or the orphan goes
  // elsewhere.
  SubreaperScope subreaper;
  // The started process holds the interpreter's standard error open and would live ten minutes.
  Run(R"go(package main

import (
	"os"

	"drive/drive"
)

func main() {
	p, err := os.StartProcess("/bin/sleep", []string{"sleep", "600"}, &os.ProcAttr{Files: []*os.File{nil, nil, os.Stderr}})
	if err != nil {
		panic(err)
	}
	drive.Logf("started %d", p.Pid)
}
)go");
  auto messages = Messages();
  ASSERT_EQ(messages.size(), 3u) << json(messages).dump();
  // The run counts as a success although its process was still alive when the script returned.
  EXPECT_EQ(messages[2], "Running success");
  ASSERT_TRUE(messages[1].starts_with("started ")) << messages[1];
  const pid_t started = static_cast<pid_t>(std::stol(messages[1].substr(8)));
  auto status = ReapWithin(started, std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value()) << "the script's process outlived its run";
  // Death by SIGKILL tells a process that was ended with the run from one that finished by itself.
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  EXPECT_TRUE(std::filesystem::is_empty(run_root()));
}

TEST_F(PluginTest, LongMessagesAreCutToTheBound) {
  auto plugin = Plugin::Start(*storage_, *drive_, {.temp_root = run_root(), .max_log_message = 64});
  ASSERT_TRUE(plugin) << plugin.error();
  // Replaces the fixture's runner, so that Run and Messages work on the one with the small bound.
  plugin_ = std::move(*plugin);
  Run(R"go(package main

import (
	"strings"

	"drive/drive"
)

func main() {
	drive.Logf(strings.Repeat("x", 64))
	drive.Logf(strings.Repeat("y", 65))
	drive.Logf(strings.Repeat("中", 30))
	panic(strings.Repeat("z", 100))
}
)go");
  auto messages = Messages();
  ASSERT_EQ(messages.size(), 5u) << json(messages).dump();
  // Exactly 64 bytes are still within the bound and stay uncut.
  EXPECT_EQ(messages[1], std::string(64, 'x'));
  EXPECT_EQ(messages[2], std::string(64, 'y') + " …(cut, 65 bytes)");
  // 64 bytes end inside the 22nd character, which goes whole.
  std::string chars;
  for (int i = 0; i < 21; ++i) chars += "中";
  // Twenty-one characters of three bytes take 63 bytes, and the full message had 30 times 3, which
  // is 90.
  EXPECT_EQ(messages[3], chars + " …(cut, 90 bytes)");
  EXPECT_TRUE(messages[4].starts_with("error ")) << messages[4];
  // The interpreter's wording around the panic is not fixed here, so only an upper limit is
  // checked: 64 bytes and a mark with a six-digit count.
  EXPECT_LE(messages[4].size(), 64 + std::string(" …(cut, 100000 bytes)").size()) << messages[4];
}

TEST_F(PluginTest, RunsBeyondTheBoundAreRefusedUntilOneEnds) {
  auto plugin = Plugin::Start(*storage_, *drive_, {.temp_root = run_root(), .max_runs = 2});
  ASSERT_TRUE(plugin) << plugin.error();
  // Takes the place of the fixture's runner, so the helpers used below see the log of the one
  // limited to two runs.
  plugin_ = std::move(*plugin);
  const auto release_file = dir_.path() / "release";
  const std::string waiting = Fill(R"go(package main

import (
	"os"
	"time"

	"drive/drive"
)

func main() {
	drive.Logf("waiting")
	for i := 0; i < 6000; i++ {
		if _, err := os.Stat("@RELEASE@"); err == nil {
			return
		}
		time.Sleep(10 * time.Millisecond)
	}
	panic("never released")
}
)go",
                                   {{"@RELEASE@", release_file.string()}});
  auto count = [&](const std::string& m) {
    auto all = Messages();
    return std::count(all.begin(), all.end(), m);
  };
  plugin_->RunCode(waiting);
  plugin_->RunCode(waiting);
  // The argument is ignored and the whole log counted, because one message cannot show that both
  // scripts have got this far.
  ASSERT_TRUE(WaitForMessage([&](const std::string&) { return count("waiting") == 2; }));
  plugin_->RunCode(waiting);
  const std::string refused = "error 2 scripts are running already; this one was not started, run it again once one has ended";
  // Holds right after the call, with no wait: the refusal is logged before RunCode returns, and
  // the two waiting scripts log nothing more until released.
  EXPECT_EQ(Messages().back(), refused);
  // A refused script gets no "Running code", so only the two that started are counted.
  EXPECT_EQ(count("Running code"), 2);

  testkit::WriteFile(release_file, "");
  ASSERT_TRUE(plugin_->WaitIdle(kRunTimeout));
  EXPECT_EQ(count("Running success"), 2);
  // Once they have ended, a run starts again.
  Run(waiting);
  // The release file is still there, so this third script ends at its first look.
  EXPECT_EQ(count("Running success"), 3);
  EXPECT_EQ(count(refused), 1);
}

// Velmora ends without unwinding (an interrupt) or is killed: its interpreters end with it.
TEST(PluginEndTest, InterpretersEndWithTheProgram) {
  // Once the host is gone its processes become children of this one, which is what lets the test
  // wait for them below.
  SubreaperScope subreaper;
  // The host handles an interrupt and exits by itself, while SIGKILL leaves it no chance to run
  // code of its own. The interpreters must end either way.
  for (int sig : {SIGINT, SIGKILL}) {
    testkit::TempDir dir;
    testkit::Subprocess::Options options;
    options.args = {(testkit::BinDir() / "tests/plugin/plugin_host").string(), dir.path().string()};
    testkit::Subprocess host(options);
    // The host prints its line once the script has started its process, so after this both
    // processes exist.
    ASSERT_TRUE(host.WaitForOutput("\n", kRunTimeout)) << host.Stderr();
    ASSERT_TRUE(host.Stdout().starts_with("running ")) << host.Stdout();
    // The number follows "running ", which is eight characters long.
    const pid_t started = static_cast<pid_t>(std::stol(host.Stdout().substr(8)));
    // Looked up before the signal, since afterwards the interpreter is no longer a child of the
    // host.
    auto interpreters = ChildrenNamed(host.pid(), "yaegi");
    ASSERT_EQ(interpreters.size(), 1u);
    auto run_folders = [&] {
      // The host keeps its database in the same folder, so run folders are told apart by the start
      // of their names.
      std::vector<std::string> out;
      for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().filename().string().starts_with("velmora-plugin-")) out.push_back(e.path().string());
      return out;
    };
    ASSERT_EQ(run_folders().size(), 1u);
    host.Signal(sig);
    auto host_status = host.Wait(std::chrono::seconds(20));
    ASSERT_TRUE(host_status.has_value());
    // The host leaves with status 1 at an interrupt; a kill by signal 9 is reported as 128 + 9 =
    // 137.
    EXPECT_EQ(*host_status, sig == SIGINT ? 1 : 128 + SIGKILL);
    // The orphaned interpreter comes to us; it must have been killed, not left running.
    auto status = ReapWithin(interpreters[0], std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value()) << "the interpreter outlived the program (signal " << sig << ")";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    // So did the process the script started, and the run's folder went.
    auto child_status = ReapWithin(started, std::chrono::seconds(20));
    ASSERT_TRUE(child_status.has_value()) << "the script's process outlived the program (signal " << sig << ")";
    EXPECT_TRUE(WIFSIGNALED(*child_status) && WTERMSIG(*child_status) == SIGKILL);
    // The folder is removed by something that outlives the host, so it may go a little after the
    // processes do and is polled for.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!run_folders().empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(run_folders().empty()) << "the run folder outlived the program (signal " << sig << ")";
    // Clears what else was handed to this process, so the next signal's round does not begin with
    // leftovers.
    ReapOrphans();
  }
}

}  // namespace
}  // namespace velmora::plugin
