/*
 * Passes the process arguments to spawn_main_thread and exits with its result.
 */
#include "entry.h"

int main(int argc, char** argv) { return quorl::cli::spawn_main_thread(argc, argv); }
