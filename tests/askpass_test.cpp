// Credentials asked through the window's channel, end to end with real git and Varnel's own
// executable in its helper mode: git credential fill asks, the test answers as the window does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/askpass.h"
#include "core/fd.h"
#include "core/git.h"
#include "core/process.h"
#include "core/remote.h"
#include "tests/support/repo.h"
#include "tests/support/servers.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using testing::HttpServer;
using testing::TestRepo;

const fs::path kHelper = fs::path(VARNEL_BINARY_DIR) / "varnel";

// Plays the window: answers each prompt from `answers` by its first word, or declines.
class Window {
 public:
  explicit Window(std::initializer_list<std::pair<std::string, std::string>> answers = {}) : answers_(answers) {
    thread_ = std::thread([this] {
      std::size_t seen = 0;
      while (!done_) {
        if (prompts.serial() != seen) {
          if (auto p = prompts.pending()) {
            seen = prompts.serial();
            asked.push_back(*p);
            bool answered = false;
            for (const auto& [start, answer] : answers_) {
              if (p->text.starts_with(start)) {
                prompts.answer(askpass::Secret(answer));
                answered = true;
                break;
              }
            }
            if (!answered) prompts.decline();
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~Window() {
    done_ = true;
    thread_.join();
  }
  askpass::Answerer answerer() {
    return [this](const askpass::Prompt& p, const std::atomic<bool>& closing) { return prompts.ask(p, closing); };
  }
  askpass::Prompts prompts;
  std::vector<askpass::Prompt> asked;  // read after the command has ended

 private:
  std::vector<std::pair<std::string, std::string>> answers_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// git credential fill for an https URL, with the channel's variables and no terminal; `started`
// is told git's process id, as a remote command tells its channel.
git::Output credential_fill(const TestRepo& repo, const std::vector<std::pair<std::string, std::string>>& channel,
                            const std::function<void(int, std::string)>& started,
                            const std::vector<std::string>& config = {}) {
  std::vector<std::string> args = config;
  args.insert(args.end(), {"credential", "fill"});
  git::Options options;
  options.input = "protocol=https\nhost=example.com\n\n";
  options.env = channel;
  options.env.emplace_back("GIT_TERMINAL_PROMPT", "0");
  options.own_session = true;
  options.watch.on_start = [&](int pid) { started(pid, "git credential fill"); };
  auto out = git::execute(repo.dir(), args, options);
  EXPECT_TRUE(out) << out.error().text();
  return out ? *out : git::Output{};
}

std::function<void(int, std::string)> serving(askpass::Channel& channel) {
  return [&channel](int pid, std::string command) { channel.serve_process(pid, std::move(command)); };
}

TEST(Askpass, GitAsksThroughTheChannelAndGetsTheAnswers) {
  ASSERT_TRUE(fs::exists(kHelper)) << kHelper;
  TestRepo repo;
  const std::string password = "s3cret pass\xC3\xA9";
  Window window({{"Username", "alice"}, {"Password", password}});
  std::size_t answered = 0;
  git::Output out;
  fs::path dir;
  {
    auto channel = askpass::Channel::open(kHelper, window.answerer());
    ASSERT_TRUE(channel) << channel.error().text();
    const auto& env = (*channel)->environment();
    for (const auto& [name, value] : env) {
      if (name == askpass::kSocketVariable) dir = fs::path(value).parent_path();
    }
    struct stat info {};
    ASSERT_EQ(::stat(dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << "only this user can reach the socket";
    out = credential_fill(repo, env, serving(**channel));
    answered = (*channel)->answered();
  }
  EXPECT_FALSE(fs::exists(dir)) << "the channel leaves nothing behind";
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, "protocol=https\nhost=example.com\nusername=alice\npassword=" + password + "\n");
  EXPECT_EQ(out.err.find(password), std::string::npos);
  EXPECT_EQ(answered, 2u);
  ASSERT_EQ(window.asked.size(), 2u);
  EXPECT_EQ(window.asked[0].text, "Username for 'https://example.com': ");
  EXPECT_EQ(window.asked[0].command, "git credential fill");
  EXPECT_FALSE(window.asked[0].masked);
  EXPECT_EQ(window.asked[1].text, "Password for 'https://alice@example.com': ");
  EXPECT_TRUE(window.asked[1].masked);
}

TEST(Askpass, ConfiguredHelpersAnswerFirstAndADeclineFailsAtOnce) {
  TestRepo repo;
  Window window;  // declines everything
  auto channel = askpass::Channel::open(kHelper, window.answerer());
  ASSERT_TRUE(channel) << channel.error().text();
  // The user's credential helper answers; the window is never asked.
  const auto stored = credential_fill(
      repo, (*channel)->environment(), serving(**channel),
      {"-c", "credential.helper=!f() { echo username=bob; echo password=kept; }; f"});
  EXPECT_EQ(stored.exit_code, 0) << stored.err;
  EXPECT_EQ(stored.out, "protocol=https\nhost=example.com\nusername=bob\npassword=kept\n");
  EXPECT_EQ((*channel)->answered() + (*channel)->refused(), 0u);
  // Declined: git fails with its own words instead of waiting on a terminal.
  const auto started = std::chrono::steady_clock::now();
  const auto declined = credential_fill(repo, (*channel)->environment(), serving(**channel));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_NE(declined.exit_code, 0);
  EXPECT_NE(declined.err.find("could not read Username for 'https://example.com'"), std::string::npos)
      << declined.err;
  EXPECT_EQ(window.asked.size(), 1u);
}

// Runs the helper the way git does, with the given variables: as the child of a shell that stands
// for git, which `channel` (when given) is told serves the command.
process::Exit run_helper(const std::vector<std::pair<std::string, std::string>>& env,
                         askpass::Channel* channel = nullptr) {
  process::Command command;
  command.argv = {"sh", "-c", "\"$0\" \"$1\"; exit $?", kHelper.string(), "Password for 'https://example.com': "};
  command.env = env;
  auto child = process::spawn(command);
  EXPECT_TRUE(child) << child.error().text();
  if (!child) return {};
  if (channel) channel->serve_process(child->pid(), "git fetch");
  auto exit = process::pump(*child);
  EXPECT_TRUE(exit) << exit.error().text();
  return exit ? *exit : process::Exit{};
}

TEST(Askpass, WrongOrStaleTokensAreRefused) {
  Window window({{"Password", "hunter2"}});
  std::vector<std::pair<std::string, std::string>> env;
  {
    auto channel = askpass::Channel::open(kHelper, window.answerer());
    ASSERT_TRUE(channel) << channel.error().text();
    env = (*channel)->environment();
    auto with_token = [&](const std::string& token) {
      auto e = env;
      for (auto& [name, value] : e) {
        if (name == askpass::kTokenVariable) value = token;
      }
      return e;
    };
    std::string token;
    for (const auto& [name, value] : env) {
      if (name == askpass::kTokenVariable) token = value;
    }
    ASSERT_EQ(token.size(), 64u);
    std::string flipped = token;
    flipped[10] = flipped[10] == 'a' ? 'b' : 'a';
    struct Case {
      std::string name;
      std::string token;
      bool answered;
    };
    const Case cases[] = {
        {"right token", token, true},
        {"one character off", flipped, false},
        {"a prefix", token.substr(0, 32), false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const auto exit = run_helper(with_token(c.token), channel->get());
      EXPECT_EQ(exit.code, c.answered ? 0 : 1);
      EXPECT_EQ(exit.out, c.answered ? "hunter2\n" : "");
    }
    EXPECT_EQ((*channel)->answered(), 1u);
    EXPECT_EQ((*channel)->refused(), 3u);
    EXPECT_EQ(window.asked.size(), 1u) << "a refused request never reaches the window";
  }
  // The command has ended and its channel with it: the same token is worth nothing.
  const auto stale = run_helper(env);
  EXPECT_EQ(stale.code, 1);
  EXPECT_EQ(stale.out, "");
  EXPECT_EQ(window.asked.size(), 1u);
}

// The token is in the environment of git and everything it starts, where any process of this
// user can read it: a process that knows it but that git did not start is refused, and the window
// never hears of it; git's own helper is still answered.
TEST(Askpass, APeerThatGitDidNotStartIsRefusedEvenWithTheToken) {
  Window window({{"Password", "hunter2"}});
  auto channel = askpass::Channel::open(kHelper, window.answerer());
  ASSERT_TRUE(channel) << channel.error().text();
  const auto env = (*channel)->environment();
  // The command's git, here a process that only waits; the intruder runs beside it, not under it.
  process::Command waiting;
  waiting.argv = {"sleep", "60"};
  auto git = process::spawn(waiting);
  ASSERT_TRUE(git) << git.error().text();
  (*channel)->serve_process(git->pid(), "git fetch");
  const auto intruder = run_helper(env);
  EXPECT_EQ(intruder.code, 1);
  EXPECT_EQ(intruder.out, "");
  EXPECT_EQ((*channel)->refused(), 1u);
  EXPECT_EQ((*channel)->answered(), 0u);
  EXPECT_TRUE(window.asked.empty()) << "the window showed the intruder's prompt";
  ::kill(git->pid(), SIGTERM);
  EXPECT_TRUE(process::pump(*git));

  // Its parent chain is read from /proc as the kernel tells it.
  EXPECT_EQ(askpass::parent_of(::getpid()), std::optional<int>(::getppid()));
  EXPECT_EQ(askpass::parent_of(-5), std::nullopt);

  // The helper that git starts is answered, and the prompt names the command.
  const auto real = run_helper(env, channel->get());
  EXPECT_EQ(real.code, 0);
  EXPECT_EQ(real.out, "hunter2\n");
  ASSERT_EQ(window.asked.size(), 1u);
  EXPECT_EQ(window.asked[0].command, "git fetch");
  EXPECT_EQ(window.asked[0].text, "Password for 'https://example.com': ");
}

// A killed Varnel leaves its channel and index folders behind; the next start removes those that
// nothing uses any more, and only those.
TEST(Askpass, StaleFoldersOfAKilledRunAreRemovedAtStart) {
  testing::TempDir base;
  const char* old_runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved_runtime = old_runtime ? old_runtime : "";
  const char* old_tmp = std::getenv("TMPDIR");
  const std::string saved_tmp = old_tmp ? old_tmp : "";
  // Both places the folders are made in point into the test's own directory.
  ::setenv("XDG_RUNTIME_DIR", base.path().c_str(), 1);
  ::setenv("TMPDIR", base.path().c_str(), 1);
  {
    // A channel whose program was killed: its socket is still there, but nobody listens.
    const fs::path dead = base.path() / "varnel-askpass-dead01";
    fs::create_directory(dead);
    {
      Fd s(::socket(AF_UNIX, SOCK_STREAM, 0));
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const std::string path = (dead / "socket").string();
      std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
      ASSERT_EQ(::bind(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    Window window;
    auto live = askpass::Channel::open(kHelper, window.answerer());  // a Varnel that runs
    ASSERT_TRUE(live);
    const fs::path old_index = base.path() / "varnel-index-old001";
    const fs::path new_index = base.path() / "varnel-index-new001";
    fs::create_directories(old_index);
    std::ofstream(old_index / "index") << "x";
    fs::last_write_time(old_index, fs::file_time_type::clock::now() - std::chrono::hours(2));
    fs::create_directories(new_index);
    const fs::path elsewhere = base.path() / "elsewhere";
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "keep") << "keep";
    fs::create_directory_symlink(elsewhere, base.path() / "varnel-index-link01");
    fs::create_directories(base.path() / "other-folder");

    EXPECT_EQ(askpass::remove_stale_folders(std::chrono::seconds(3600)), 2u);
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_FALSE(fs::exists(old_index));
    EXPECT_TRUE(fs::exists(new_index));
    EXPECT_TRUE(fs::exists(elsewhere / "keep"));
    EXPECT_TRUE(fs::is_symlink(base.path() / "varnel-index-link01"));
    EXPECT_TRUE(fs::exists(base.path() / "other-folder"));
    std::size_t channels = 0;
    for (const auto& e : fs::directory_iterator(base.path()))
      if (e.path().filename().string().starts_with("varnel-askpass-")) ++channels;
    EXPECT_EQ(channels, 1u) << "the running channel stays";
  }
  if (old_runtime) ::setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
  if (old_tmp) ::setenv("TMPDIR", saved_tmp.c_str(), 1);
  else ::unsetenv("TMPDIR");
}

TEST(Askpass, ClosingTheChannelEndsAPromptNobodyAnswers) {
  askpass::Prompts prompts;  // a window that never answers
  std::optional<process::Exit> exit;
  {
    auto channel = askpass::Channel::open(
        kHelper, [&](const askpass::Prompt& p, const std::atomic<bool>& closing) { return prompts.ask(p, closing); });
    ASSERT_TRUE(channel);
    const auto env = (*channel)->environment();
    askpass::Channel* served = channel->get();
    std::thread helper([&] { exit = run_helper(env, served); });
    while (!prompts.pending()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(prompts.pending()->masked);
    channel->reset();  // the command ends (cancelled) while the prompt is on screen
    helper.join();
  }
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 1);
  EXPECT_FALSE(prompts.pending()) << "the prompt is withdrawn";
}

TEST(Askpass, RemoteCommandsGetAChannelOnlyWithAHelper) {
  TestRepo repo;
  Window window({{"Username", "carol"}, {"Password", "pw"}});
  auto fill = [&](const remote::Run& run) -> Result<std::string> {
    auto out = credential_fill(repo, run.prompt_env, run.started ? run.started : [](int, std::string) {});
    if (out.exit_code != 0) return Error(out.err);
    return out.out;
  };
  // Without a helper executable (tests and tools), prompts fail at once.
  auto without = remote::prompting(window.answerer(), {}, fill);
  EXPECT_FALSE(without);
  askpass::set_helper_executable(kHelper);
  auto with = remote::prompting(window.answerer(), {}, fill);
  askpass::set_helper_executable(std::nullopt);
  ASSERT_TRUE(with) << with.error().text();
  EXPECT_NE(with->find("username=carol\npassword=pw\n"), std::string::npos);
}

TEST(Askpass, HttpRemoteAsksForThePasswordInTheWindow) {
  testing::TempDir served;
  TestRepo seed;
  seed.commit_files("base", {{"a.txt", "a\n"}});
  seed.git({"clone", "--quiet", "--bare", seed.dir().string(), (served.path() / "origin.git").string()});
  seed.commit_files("more", {{"b.txt", "b\n"}});
  seed.git({"push", "--quiet", (served.path() / "origin.git").string(), "main"});
  const std::string password = "c0rrect horse";
  HttpServer server(served.path(), "alice", password);
  ASSERT_GT(server.port(), 0);
  TestRepo work;
  work.git({"remote", "add", "origin", server.url("origin.git")});
  askpass::set_helper_executable(kHelper);
  struct Case {
    std::string name;
    std::string typed;
    bool succeeds;
  };
  const Case cases[] = {{"wrong password", "hunter2", false}, {"right password", password, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Window window({{"Username", "alice"}, {"Password", c.typed}});
    auto fetched = remote::prompting(window.answerer(), {},
                                     [&](const remote::Run& run) { return remote::fetch(work.dir(), run); });
    const std::string text = fetched ? *fetched : fetched.error().text();
    EXPECT_EQ(fetched.ok(), c.succeeds) << text;
    EXPECT_EQ(text.find(c.typed), std::string::npos) << "the secret never reaches the message";
    ASSERT_GE(window.asked.size(), 2u);
    EXPECT_EQ(window.asked[0].text, "Username for '" + server.url("").substr(0, server.url("").size() - 1) + "': ");
    EXPECT_TRUE(window.asked[1].masked);
    EXPECT_EQ(window.asked[0].command, "git fetch");
    if (c.succeeds) {
      EXPECT_EQ(work.git({"rev-parse", "origin/main"}), seed.git({"rev-parse", "main"}));
    } else {
      EXPECT_NE(text.find("Authentication failed"), std::string::npos) << text;
      EXPECT_NE(work.try_git({"rev-parse", "-q", "--verify", "origin/main"}).exit_code, 0);
    }
    // Nothing of it stays in the repository's files.
    for (const auto& e : fs::recursive_directory_iterator(work.dir() / ".git")) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(bytes.find(c.typed), std::string::npos) << e.path();
    }
  }
  askpass::set_helper_executable(std::nullopt);
}

}  // namespace
}  // namespace varnel
