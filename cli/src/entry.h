#pragma once

namespace quorl::cli {

// Process entry: runs the command on the "quorl-main" worker thread and
// returns the exit status.
int spawn_main_thread(int argc, char** argv);

}  // namespace quorl::cli
