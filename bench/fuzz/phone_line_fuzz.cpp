// libFuzzer target over the phone line reader and the hello (tests/phone_link/line_fuzz.hpp).
// Like the hook-line target it needs a clang whose standard library has std::expected (clang 16
// with libc++, see run.sh); the same body runs for a bounded number of inputs in the unit tests,
// and so under AddressSanitizer and UndefinedBehaviorSanitizer in `make sanitize`.
#include "../../tests/phone_link/line_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    pimu::phone_link::fuzz::one_input(data, size);
    return 0;
}
