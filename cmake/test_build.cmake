# How the tests build, included at the top of tests/CMakeLists.txt so it applies to every target there
# (the support library, its precompiled header and each test program alike, which the header needs).
#
# Test code is most of the build: about half its compile time, and each of the ~60 test programs links
# the whole core. Measured on one large test file: -O1 -g1 takes 45% less compiler time than -O2 -g and
# its object is a quarter of the size; lld links a test program in 40% of the time of the default
# linker. Tests still run optimised and still show file and line in a backtrace. The shipped
# program and the core keep the build type's own flags.
if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  add_compile_options(-O1 -g1)
endif()

include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld PIMU_HAVE_LLD)
if(PIMU_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
  # With split debug information GCC also writes name tables for a debugger's index; lld folds
  # them into one .gdb_index, which keeps each test program at a third of its size.
  if(PIMU_SPLIT_DWARF)
    add_link_options(-Wl,--gdb-index)
  endif()
endif()

# Under the sanitizers GCC's flow analysis sees the instrumentation and reports fields of <regex>'s
# own automaton states as maybe used uninitialized (false warnings inside the standard library, which
# -Werror would turn into a failed build); the normal build keeps the warning.
if(PIMU_SANITIZE)
  add_compile_options(-Wno-maybe-uninitialized)
endif()
