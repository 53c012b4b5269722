#include "gui/app.h"

namespace varnel {

void file_panel(GitApp&, RequestSlot&) {}
void working_files(GitApp&, Side, const std::vector<Entry>&, RequestSlot&) {}
void diff_view(GitApp&, RequestSlot&) {}
std::optional<Action> file_view(GitApp&, const FileDiff&, bool) { return std::nullopt; }
void hunk_view(GitApp&, const Hunk&, std::optional<Side>, std::size_t, std::size_t, RequestSlot&) {}

}  // namespace varnel
