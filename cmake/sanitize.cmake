# PIMU_SANITIZE=ON builds everything with AddressSanitizer and UndefinedBehaviorSanitizer; any undefined
# behaviour ends the program. `make sanitize` configures build-sanitize this way and runs the headless tests.
option(PIMU_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(PIMU_SANITIZE)
  set(PIMU_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_options(${PIMU_SANITIZE_FLAGS})
  # Each instrumented test program carries ~100 MB of debug information; compressed, the tree of
  # test programs fits in a few GB instead of filling the disk.
  add_link_options(${PIMU_SANITIZE_FLAGS} -Wl,--compress-debug-sections=zlib)
endif()
