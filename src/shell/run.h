#pragma once
namespace brisko {
// Starts the desktop application; returns only with the process's exit status.
int run(int argc, char** argv);
}  // namespace brisko
