#pragma once
// Git servers on 127.0.0.1 for the remote tests, each a child process started for one test and
// interrupted at its end through the process layer's own cancel: git's smart HTTP behind basic
// authentication (tests/support/http_git_server.py) and `git daemon` for the git:// transport.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/process.h"

namespace varnel::testing {

// A child process pumped on a thread of its own until the owner goes: then SIGINT (and SIGTERM
// after the grace period), and it is waited for.
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> argv) {
    command_.argv = std::move(argv);
    auto child = process::spawn(command_);
    if (!child) throw std::runtime_error(child.error().text());
    pump_ = std::thread([this, c = std::make_shared<process::Child>(std::move(*child))] {
      process::Watch watch;
      watch.cancel = &stop_;
      (void)process::pump(*c, watch);
    });
  }
  ~ServerProcess() {
    stop_ = true;
    pump_.join();
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

 private:
  process::Command command_;
  std::atomic<bool> stop_{false};
  std::thread pump_;
};

// Serves the repositories under `root`, asking for `user` and `password`.
class HttpServer {
 public:
  HttpServer(const std::filesystem::path& root, const std::string& user, const std::string& password)
      : server_({"python3", (std::filesystem::path(VARNEL_SOURCE_DIR) / "tests/support/http_git_server.py").string(),
                 root.string(), user, password, (root / "port").string()}) {
    const std::filesystem::path port_file = root / "port";
    for (int i = 0; i < 1000 && !std::filesystem::exists(port_file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream(port_file) >> port_;
  }
  std::string url(const std::string& repo) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + repo; }
  int port() const { return port_; }

 private:
  ServerProcess server_;
  int port_ = 0;
};

// A port on 127.0.0.1 that nothing listens on right now.
inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

inline bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// git daemon exporting every repository under `base` (git://127.0.0.1:PORT/NAME), pushes included.
class GitDaemon {
 public:
  explicit GitDaemon(const std::filesystem::path& base) : port_(free_port()), server_(command(base, port_)) {
    // Up in well under a second; ten at most.
    for (int i = 0; i < 200 && !accepts(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!accepts(port_)) throw std::runtime_error("git daemon did not start on port " + std::to_string(port_));
  }
  std::string url(const std::string& repo) const { return "git://127.0.0.1:" + std::to_string(port_) + "/" + repo; }

 private:
  static std::vector<std::string> command(const std::filesystem::path& base, int port) {
    return {"git", "daemon", "--export-all", "--enable=receive-pack", "--reuseaddr", "--listen=127.0.0.1",
            "--port=" + std::to_string(port), "--base-path=" + base.string()};
  }
  int port_;
  ServerProcess server_;
};

}  // namespace varnel::testing
