// The patch route's run of the setup program already installed: it builds the
// new setup program from the patch that the payload unpacked.
#pragma once

#include "options/launch_options.h"
#include "text/bounded_string.h"

// Runs the installed setup program's command (FindPreviousSetupCommand) with
// " --update-setup-exe=\"<patch_path>\"", " --new-setup-exe=\"<new_setup_path>\""
// and the bootstrapper's own arguments, and waits for its end. True when it
// was started and ended with 0. Nothing is started when no installed setup
// program is recorded or the command line does not fit; arguments_left_out
// then tells whether it was the bootstrapper's own arguments that did not
// all fit behind the installed setup program's command.
bool RunPatchCommand(const LaunchOptions& options, const WideChar* patch_path, const WideChar* new_setup_path,
                     bool& arguments_left_out);
