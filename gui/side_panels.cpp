#include "gui/app.h"

namespace varnel {

void branch_panel(GitApp&, RequestSlot&) {}
void commit_panel(GitApp&, bool&) {}
void detail_panel(GitApp&, const Details&) {}

}  // namespace varnel
