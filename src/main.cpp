#include "lib/app.hpp"

int main(int argc, char** argv) { return pimu::app::main(argc, argv); }
