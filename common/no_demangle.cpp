// Linked into the static programs in place of the C++ runtime's demangler.
// Nothing here needs a C++ name spelled out, but the runtime's default
// terminate handler asks for one, and with it alone the demangler (about
// 80 kB of code and tables on AArch64) would ride along in every static
// binary. A statically linked definition is found before the runtime's; the
// handler then prints the name as it is stored, which is all that changes.
#include <cstddef>

// NOLINTNEXTLINE(bugprone-reserved-identifier): the runtime's own name, taken on purpose
extern "C" char* __cxa_demangle(const char* /*mangled*/, char* /*buffer*/, std::size_t* /*length*/,
                                int* status) {
    if (status != nullptr) *status = -2;  // "not a valid name": the caller keeps the mangled one
    return nullptr;
}
