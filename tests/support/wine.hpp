// Whether the program under test is the Windows build, run under Wine. The
// build says so (EMP_UNDER_WINE=1) for the second run of the end-to-end
// tests; a case that cannot hold there says why when it skips.
#pragma once

#ifndef EMP_UNDER_WINE
#define EMP_UNDER_WINE 0
#endif

namespace testing_support {

inline constexpr bool underwine = EMP_UNDER_WINE != 0;

// Ctrl-C ends the Windows program with STATUS_CONTROL_C_EXIT (0xC000013A);
// Wine hands a POSIX parent only its low byte.
inline constexpr int winectrlc = 0xC000013A & 0xFF;

}  // namespace testing_support
