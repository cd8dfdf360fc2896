#pragma once

namespace wyrl {
// Runs the program with the process arguments and returns the exit status.
int Execute(int argc, char** argv);
}  // namespace wyrl
