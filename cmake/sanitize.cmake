# PIMU_SANITIZE=ON builds everything with AddressSanitizer and UndefinedBehaviorSanitizer; any undefined
# behaviour ends the program. `make sanitize` configures build-sanitize this way and runs the headless tests.
option(PIMU_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(PIMU_SANITIZE)
  set(PIMU_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_options(${PIMU_SANITIZE_FLAGS})
  add_link_options(${PIMU_SANITIZE_FLAGS})
endif()
