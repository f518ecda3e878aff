// The C math functions the embedded SQL engine calls (its SQL math functions and full-text
// ranking), loaded from the math library on their first call. Linked into a program in place of
// the library itself, they spare every start the loading and relocating of a library that
// almost no command uses.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {

// The functions cannot report a failure to the C code that calls them; without the system's
// own math library nothing sensible can go on.
void* math_function(const char* name) {
  static void* const library = dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
  void* found = library ? dlsym(library, name) : nullptr;
  if (!found) {
    std::fprintf(stderr, "tamrel: could not load %s from libm.so.6\n", name);
    std::abort();
  }
  return found;
}

}  // namespace

#define TAMREL_MATH_1(name)                                                              \
  extern "C" double name(double x) {                                                     \
    static const auto call = reinterpret_cast<double (*)(double)>(math_function(#name)); \
    return call(x);                                                                      \
  }
#define TAMREL_MATH_2(name)                                                                      \
  extern "C" double name(double x, double y) {                                                   \
    static const auto call = reinterpret_cast<double (*)(double, double)>(math_function(#name)); \
    return call(x, y);                                                                           \
  }

TAMREL_MATH_1(acos)
TAMREL_MATH_1(acosh)
TAMREL_MATH_1(asin)
TAMREL_MATH_1(asinh)
TAMREL_MATH_1(atan)
TAMREL_MATH_1(atanh)
TAMREL_MATH_1(cos)
TAMREL_MATH_1(cosh)
TAMREL_MATH_1(exp)
TAMREL_MATH_1(log)
TAMREL_MATH_1(sin)
TAMREL_MATH_1(sinh)
TAMREL_MATH_1(sqrt)
TAMREL_MATH_1(tan)
TAMREL_MATH_1(tanh)
TAMREL_MATH_1(trunc)
TAMREL_MATH_2(atan2)
TAMREL_MATH_2(fmod)
TAMREL_MATH_2(pow)
