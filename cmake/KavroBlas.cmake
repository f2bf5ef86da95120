# The BLAS provider, chosen at configure time (KAVRO_BLAS).
#
# mkl:      oneMKL linked into the shared library statically (LP64, Intel
#           threading), with the Intel OpenMP runtime as its one shared
#           dependency. Float and integer GEMMs come from oneMKL.
# openblas: the portable configuration. Float products through OpenBLAS's
#           CBLAS, integer products through the library's own int8 GEMM.
find_package(Threads REQUIRED)
add_library(kavro_blas_provider INTERFACE)

if(KAVRO_BLAS STREQUAL "mkl" AND WIN32)
  # The Windows deliverable: oneMKL's MSVC-built static libraries (the
  # win_amd64 wheels, unpacked by scripts/setup_windows.sh) linked into the
  # DLL, with the Intel OpenMP runtime (libiomp5md.dll) beside it. The
  # libraries expect four symbols of the MSVC runtime that mingw-w64 does not
  # have; src/core/msvc_runtime_shims_win64.S gives them.
  if(NOT KAVRO_MKL_ROOT)
    message(FATAL_ERROR "KAVRO_MKL_ROOT must name the unpacked Windows oneMKL (scripts/setup_windows.sh)")
  endif()
  find_path(KAVRO_MKL_INCLUDE mkl_cblas.h PATHS ${KAVRO_MKL_ROOT}/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  foreach(lib mkl_intel_lp64 mkl_intel_thread mkl_core libiomp5md)
    find_file(KAVRO_LIB_${lib} ${lib}.lib PATHS ${KAVRO_MKL_ROOT}/lib NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  endforeach()
  find_file(KAVRO_IOMP5_DLL libiomp5md.dll PATHS ${KAVRO_MKL_ROOT}/bin NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  enable_language(ASM)
  add_library(kavro_msvc_shims OBJECT ${CMAKE_SOURCE_DIR}/src/core/msvc_runtime_shims_win64.S)
  # Every binary gets them: the POSIX-threads archive wants one of them too.
  link_libraries($<TARGET_OBJECTS:kavro_msvc_shims>)
  target_include_directories(kavro_blas_provider INTERFACE ${KAVRO_MKL_INCLUDE})
  target_compile_definitions(kavro_blas_provider INTERFACE KAVRO_BLAS_MKL=1)
  target_link_libraries(kavro_blas_provider INTERFACE
    -Wl,--start-group ${KAVRO_LIB_mkl_intel_lp64} ${KAVRO_LIB_mkl_intel_thread} ${KAVRO_LIB_mkl_core} -Wl,--end-group
    ${KAVRO_LIB_libiomp5md} Threads::Threads)
  # Every program of the build finds the OpenMP runtime next to itself.
  function(kavro_copy_runtime_dlls target)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${KAVRO_IOMP5_DLL} $<TARGET_FILE_DIR:${target}>)
  endfunction()
elseif(KAVRO_BLAS STREQUAL "mkl")
  if(NOT KAVRO_MKL_ROOT)
    set(KAVRO_MKL_ROOT ${CMAKE_SOURCE_DIR}/.venv)
  endif()
  find_path(KAVRO_MKL_INCLUDE mkl_cblas.h PATHS ${KAVRO_MKL_ROOT}/include NO_DEFAULT_PATH REQUIRED)
  foreach(lib mkl_intel_lp64 mkl_intel_thread mkl_core)
    find_library(KAVRO_LIB_${lib} NAMES lib${lib}.a PATHS ${KAVRO_MKL_ROOT}/lib NO_DEFAULT_PATH REQUIRED)
  endforeach()
  find_library(KAVRO_LIB_iomp5 NAMES iomp5 PATHS ${KAVRO_MKL_ROOT}/lib NO_DEFAULT_PATH REQUIRED)
  get_filename_component(KAVRO_MKL_LIBDIR ${KAVRO_LIB_iomp5} DIRECTORY)
  target_include_directories(kavro_blas_provider INTERFACE ${KAVRO_MKL_INCLUDE})
  target_compile_definitions(kavro_blas_provider INTERFACE KAVRO_BLAS_MKL=1)
  target_link_libraries(kavro_blas_provider INTERFACE
    -Wl,--start-group ${KAVRO_LIB_mkl_intel_lp64} ${KAVRO_LIB_mkl_intel_thread} ${KAVRO_LIB_mkl_core} -Wl,--end-group
    ${KAVRO_LIB_iomp5} Threads::Threads ${CMAKE_DL_LIBS} m)
  # The OpenMP runtime is found next to oneMKL at run time.
  set(CMAKE_BUILD_RPATH ${CMAKE_BUILD_RPATH} ${KAVRO_MKL_LIBDIR})
  set(CMAKE_INSTALL_RPATH ${CMAKE_INSTALL_RPATH} ${KAVRO_MKL_LIBDIR})
elseif(KAVRO_BLAS STREQUAL "openblas")
  find_path(KAVRO_CBLAS_INCLUDE cblas.h PATH_SUFFIXES openblas REQUIRED)
  find_library(KAVRO_LIB_openblas NAMES openblas REQUIRED)
  target_include_directories(kavro_blas_provider INTERFACE ${KAVRO_CBLAS_INCLUDE})
  target_compile_definitions(kavro_blas_provider INTERFACE KAVRO_BLAS_OPENBLAS=1)
  target_link_libraries(kavro_blas_provider INTERFACE ${KAVRO_LIB_openblas} m)
else()
  message(FATAL_ERROR "KAVRO_BLAS must be mkl or openblas, not '${KAVRO_BLAS}'")
endif()

if(NOT COMMAND kavro_copy_runtime_dlls)
  function(kavro_copy_runtime_dlls target)
  endfunction()
endif()
