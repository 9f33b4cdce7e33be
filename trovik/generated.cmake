# The interception library's wrappers, generated from calls.table by generate_wrappers.py
# into TROVIK_GENERATED_DIR (the build tree) by the target trovik_generated. Included by
# trovik/CMakeLists.txt, and by the fuzz build, which formats the library's records
# without building the library.
set(TROVIK_SOURCE_DIR ${CMAKE_SOURCE_DIR}/trovik)
set(TROVIK_GENERATED_DIR ${CMAKE_BINARY_DIR}/trovik/generated)
set(TROVIK_GENERATED ${TROVIK_GENERATED_DIR}/calls.gen.h ${TROVIK_GENERATED_DIR}/wrappers.gen.cc
                     ${TROVIK_GENERATED_DIR}/prototypes_check.gen.cc)
add_custom_command(OUTPUT ${TROVIK_GENERATED}
                   COMMAND ${Python3_EXECUTABLE} ${TROVIK_SOURCE_DIR}/generate_wrappers.py
                           ${TROVIK_SOURCE_DIR}/calls.table ${TROVIK_GENERATED_DIR}
                   DEPENDS ${TROVIK_SOURCE_DIR}/generate_wrappers.py ${TROVIK_SOURCE_DIR}/calls.table
                   COMMENT "Generating the interception library's wrappers from calls.table")
add_custom_target(trovik_generated DEPENDS ${TROVIK_GENERATED})
