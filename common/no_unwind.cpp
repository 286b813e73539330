// Linked into the static programs in place of the C++ runtime's exception
// machinery. The programs are built without exceptions: nothing of theirs
// throws or catches, and an error travels as a return value. The runtime's
// own library code is still built with them, so a link pulls in the throwing
// half of the runtime, the personality routine and the whole DWARF unwinder
// (about 30 kB of code and tables on AArch64) for throws that can only end
// the program. A statically linked definition is found before the runtime's;
// with every entry point of those objects defined here, they stay out.
//
// What changes: a throw inside the runtime (only an allocation that fails
// can reach one in these programs) aborts at once instead of unwinding to
// the terminate handler, which would abort as well, having printed the
// exception's type first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

// The names are the runtime's own: that is how these take their place.
// NOLINTBEGIN(bugprone-reserved-identifier)
struct _Unwind_Exception;

namespace {
[[noreturn]] void no_exceptions() {
    std::abort();
}
}  // namespace

extern "C" {

// Throwing, catching and the exception objects.
void* __cxa_allocate_exception(std::size_t /*size*/) noexcept {
    no_exceptions();
}
void __cxa_free_exception(void* /*object*/) noexcept {}
void* __cxa_allocate_dependent_exception() {
    no_exceptions();
}
void __cxa_free_dependent_exception(void* /*object*/) {}
void __cxa_throw(void* /*object*/, void* /*type*/, void (* /*destroy*/)(void*)) {
    no_exceptions();
}
void __cxa_rethrow() {
    no_exceptions();
}
void __cxa_rethrow_primary_exception(void* /*object*/) {
    no_exceptions();
}
void* __cxa_begin_catch(void* /*object*/) noexcept {
    no_exceptions();
}
void __cxa_end_catch() {}
void __clang_call_terminate(void* /*object*/) {
    no_exceptions();
}
void* __cxa_get_exception_ptr(void* /*object*/) noexcept {
    return nullptr;
}
void* __cxa_current_exception_type() {
    return nullptr;
}
void* __cxa_current_primary_exception() noexcept {
    return nullptr;
}
void __cxa_increment_exception_refcount(void* /*object*/) noexcept {}
void __cxa_decrement_exception_refcount(void* /*object*/) noexcept {}
bool __cxa_uncaught_exception() noexcept {
    return false;
}
int __cxa_uncaught_exceptions() noexcept {
    return 0;
}

// The personality routine that landing pads name: "fatal", there is nothing
// to unwind to.
int __gxx_personality_v0(int /*version*/, int /*actions*/, std::uint64_t /*exception_class*/,
                         _Unwind_Exception* /*exception*/, void* /*context*/) {
    return 3;  // _URC_FATAL_PHASE1_ERROR
}

// The unwinder's first level.
int _Unwind_RaiseException(_Unwind_Exception* /*exception*/) {
    no_exceptions();
}
void _Unwind_Resume(_Unwind_Exception* /*exception*/) {
    no_exceptions();
}
int _Unwind_ForcedUnwind(_Unwind_Exception* /*exception*/, void* /*stop*/, void* /*argument*/) {
    no_exceptions();
}
void _Unwind_DeleteException(_Unwind_Exception* /*exception*/) {}
std::uintptr_t _Unwind_GetGR(void* /*context*/, int /*index*/) {
    return 0;
}
void _Unwind_SetGR(void* /*context*/, int /*index*/, std::uintptr_t /*value*/) {}
std::uintptr_t _Unwind_GetIP(void* /*context*/) {
    return 0;
}
void _Unwind_SetIP(void* /*context*/, std::uintptr_t /*value*/) {}
std::uintptr_t _Unwind_GetLanguageSpecificData(void* /*context*/) {
    return 0;
}
std::uintptr_t _Unwind_GetRegionStart(void* /*context*/) {
    return 0;
}

}  // extern "C"

// The exception-class helpers that share an object with the functions above.
namespace __cxxabiv1 {
std::uint64_t __getExceptionClass(const _Unwind_Exception* /*exception*/) {
    return 0;
}
void __setExceptionClass(_Unwind_Exception* /*exception*/, std::uint64_t /*value*/) {}
bool __isOurExceptionClass(const _Unwind_Exception* /*exception*/) {
    return false;
}
}  // namespace __cxxabiv1
// NOLINTEND(bugprone-reserved-identifier)
