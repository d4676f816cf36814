// Editing figures of the main window; printed after the others.

void print_main_window_editing_figures() {}
