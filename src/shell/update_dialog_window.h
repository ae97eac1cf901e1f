#pragma once
// The update prompt's window: opened hidden by show_update_dialog through
// the opener installed here; its close key hides it.

namespace shell {

class GtkShell;

void install_update_dialog_window(GtkShell& shell);

}  // namespace shell
