#pragma once
// Opening a session on a test repository.

#include <filesystem>
#include <stdexcept>
#include <utility>

#include "core/session.h"

namespace varnel::testing {

// The session of the repository at `dir`; throws (failing the test) when it cannot be opened.
inline Session must_open(const std::filesystem::path& dir, Session::Mode mode = Session::Mode::Waiting) {
  auto s = Session::create(dir, mode);
  if (!s.ok()) throw std::runtime_error("cannot open session: " + s.error().text());
  return std::move(s).value();
}

}  // namespace varnel::testing
