// A child process whose standard error comes back through a pipe; its standard input and output
// are the null device, and it inherits no other handle of ours, except, with ChildOptions::channel,
// one end of a private channel as its descriptors 3 and 4 (a browser's DevTools pipe: it reads 3,
// writes 4). POSIX: the child leads its own
// process group, so Kill also ends the helper processes it started.
// Started with ChildOptions::end_with_parent, the child is also killed when we end without
// unwinding (an exit that skips destructors, a crash, SIGKILL). POSIX: a parent-death signal, tied
// to the thread that started the child, so that thread must outlive it (it usually waits for it).
// What the child started and left in its group when it ended is killed before it is reaped.
//
// Thread-safe, with two single-thread roles: ReadStderr is called by one thread at a time until
// DiscardStderr, and Wait by one thread at a time. Kill and Pid may be called from any thread,
// also while another thread waits.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace velmora::platform {

struct ChildOptions {
  std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing in) our environment
  std::string cwd;                                       // empty: ours
  bool end_with_parent = false;
  // With end_with_parent: the whole process group ends with us, whatever the child started
  // included, and then `remove_at_parent_end` (a folder, if given) is removed with everything in
  // it. POSIX: a watcher process of ours, which outlives us just long enough, does both.
  bool group_ends_with_parent = false;
  std::string remove_at_parent_end = {};
  // Give the child one end of a connected stream socket as descriptors 3 and 4; the other end is
  // ours (TakeChannel). No other process can reach it, unlike a listening port.
  bool channel = false;
};

class ChildProcess {
 public:
  // Starts `path` with `args` (without the program name). A path without a separator is looked up
  // in PATH. The error names the program and the system's reason.
  static std::expected<std::unique_ptr<ChildProcess>, std::string> Start(const std::string& path,
                                                                         const std::vector<std::string>& args);
  // The same with an environment, a working folder and the tie to our own end.
  static std::expected<std::unique_ptr<ChildProcess>, std::string> Start(const std::string& path,
                                                                         const std::vector<std::string>& args,
                                                                         const ChildOptions& options);
  // A process still running is killed and reaped; the discarding thread is joined.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int Pid() const;

  // Our end of the channel (close-on-exec), once; -1 when none was asked for or it was taken.
  // The caller owns it from then on.
  int TakeChannel();

  // Reads what the child wrote to standard error: the number of bytes, 0 at the end of the stream.
  // The stream ends when the child has ended and what it wrote is read, even if a process it
  // started still holds standard error open.
  std::expected<size_t, std::string> ReadStderr(char* buf, size_t size);
  // From now on everything the child writes to standard error is read and dropped on a background
  // thread, so the child never blocks on a full pipe.
  void DiscardStderr();

  // Ends the process forcibly. Does nothing once the process has been waited for.
  std::expected<void, std::string> Kill();

  // Blocks until the process has ended and returns its exit status (128 + signal number when a
  // signal ended it); nothing when `stop` was requested first.
  std::optional<int> Wait(std::stop_token stop = {});

 private:
  struct Impl;
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  // Starts the watcher of group_ends_with_parent.
  std::expected<void, std::string> Watch(const std::string& remove);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::platform
