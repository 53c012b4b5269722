// The credential channel between git's askpass helper and the window: a Unix socket in a private
// directory, a one-command token, one prompt per connection.
//
// Request (helper to window): the token, a newline, the prompt; then the helper shuts its sending
// side. Reply: "y" and the answer, or "n" when declined or refused; then the window closes.

#include "core/askpass.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace varnel::askpass {

namespace {

// A request is a token and one prompt line; anything longer is not from the helper.
constexpr std::size_t kMaxRequest = 8192;
// The most an answer may hold (a password or passphrase, with room to spare).
constexpr std::size_t kMaxAnswer = 4096;
// How long a peer may take to send its request: the helper sends it at once.
constexpr int kRequestTimeoutMs = 5000;
constexpr std::size_t kTokenBytes = 32;

Error os_error(const char* what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

// A token from the kernel's random source; nothing when it cannot give one (no safe channel then).
std::optional<std::string> random_token() {
  unsigned char raw[kTokenBytes];
  std::size_t got = 0;
  while (got < sizeof raw) {
    const ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char b : raw) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  wipe(raw, sizeof raw);
  return token;
}

bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Hands over all of `data` through `put` (send or write), again after an interruption.
template <class Put>
bool put_all(Put put, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = put(data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// MSG_NOSIGNAL: a peer that went away is an error here, not a SIGPIPE that ends the process.
bool send_all(int fd, const char* data, std::size_t size) {
  return put_all([fd](const char* d, std::size_t n) { return ::send(fd, d, n, MSG_NOSIGNAL); }, data, size);
}

bool write_all(int fd, const char* data, std::size_t size) {
  return put_all([fd](const char* d, std::size_t n) { return ::write(fd, d, n); }, data, size);
}

// Reads until the peer's end-of-file, at most `cap` bytes, within `timeout_ms` (or without limit
// when negative). The bytes read, or nothing when the peer sent too much or too late.
std::optional<std::size_t> read_all(int fd, char* buffer, std::size_t cap, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::size_t size = 0;
  for (;;) {
    int wait = -1;
    if (timeout_ms >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      wait = static_cast<int>(left.count());
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    if (size == cap) {
      char probe;
      return ::recv(fd, &probe, 1, 0) == 0 ? std::optional<std::size_t>(size) : std::nullopt;
    }
    const ssize_t n = ::recv(fd, buffer + size, cap - size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return size;
    size += static_cast<std::size_t>(n);
  }
}

std::filesystem::path private_base() {
  // The user's runtime directory is private and in memory; /tmp is the fallback.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    std::error_code ec;
    if (std::filesystem::is_directory(runtime, ec)) return runtime;
  }
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : tmp;
}

std::optional<std::filesystem::path>& helper_path() {
  static std::optional<std::filesystem::path> path;
  return path;
}

}  // namespace

void wipe(void* data, std::size_t size) {
  if (data && size) explicit_bzero(data, size);
}

Secret::Secret(std::string_view text) : data_(new char[text.size() + 1]), size_(text.size()) {
  std::memcpy(data_.get(), text.data(), text.size());
  data_[size_] = '\0';
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    wipe();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void Secret::wipe() {
  if (data_) askpass::wipe(data_.get(), size_ + 1);
  data_.reset();
  size_ = 0;
}

Prompt make_prompt(std::string_view text) {
  Prompt p{std::string(text), true};
  // git asks for a user name, ssh for a yes or no about a host key: both are shown as typed.
  p.masked = !(text.starts_with("Username") || text.find("(yes/no") != std::string_view::npos);
  return p;
}

namespace {

// Whether something still listens on the socket at `path`.
bool listened_on(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return true;  // cannot tell: keep it
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe.open()) return true;
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  return errno != ECONNREFUSED && errno != ENOENT;
}

}  // namespace

std::size_t remove_stale_folders(std::chrono::seconds index_age) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> bases{private_base()};
  const fs::path tmp = fs::temp_directory_path(ec);
  if (!ec && tmp != bases.front()) bases.push_back(tmp);
  std::size_t removed = 0;
  const auto now = fs::file_time_type::clock::now();
  for (const fs::path& base : bases) {
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path dir = it->path();
      const std::string name = dir.filename().string();
      const bool channel = name.starts_with("varnel-askpass-");
      const bool index = name.starts_with("varnel-index-");
      if (!channel && !index) continue;
      struct stat st {};
      // This user's own folders only, never one reached through a link.
      if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) continue;
      std::error_code age_error;
      const auto changed = fs::last_write_time(dir, age_error);
      const bool stale = channel ? !listened_on(dir / "socket")
                                 : !age_error && now - changed > std::chrono::duration_cast<fs::file_time_type::duration>(index_age);
      if (!stale) continue;
      std::error_code gone;
      if (fs::remove_all(dir, gone) > 0 && !gone) ++removed;
    }
  }
  return removed;
}

std::optional<int> parent_of(int pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.open()) return std::nullopt;
  char buffer[1024];
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
  if (n <= 0) return std::nullopt;
  // "PID (NAME) STATE PPID ...": the name may hold spaces and parentheses, so read after the last ')'.
  const std::string_view text(buffer, static_cast<std::size_t>(n));
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos || close + 4 >= text.size()) return std::nullopt;
  const std::string rest(text.substr(close + 4));
  char* end = nullptr;
  const long parent = std::strtol(rest.c_str(), &end, 10);
  if (end == rest.c_str() || parent < 0) return std::nullopt;
  return static_cast<int>(parent);
}

Result<std::unique_ptr<Channel>> Channel::open(const std::filesystem::path& helper, Answerer answer) {
  std::unique_ptr<Channel> c(new Channel());
  c->answer_ = std::move(answer);
  std::string templ = (private_base() / "varnel-askpass-XXXXXX").string();
  if (!mkdtemp(templ.data())) return os_error("cannot make the credential channel's directory");
  c->dir_ = templ;  // mkdtemp made it 0700: only this user can reach the socket inside
  const std::string socket_path = (c->dir_ / "socket").string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return os_error("cannot make the credential channel");
  }
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  c->listener_ = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!c->listener_.open()) return os_error("cannot make the credential channel");
  if (::bind(c->listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(c->listener_.get(), 4) != 0)
    return os_error("cannot make the credential channel");
  c->wake_ = Fd(::eventfd(0, EFD_CLOEXEC));
  if (!c->wake_.open()) return os_error("cannot make the credential channel");
  auto token = random_token();
  if (!token) return os_error("cannot make the credential channel's token");
  c->token_ = std::move(*token);
  c->env_ = {{"GIT_ASKPASS", helper.string()},
             {"SSH_ASKPASS", helper.string()},
             {kSocketVariable, socket_path},
             {kTokenVariable, c->token_}};
  c->thread_ = std::thread([channel = c.get()] { channel->serve(); });
  return c;
}

Channel::~Channel() {
  {
    std::lock_guard lock(owner_mutex_);
    closing_ = true;
  }
  owner_set_.notify_all();
  if (wake_.open()) {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  listener_.close();
  wipe(token_.data(), token_.size());
  for (auto& [name, value] : env_) wipe(value.data(), value.size());
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove(dir_ / "socket", ec);
    std::filesystem::remove(dir_, ec);
  }
}

void Channel::serve() {
  while (!closing_) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents || closing_) return;
    if (!(fds[0].revents & POLLIN)) continue;
    Fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.open()) handle(connection.get());
  }
}

void Channel::serve_process(int pid, std::string command) {
  {
    std::lock_guard lock(owner_mutex_);
    owner_ = pid;
    command_ = std::move(command);
  }
  owner_set_.notify_all();
}

bool Channel::started_by_git(int peer) {
  int owner = 0;
  {
    // The helper can only run once git has started, but git may ask before the starting thread
    // has told the channel its id.
    std::unique_lock lock(owner_mutex_);
    owner_set_.wait_for(lock, std::chrono::milliseconds(kRequestTimeoutMs),
                        [&] { return owner_ != 0 || closing_.load(); });
    owner = owner_;
  }
  if (owner <= 0 || peer <= 0 || peer == owner) return false;  // git itself never asks: its helper does
  // Up the parent chain; a process whose parent ended hangs under init (or a subreaper) instead,
  // and is refused with the rest.
  int pid = peer;
  for (int depth = 0; depth < 64 && pid > 1; ++depth) {
    const auto parent = parent_of(pid);
    if (!parent) return false;
    if (*parent == owner) return true;
    pid = *parent;
  }
  return false;
}

void Channel::handle(int connection) {
  auto refuse = [&] {
    ++refused_;
    send_all(connection, "n", 1);
  };
  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != geteuid()) return refuse();
  if (!started_by_git(peer.pid)) return refuse();
  char request[kMaxRequest];
  const auto size = read_all(connection, request, sizeof request, kRequestTimeoutMs);
  if (!size) return refuse();
  const std::string_view text(request, *size);
  const auto newline = text.find('\n');
  if (newline == std::string_view::npos || !same_token(text.substr(0, newline), token_) || closing_) {
    wipe(request, *size);
    return refuse();
  }
  Prompt prompt = make_prompt(text.substr(newline + 1));
  {
    std::lock_guard lock(owner_mutex_);
    prompt.command = command_;
  }
  wipe(request, *size);
  std::optional<Secret> secret = answer_(prompt, closing_);
  if (!secret || secret->view().size() > kMaxAnswer) return refuse();
  ++answered_;
  if (send_all(connection, "y", 1)) send_all(connection, secret->view().data(), secret->view().size());
}

std::optional<Secret> Prompts::ask(const Prompt& prompt, const std::atomic<bool>& closing) {
  std::unique_lock lock(mutex_);
  // Another channel's prompt is being answered: this one waits its turn.
  while (busy_ && !closing) changed_.wait_for(lock, std::chrono::milliseconds(50));
  if (closing) return std::nullopt;
  busy_ = true;
  prompt_ = prompt;
  answer_.reset();
  answered_ = false;
  ++serial_;
  while (!answered_ && !closing) changed_.wait_for(lock, std::chrono::milliseconds(50));
  std::optional<Secret> result = std::move(answer_);
  answer_.reset();
  prompt_.reset();
  answered_ = false;
  busy_ = false;
  changed_.notify_all();
  return result;
}

std::optional<Prompt> Prompts::pending() const {
  std::lock_guard lock(mutex_);
  return prompt_;
}

std::size_t Prompts::serial() const {
  std::lock_guard lock(mutex_);
  return serial_;
}

void Prompts::answer(Secret secret) {
  std::lock_guard lock(mutex_);
  if (!prompt_ || answered_) return;
  answer_ = std::move(secret);
  answered_ = true;
  prompt_.reset();  // off the screen at once, before the asking thread has taken the answer
  changed_.notify_all();
}

void Prompts::decline() {
  std::lock_guard lock(mutex_);
  if (!prompt_ || answered_) return;
  answer_.reset();
  answered_ = true;
  prompt_.reset();
  changed_.notify_all();
}

void set_helper_executable(std::optional<std::filesystem::path> path) { helper_path() = std::move(path); }

std::optional<std::filesystem::path> helper_executable() { return helper_path(); }

bool helper_requested() { return std::getenv(kSocketVariable) != nullptr; }

int helper_main(int argc, char** argv) {
  const char* socket_path = std::getenv(kSocketVariable);
  const char* token = std::getenv(kTokenVariable);
  if (!socket_path || !token) return 1;
  const std::string_view prompt = argc > 1 ? std::string_view(argv[1]) : std::string_view();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(socket_path) >= sizeof address.sun_path) return 1;
  std::strcpy(address.sun_path, socket_path);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.open() || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 1;
  std::string request(token);
  request.push_back('\n');
  request.append(prompt);
  const bool sent = send_all(fd.get(), request.data(), request.size());
  wipe(request.data(), request.size());
  if (!sent) return 1;
  ::shutdown(fd.get(), SHUT_WR);
  // The window answers when the user does: no time limit here.
  char reply[2 + kMaxAnswer];  // the status byte, the answer and room for the newline
  const auto size = read_all(fd.get(), reply, sizeof reply, -1);
  int status = 1;
  if (size && *size > 0 && reply[0] == 'y' && *size < sizeof reply) {
    // Straight to the descriptor: a stdio buffer would keep a copy nobody wipes.
    reply[*size] = '\n';
    status = write_all(1, reply + 1, *size) ? 0 : 1;
  }
  wipe(reply, sizeof reply);
  return status;
}

}  // namespace varnel::askpass
