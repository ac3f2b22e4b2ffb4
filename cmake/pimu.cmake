# Optional system libraries that some core modules use. A module that needs one adds its
# pkg-config name here, so the core links it once.
set(PIMU_CORE_EXTRA_LIBS "")

# The asset table's Brotli streams are decoded on request.
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
list(APPEND PIMU_CORE_EXTRA_LIBS PkgConfig::BROTLIDEC)

# ICU: Unicode properties and case mapping (chat titles, the user's display name, the agent's text rules).
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
list(APPEND PIMU_CORE_EXTRA_LIBS PkgConfig::ICU)

# libjpeg (libjpeg-turbo): the screen image the agent sends the model.
pkg_check_modules(LIBJPEG REQUIRED IMPORTED_TARGET libjpeg)
list(APPEND PIMU_CORE_EXTRA_LIBS PkgConfig::LIBJPEG)
