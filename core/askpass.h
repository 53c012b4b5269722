#pragma once
// Credentials asked for in the window. git (and ssh under it) asks by running the program named in
// GIT_ASKPASS / SSH_ASKPASS with the prompt as its argument and reading the answer from its
// standard output. That program is Varnel's own executable in its helper mode: it passes the
// prompt over a private channel to the running window and prints what the user typed.
//
// The channel is made for one command: a Unix socket in a fresh directory only this user can open,
// and a random token that the helper must present, compared in constant time. It serves one prompt
// per connection, only to a peer running as this user that descends from the git process started
// for that command (the token alone is not enough: any process of the user can read it from git's
// environment), and ends with the command: its socket and token are gone once the Channel is. The answer is never written to disk or a log; every buffer
// that held it is wiped (explicit_bzero) once it has been passed on.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/fd.h"
#include "core/result.h"

namespace varnel::askpass {

// The variables that put the executable into helper mode (set for the one command only) and give
// it the channel: the socket's path and the token.
inline constexpr const char* kSocketVariable = "VARNEL_ASKPASS_SOCKET";
inline constexpr const char* kTokenVariable = "VARNEL_ASKPASS_TOKEN";

// Bytes that must not outlive their use: held in one heap block that never moves and is wiped
// when the Secret goes away. Move-only.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view text);
  Secret(Secret&& other) noexcept : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { wipe(); }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  void wipe();
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

// Wipes a buffer that held a secret, in a way the compiler may not leave out.
void wipe(void* data, std::size_t size);

struct Prompt {
  std::string text;     // git's or ssh's prompt, as it asked (with the remote's URL as git says it)
  bool masked = true;   // shown as dots; only a user name or a yes/no question is shown as typed
  std::string command;  // the command that asks, "git fetch" say; empty when not known
};
Prompt make_prompt(std::string_view text);

// Answers one prompt, on the channel's thread: the secret, or nothing when the user declined.
// `closing` turns true when the channel is being closed: an answerer that waits must give up.
using Answerer = std::function<std::optional<Secret>(const Prompt&, const std::atomic<bool>& closing)>;

class Channel {
 public:
  // Makes the directory and the socket and starts serving on a thread of its own. `helper` is the
  // executable that git should run (this program's own, see helper_executable).
  static Result<std::unique_ptr<Channel>> open(const std::filesystem::path& helper, Answerer answer);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // The variables to set for the one command: GIT_ASKPASS and SSH_ASKPASS naming the helper,
  // and the channel's socket and token.
  const std::vector<std::pair<std::string, std::string>>& environment() const { return env_; }
  // The git process the channel serves, once it is started, and the command it runs ("git fetch"),
  // which the prompt names: only processes git starts may ask. Until then a connection waits for
  // it (a little), then is refused.
  void serve_process(int pid, std::string command);
  // How many prompts were answered and how many connections refused (wrong token, bad request,
  // a peer that git did not start).
  std::size_t answered() const { return answered_.load(); }
  std::size_t refused() const { return refused_.load(); }

 private:
  Channel() = default;
  void serve();
  void handle(int connection);
  bool started_by_git(int peer);

  std::filesystem::path dir_;
  Fd listener_;
  Fd wake_;  // an eventfd that ends the serving thread
  std::string token_;
  Answerer answer_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::atomic<bool> closing_{false};
  std::atomic<std::size_t> answered_{0}, refused_{0};
  std::string command_;
  std::mutex owner_mutex_;
  std::condition_variable owner_set_;
  int owner_ = 0;  // the git process's id, 0 until it is started
  std::thread thread_;
};

// Where the window's prompts wait for the user: the channel's thread asks and waits, the window's
// thread shows the prompt and answers. One prompt at a time; thread-safe.
class Prompts {
 public:
  // The answerer to give a Channel: waits for `answer` or `decline`, or until the channel closes.
  std::optional<Secret> ask(const Prompt& prompt, const std::atomic<bool>& closing);
  // For the window: the prompt waiting for an answer, if any, and a number that changes with
  // every new prompt (so that a new prompt starts with an empty field).
  std::optional<Prompt> pending() const;
  std::size_t serial() const;
  void answer(Secret secret);
  void decline();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Prompt> prompt_;
  std::optional<Secret> answer_;
  bool answered_ = false;
  bool busy_ = false;  // a prompt is out, shown or answered but not yet taken
  std::size_t serial_ = 0;
};

// The executable git should run for prompts: set once at start by the program (its own path);
// unset in tests and tools, where prompts then fail at once.
void set_helper_executable(std::optional<std::filesystem::path> path);
std::optional<std::filesystem::path> helper_executable();

// Removes what a killed Varnel left behind of this user's: credential channel folders whose socket
// nobody listens on any more (under the runtime directory and the temporary one), and private
// index folders of discards (varnel-index-*) not touched for `index_age`. Folders of a Varnel that
// still runs are left alone. Returns how many were removed.
std::size_t remove_stale_folders(std::chrono::seconds index_age = std::chrono::seconds(3600));

// The parent of process `pid` as /proc tells it, or nothing when it is gone or unreadable.
std::optional<int> parent_of(int pid);

// The helper mode: whether this process was started as the helper (its socket variable is set),
// and its whole work: sends argv[1], the prompt, over the channel and prints the answer followed by
// a newline. Exit status 0 when answered, 1 when declined or refused.
bool helper_requested();
int helper_main(int argc, char** argv);

}  // namespace varnel::askpass
