/** @file
 * Build options of the stack. One options header per configuration; the
 * build selects the self-check one by defining ORYN_SELFCHECK_CONFIG, and the
 * fuzzing variant of it by defining ORYN_FUZZ_CONFIG as well. */
#ifndef ORYN_OPTS_H
#define ORYN_OPTS_H

#if defined(ORYN_FUZZ_CONFIG)
#include "oryn/config/fuzz.h"
#elif defined(ORYN_SELFCHECK_CONFIG)
#include "oryn/config/selfcheck.h"
#else
#include "oryn/config/library.h"
#endif

#endif
