// The helper-process side of run_isolated() on Windows, where there is no fork: run_isolated()
// starts this program again as
//   <program> --isolated-work <name> <module> <offset>
// with the request as its standard input, and the helper answers on its standard output. The
// work is found as the parent found it: `module` is "-" for the program itself or the path of
// the loaded module that holds the work's function, `offset` (hexadecimal) the function's place
// in that module, which is the same in every process of the same files.
//
// The program's main() calls run_isolated_worker() (isolated_call.h) before anything else.
#pragma once

#include "core/platform/isolated_call.h"
