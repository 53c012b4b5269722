#pragma once
// A scratch objects directory for fuzz targets that read files: made once per run under /tmp with
// the given subdirectory, removed when the run ends.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace varnel::fuzz {

class Scratch {
 public:
  Scratch(const char* name, const char* subdir) {
    std::string tmpl = std::string("/tmp/varnel-") + name + "-fuzz-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ / subdir);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace varnel::fuzz
