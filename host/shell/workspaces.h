// Showing a window on every virtual desktop (workspace) or only on the current one.
#pragma once

class QWidget;

namespace kelvra {

// Best effort: a window manager without workspaces, or a failed request, leaves the window as it is.
void setVisibleOnAllWorkspaces(QWidget& window, bool all);

} // namespace kelvra
