/* Build options of the stack. One options header per configuration; the
 * build selects the self-check one by defining ORYN_SELFCHECK_CONFIG. */
#ifndef ORYN_OPTS_H
#define ORYN_OPTS_H

#if defined(ORYN_SELFCHECK_CONFIG)
#include "oryn/config/selfcheck.h"
#else
#include "oryn/config/library.h"
#endif

#endif
