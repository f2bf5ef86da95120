# One portable kernel source compiled once per x86 instruction-set level.
#
# src/simd/simd_<isa>.cpp are thin translation units that set the build's
# suffix and include the portable source. Each is compiled KAVRO_SIMD_PARTS
# times, once per part of the kernel families (src/simd/simd_kernels.inc), as
# object libraries with the build's flags. The kernel source gives every symbol it defines that
# suffix (or internal linkage), so no inline function or template instance of
# one build can be merged into another by the linker;
# tests/check_isa_symbols.sh holds every build to that.
set(KAVRO_SIMD_PARTS 4)
set(KAVRO_ISA_LIST no_simd sse2 sse42 avx avx2 avx2_vnni avx512 avx512_vnni)
set(KAVRO_ISA_FLAGS_no_simd     "")
set(KAVRO_ISA_FLAGS_sse2        "-msse2")
set(KAVRO_ISA_FLAGS_sse42       "-msse4.2;-mpopcnt")
set(KAVRO_ISA_FLAGS_avx         "-mavx")
set(KAVRO_ISA_FLAGS_avx2        "-mavx2;-mfma;-mf16c")
# The VNNI builds differ from their base by the integer GEMM route they take;
# the AVX2 one emits no VEX-VNNI instruction, so a CPU with AVX-512 VNNI but
# without AVX-VNNI runs it safely when a host narrows the features.
set(KAVRO_ISA_FLAGS_avx2_vnni   "-mavx2;-mfma;-mf16c")
set(KAVRO_ISA_FLAGS_avx512      "-mavx512f;-mavx512dq;-mavx512bw;-mavx512vl;-mfma;-mf16c")
set(KAVRO_ISA_FLAGS_avx512_vnni "-mavx512f;-mavx512dq;-mavx512bw;-mavx512vl;-mfma;-mf16c;-mavx512vnni")

# On Linux the AVX-512 VNNI build also carries the int8 convolution's tile
# route (AMX); it runs only when the process obtained the tile state from the
# kernel and the CPU reports the instructions, so the flags add no requirement.
include(CheckCXXCompilerFlag)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  check_cxx_compiler_flag("-mamx-tile -mamx-int8" KAVRO_HAVE_AMX_FLAGS)
  if(KAVRO_HAVE_AMX_FLAGS)
    list(APPEND KAVRO_ISA_FLAGS_avx512_vnni "-mamx-tile" "-mamx-int8")
  endif()
endif()

# GCC 12's AVX-512 headers leave a register undefined on purpose, which its
# own -Wuninitialized then reports at every inlined conversion.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  set(KAVRO_ISA_QUIRKS_avx512 "-Wno-uninitialized")
  set(KAVRO_ISA_QUIRKS_avx512_vnni "-Wno-uninitialized")
endif()

# Flags added after all others to every kernel unit (e.g. -O0 where a
# sanitizer makes the optimizer take minutes over each).
set(KAVRO_ISA_EXTRA_FLAGS "" CACHE STRING "Extra compiler flags for the instruction-set kernel units")

function(kavro_add_isa_builds prefix)
  set(objects "")
  math(EXPR last_part "${KAVRO_SIMD_PARTS} - 1")
  foreach(isa IN LISTS KAVRO_ISA_LIST)
    foreach(part RANGE ${last_part})
      set(lib ${prefix}_${isa}_part${part})
      add_library(${lib} OBJECT ${CMAKE_SOURCE_DIR}/src/simd/simd_${isa}.cpp)
      target_compile_definitions(${lib} PRIVATE KAVRO_SIMD_PART=${part})
      target_include_directories(${lib} PRIVATE
        ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/src ${KAVRO_SCHEMA_INCLUDE_DIR} ${KAVRO_FLATBUFFERS_INCLUDE})
      add_dependencies(${lib} kavro_schema_gen)
      # Contraction would make float results depend on the compiler; the builds
      # that fuse do it with explicit fmaf or FMA intrinsics.
      target_compile_options(${lib} PRIVATE
        ${KAVRO_ISA_FLAGS_${isa}} ${KAVRO_ISA_QUIRKS_${isa}} -ffp-contract=off -fno-exceptions -fno-rtti
        ${KAVRO_ISA_EXTRA_FLAGS})
      list(APPEND objects $<TARGET_OBJECTS:${lib}>)
    endforeach()
  endforeach()
  set(KAVRO_SIMD_OBJECTS ${objects} PARENT_SCOPE)
endfunction()
