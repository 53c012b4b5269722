#pragma once
// Hosting a panel as the whole content of the display: one undecorated root window that covers
// io.DisplaySize, in which the panel draws into the full area.

#include "panel_kit/panel.h"

namespace varnel {

// Runs one frame's drawing of `panel` over the whole display. Call between NewFrame and Render.
void host_whole_display(Panel& panel);

}  // namespace varnel
