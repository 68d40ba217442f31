#pragma once

// Entry points of the two shell modules. The program loads a module only when it is asked to
// open the window or to serve the page, so scripting calls never load the window libraries.
// The modules use the core's symbols from the program itself.

extern "C" {

// Opens the window and runs until it is closed. With `smoke` set, exits 0 as soon as the page
// has made one command round trip ("smoke ok" on stdout), or 1 after 20 seconds.
int pennowl_window_main(int smoke);

// Serves the page and the command table on 127.0.0.1:`port` (0 picks a free port), printing
// the address with its token on stdout, until the process is stopped.
int pennowl_serve_main(int port);
}
