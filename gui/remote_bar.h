#pragma once
// The window's side of remote commands: what a command running elsewhere shows (its progress and
// Cancel) and the credential prompts it asks through the askpass channel.

#include <array>
#include <cstddef>
#include <memory>
#include <string>

#include "core/askpass.h"
#include "core/branches.h"
#include "core/remote.h"

namespace varnel {

struct RemoteState {
  // Shared with the thread that runs the command: it reports progress and asks for credentials
  // through these, the frame reads them.
  std::shared_ptr<remote::Activity> activity = std::make_shared<remote::Activity>();
  std::shared_ptr<askpass::Prompts> prompts = std::make_shared<askpass::Prompts>();
  // The prompt on screen (by the prompts' serial) and the field the user types into: a fixed
  // buffer that never reallocates, wiped as soon as the answer has been handed over.
  std::size_t prompt_serial = 0;
  std::array<char, 1024> field{};
  bool focus_field = false;
  bool confirm_force = false;  // the "Force push" question is open

  RemoteState() = default;
  RemoteState(RemoteState&&) = default;
  RemoteState& operator=(RemoteState&&) = default;
  ~RemoteState() { askpass::wipe(field.data(), field.size()); }
};

// "↑2 ↓5": how far a branch is ahead of its upstream and behind it; "↑0 ↓0" when level.
std::string divergence_label(const Branches::Divergence& d);

}  // namespace varnel
