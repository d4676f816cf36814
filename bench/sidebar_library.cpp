// The Library tab's figures for bench/sidebar.

void print_sidebar_library_figures() {}
