// Start-up, the setup step and the shutdown.
#pragma once

namespace pimu::app {

// The program's entry: builds and runs the application; returns the process exit code.
int main(int argc, char** argv);

}  // namespace pimu::app
