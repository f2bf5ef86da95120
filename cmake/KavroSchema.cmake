# Generates the C++ model readers from src/schema/tflite.fbs with flatc.
find_program(KAVRO_FLATC flatc REQUIRED)
find_package(Flatbuffers QUIET CONFIG)
if(CMAKE_CROSSCOMPILING)
  # The FlatBuffers readers are header-only and target-independent; the host's
  # headers are used through a directory of their own, so the cross build
  # never sees the host's other system headers.
  find_path(KAVRO_HOST_FLATBUFFERS flatbuffers/flatbuffers.h PATHS /usr/include /usr/local/include
            NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  set(KAVRO_FLATBUFFERS_INCLUDE ${CMAKE_BINARY_DIR}/flatbuffers-include)
  file(MAKE_DIRECTORY ${KAVRO_FLATBUFFERS_INCLUDE})
  file(CREATE_LINK ${KAVRO_HOST_FLATBUFFERS}/flatbuffers ${KAVRO_FLATBUFFERS_INCLUDE}/flatbuffers SYMBOLIC)
else()
  find_path(KAVRO_FLATBUFFERS_INCLUDE flatbuffers/flatbuffers.h REQUIRED)
endif()

set(KAVRO_SCHEMA_FBS ${CMAKE_CURRENT_SOURCE_DIR}/src/schema/tflite.fbs)
set(KAVRO_SCHEMA_INCLUDE_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated)
set(KAVRO_SCHEMA_HEADER ${KAVRO_SCHEMA_INCLUDE_DIR}/tflite_generated.h)
add_custom_command(
  OUTPUT ${KAVRO_SCHEMA_HEADER}
  COMMAND ${KAVRO_FLATC} --cpp --scoped-enums --no-prefix -o ${KAVRO_SCHEMA_INCLUDE_DIR} ${KAVRO_SCHEMA_FBS}
  DEPENDS ${KAVRO_SCHEMA_FBS}
  COMMENT "Generating model readers from tflite.fbs"
  VERBATIM)
add_custom_target(kavro_schema_gen DEPENDS ${KAVRO_SCHEMA_HEADER})
