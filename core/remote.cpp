// Fetch, pull and push: one git command each, run without a terminal, with progress on standard
// error and credentials asked through the environment the caller passes.

#include "core/remote.h"

#include <cstdlib>

#include "core/git.h"
#include "core/text.h"

namespace varnel::remote {

namespace {

// Reads a run of decimal digits at the front of `s`, removing it.
std::optional<unsigned long long> take_number(std::string_view& s) {
  std::size_t n = 0;
  unsigned long long value = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9' && n < 19) value = value * 10 + static_cast<unsigned>(s[n++] - '0');
  if (n == 0) return std::nullopt;
  s.remove_prefix(n);
  return value;
}

std::string_view skip_spaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

// Statistics git prints between its progress lines; they say nothing the message line needs.
bool is_statistics(std::string_view line) {
  if (line.starts_with("remote: ")) line.remove_prefix(8);
  return line.starts_with("Total ") || line.starts_with("Delta compression using ");
}

// The variables of every remote command. No terminal prompt may wait for an answer nobody sees;
// ssh must ask through SSH_ASKPASS even when it finds a display or a terminal; a merge that pull
// makes takes git's message instead of opening an editor.
std::vector<std::pair<std::string, std::string>> environment(const Run& run) {
  std::vector<std::pair<std::string, std::string>> env{
      {"GIT_TERMINAL_PROMPT", "0"}, {"SSH_ASKPASS_REQUIRE", "force"}, {"GIT_MERGE_AUTOEDIT", "no"}};
  env.insert(env.end(), run.prompt_env.begin(), run.prompt_env.end());
  return env;
}

// Limits that end a transfer that has stalled, where the user has set none. For http, git's own
// low-speed limit: under 1 KiB/s for a minute. For ssh, keep-alives ending a connection whose far
// side has not answered for a minute, and a connect timeout; only when the user has no ssh command
// of their own, which these options must not replace.
struct Limits {
  std::vector<std::string> args;  // before the subcommand
  std::vector<std::pair<std::string, std::string>> env;
};

Limits stall_limits(const std::filesystem::path& workdir) {
  Limits limits;
  auto set = git::execute(workdir, {"config", "--get-regexp", R"(^core\.sshcommand$|^http\..*lowspeed(limit|time)$)"});
  const std::string keys = set && set->exit_code == 0 ? set->out : std::string();
  const bool http_set = keys.find("lowspeed") != std::string::npos || std::getenv("GIT_HTTP_LOW_SPEED_LIMIT") ||
                        std::getenv("GIT_HTTP_LOW_SPEED_TIME");
  if (!http_set) limits.args = {"-c", "http.lowSpeedLimit=1024", "-c", "http.lowSpeedTime=60"};
  const bool ssh_set = keys.find("core.sshcommand") != std::string::npos || std::getenv("GIT_SSH_COMMAND") ||
                       std::getenv("GIT_SSH");
  if (!ssh_set) {
    limits.env.emplace_back("GIT_SSH_COMMAND",
                            "ssh -o ConnectTimeout=30 -o ServerAliveInterval=15 -o ServerAliveCountMax=4");
  }
  return limits;
}

// git's refusal with its hints after it: the message line shows its start, and git puts the
// hints first ("hint: You have divergent branches ..." before "fatal: Need to specify ...").
std::string hints_last(std::string_view text) {
  std::string said, hints;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    (line.starts_with("hint:") ? hints : said).append(line).push_back('\n');
  }
  return said + hints;
}

// Runs one remote command: `what` names it in a cancel message ("fetch").
Result<git::Output> remote_command(const std::filesystem::path& workdir, const Run& run, const char* what,
                               const std::vector<std::string>& args) {
  Limits limits = stall_limits(workdir);
  std::vector<std::string> argv = std::move(limits.args);
  argv.insert(argv.end(), args.begin(), args.end());
  git::Options options;
  options.env = environment(run);
  options.env.insert(options.env.end(), limits.env.begin(), limits.env.end());
  options.own_session = true;
  options.watch.cancel = run.cancel;
  if (run.started) options.watch.on_start = [&](int pid) { run.started(pid, "git " + std::string(what)); };
  std::optional<ProgressReader> reader;
  if (run.progress) {
    reader.emplace(run.progress);
    options.watch.on_error = [&](std::string_view chunk) { reader->feed(chunk); };
  }
  auto out = git::execute(workdir, argv, options);
  if (!out) return out.error();
  // A git that finished before the interrupt reached it did all its work: that is what it says.
  if (out->cancelled && out->exit_code != 0) return Error(std::string(what) + " cancelled");
  if (out->exit_code != 0) {
    std::string text(trim(hints_last(shown(without_progress(decode_utf8(out->err))))));
    if (text.empty()) text = "git " + std::string(what) + " failed (exit status " + std::to_string(out->exit_code) + ")";
    return Error(std::move(text));
  }
  return out;
}

// What git said on success: standard output without a diffstat, then standard error without its
// progress.
std::string summary(const git::Output& out) {
  std::string text;
  const std::string o = shown(out.out);
  for (std::size_t pos = 0; pos < o.size();) {
    std::size_t end = o.find('\n', pos);
    if (end == std::string::npos) end = o.size();
    const std::string_view line = trim_end(std::string_view(o).substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() == ' ') continue;  // the diffstat's lines are indented
    text.append(line).push_back('\n');
  }
  text += shown(without_progress(decode_utf8(out.err)));
  return std::string(trim(text));
}

std::optional<std::string> git_line(const std::filesystem::path& workdir, const std::vector<std::string>& args) {
  auto out = git::execute(workdir, args);
  if (!out || out->exit_code != 0) return std::nullopt;
  std::string line(trim(decode_utf8(out->out)));
  if (line.empty()) return std::nullopt;
  return line;
}

}  // namespace

std::optional<Progress> parse_progress(std::string_view line) {
  const std::string_view whole = trim(line);
  // "Title: " then a number: "Title:  45% (1234/2742)[, throughput][, done.]" or "Title: 604[, done.]".
  // The title itself may hold ": " ("remote: Counting objects"), so the number decides.
  for (std::size_t colon = whole.find(": "); colon != std::string_view::npos; colon = whole.find(": ", colon + 1)) {
    std::string_view rest = skip_spaces(whole.substr(colon + 2));
    const auto number = take_number(rest);
    if (!number) continue;
    Progress p;
    p.phase = std::string(whole.substr(0, colon));
    p.line = std::string(whole);
    if (rest.starts_with("%")) {
      rest.remove_prefix(1);
      if (*number > 100) return std::nullopt;
      p.fraction = static_cast<double>(*number) / 100.0;
      rest = skip_spaces(rest);
      // The exact count, when given, is finer than the rounded percentage.
      if (rest.starts_with("(")) {
        rest.remove_prefix(1);
        const auto done = take_number(rest);
        if (done && rest.starts_with("/")) {
          rest.remove_prefix(1);
          const auto total = take_number(rest);
          if (total && *total > 0 && *done <= *total && rest.starts_with(")"))
            p.fraction = static_cast<double>(*done) / static_cast<double>(*total);
        }
      }
      return p;
    }
    if (rest.empty() || rest.starts_with(",")) return p;  // a count toward no known total
    return std::nullopt;  // "error: 403 Forbidden" and the like: a number, but not progress
  }
  return std::nullopt;
}

void ProgressReader::feed(std::string_view chunk) {
  for (const char c : chunk) {
    if (c != '\r' && c != '\n') {
      // A line this long is not progress; keep only its start so memory stays bounded.
      if (partial_.size() < 4096) partial_.push_back(c);
      continue;
    }
    // git's remote side may colour its lines or clear the rest of one ("\x1b[K").
    if (auto p = parse_progress(shown(partial_))) report_(*p);
    partial_.clear();
  }
}

std::string without_progress(std::string_view err) {
  std::string out;
  for (std::size_t pos = 0; pos < err.size();) {
    std::size_t end = err.find('\n', pos);
    if (end == std::string_view::npos) end = err.size();
    std::string_view line = err.substr(pos, end - pos);
    pos = end + 1;
    // A terminal shows what was drawn after the last carriage return; a redraw that ends with one
    // leaves the drawing before it.
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (const auto cr = line.rfind('\r'); cr != std::string_view::npos) line.remove_prefix(cr + 1);
    line = trim_end(line);
    if (line.empty() || parse_progress(line) || is_statistics(line)) continue;
    out.append(line).push_back('\n');
  }
  return out;
}

Status check_name(std::string_view what, std::string_view name) {
  if (name.empty()) return Error(std::string(what) + " has no name");
  if (name.front() == '-') return Error("refusing the " + std::string(what) + " \"" + std::string(name) + "\": it starts with '-'");
  return {};
}

Result<std::string> prompting(const askpass::Answerer& answer, Run run,
                              const std::function<Result<std::string>(const Run&)>& op) {
  const auto helper = askpass::helper_executable();
  if (!helper) return op(run);
  auto channel = askpass::Channel::open(*helper, answer);
  if (!channel) return channel.error();
  const auto& env = (*channel)->environment();
  run.prompt_env.insert(run.prompt_env.end(), env.begin(), env.end());
  run.started = [c = channel->get()](int pid, std::string command) { c->serve_process(pid, std::move(command)); };
  auto result = op(run);
  // The token in this copy of the variables dies with the channel.
  for (auto& [name, value] : run.prompt_env) askpass::wipe(value.data(), value.size());
  return result;
}

Run Activity::start() {
  {
    std::lock_guard lock(mutex_);
    latest_.reset();
  }
  cancel_ = false;
  running_ = true;
  Run run;
  run.cancel = &cancel_;
  run.progress = [this](const Progress& p) {
    std::lock_guard lock(mutex_);
    latest_ = p;
  };
  return run;
}

void Activity::finish() { running_ = false; }

std::optional<Progress> Activity::latest() const {
  std::lock_guard lock(mutex_);
  return latest_;
}

Result<std::string> fetch(const std::filesystem::path& workdir, const Run& run) {
  auto out = remote_command(workdir, run, "fetch", {"fetch", "--all", "--prune", "--progress"});
  if (!out) return out.error();
  std::string text = summary(*out);
  return text.empty() ? std::string("fetched: nothing new") : text;
}

Result<std::string> pull(const std::filesystem::path& workdir, const Run& run) {
  auto out = remote_command(workdir, run, "pull", {"pull", "--progress"});
  if (!out) return out.error();
  return summary(*out);
}

Result<std::string> push(const std::filesystem::path& workdir, const Run& run, bool force) {
  std::vector<std::string> args{"push", "--progress"};
  if (force) args.push_back("--force-with-lease");
  const auto branch = git_line(workdir, {"symbolic-ref", "--quiet", "--short", "HEAD"});
  const bool tracked = git_line(workdir, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"}).has_value();
  // On a branch without an upstream, the branch goes to the same name on its remote, which then
  // becomes its upstream. Detached, or with an upstream, git decides what to push from its
  // configuration and says why when it will not.
  if (!branch || tracked) {
    auto out = remote_command(workdir, run, "push", args);
    if (!out) return out.error();
    return summary(*out);
  }
  const std::string remote = git_line(workdir, {"config", "--get", "branch." + *branch + ".remote"}).value_or("origin");
  if (auto ok = check_name("remote", remote); !ok) return ok.error();
  if (auto ok = check_name("branch", *branch); !ok) return ok.error();
  const std::string ref = "refs/heads/" + *branch;
  args.insert(args.end(), {"--set-upstream", "--", remote, ref + ":" + ref});
  auto out = remote_command(workdir, run, "push", args);
  if (!out) return out.error();
  return "pushed " + *branch + " to " + remote + "/" + *branch + ", which is now its upstream";
}

}  // namespace varnel::remote
