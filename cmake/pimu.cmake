# Optional system libraries that some core modules use. A module that needs one adds its
# pkg-config name here, so the core links it once.
set(PIMU_CORE_EXTRA_LIBS "")
