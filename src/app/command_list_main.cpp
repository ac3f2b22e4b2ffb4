// pimu_command_list FILE: writes the pages' bridge list (see command_list.hpp) to FILE, leaving the
// file untouched when it already holds the same list, so nothing built from it is made again.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "app/command_list.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: pimu_command_list FILE\n");
        return 2;
    }
    const std::string list = pimu::commands::bridge_list_json();
    {
        std::ifstream old(argv[1], std::ios::binary);
        std::string was((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
        if (old.is_open() && was == list)
            return 0;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << list;
    out.close();
    if (!out) {
        std::fprintf(stderr, "pimu_command_list: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
