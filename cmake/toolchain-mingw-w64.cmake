# Cross-compiles the Windows x64 deliverable with Debian's mingw-w64 (posix
# threads), linking the UCRT instead of msvcrt: oneMKL's static libraries are
# built by MSVC against the UCRT, and mixing the two C runtimes in one DLL
# gives two heaps and two sets of stdio state.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64.cmake ...
#
# Test programs run under Wine (CMAKE_CROSSCOMPILING_EMULATOR), so ctest and
# GoogleTest's discovery work as on Linux.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KAVRO_MINGW_TRIPLE x86_64-w64-mingw32)

find_program(CMAKE_C_COMPILER ${KAVRO_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER ${KAVRO_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER ${KAVRO_MINGW_TRIPLE}-windres)
set(CMAKE_ASM_COMPILER ${CMAKE_C_COMPILER})

set(CMAKE_FIND_ROOT_PATH /usr/${KAVRO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A specs file that names the UCRT where the compiler's own names msvcrt.
set(KAVRO_UCRT_SPECS ${CMAKE_BINARY_DIR}/ucrt.specs)
if(NOT EXISTS ${KAVRO_UCRT_SPECS})
  execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpspecs OUTPUT_VARIABLE specs RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${CMAKE_C_COMPILER} -dumpspecs failed")
  endif()
  string(REPLACE "-lmsvcrt" "-lucrt" specs "${specs}")
  file(WRITE ${KAVRO_UCRT_SPECS} "${specs}")
endif()
set(CMAKE_C_FLAGS_INIT "-specs=${KAVRO_UCRT_SPECS} -D_UCRT -D__USE_MINGW_ANSI_STDIO=1")
set(CMAKE_CXX_FLAGS_INIT "-specs=${KAVRO_UCRT_SPECS} -D_UCRT -D__USE_MINGW_ANSI_STDIO=1")
set(CMAKE_ASM_FLAGS_INIT "-specs=${KAVRO_UCRT_SPECS}")
# The compiler's own runtimes go into each binary, so the DLL needs nothing
# beside it but the Intel OpenMP runtime.
# (-static links the mingw archives; import libraries still name their DLLs.)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-specs=${KAVRO_UCRT_SPECS} -static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-specs=${KAVRO_UCRT_SPECS} -static")

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine_run.sh)
