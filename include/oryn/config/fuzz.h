/* Options of the fuzzing build: the self-check configuration, except that
 * received checksums are not verified, so that generated input reaches the
 * protocol code behind the checksum. */
#ifndef ORYN_CONFIG_FUZZ_H
#define ORYN_CONFIG_FUZZ_H

#include "oryn/config/selfcheck.h"

#undef ORYN_CHECKSUM_CHECK_INPUT
#define ORYN_CHECKSUM_CHECK_INPUT 0

#endif
