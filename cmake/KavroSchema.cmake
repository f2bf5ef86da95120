# Generates the C++ model readers from src/schema/tflite.fbs with flatc.
find_program(KAVRO_FLATC flatc REQUIRED)
find_package(Flatbuffers QUIET CONFIG)
find_path(KAVRO_FLATBUFFERS_INCLUDE flatbuffers/flatbuffers.h REQUIRED)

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
