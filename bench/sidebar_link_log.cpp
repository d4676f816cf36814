// The link data log's figures for bench/sidebar.

void print_sidebar_link_log_figures() {}
