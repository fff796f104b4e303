#pragma once
// A property a fuzz input broke: says which and stops the run, so that
// libFuzzer keeps the input as a crash.

#include <cstdio>
#include <cstdlib>

#define QN_FUZZ_CHECK(cond)                                                          \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                  \
    }                                                                                \
  } while (false)
