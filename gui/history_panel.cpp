#include "gui/app.h"

namespace varnel {

std::optional<Selection> history_panel(GitApp&) { return std::nullopt; }
bool commit_row(GitApp&, std::size_t) { return false; }

}  // namespace varnel
