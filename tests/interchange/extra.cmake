# Command-line front end of the synthetic raw-file writer (tests/reference).
add_executable(trelk_write_raw ${CMAKE_CURRENT_SOURCE_DIR}/interchange/tools/write_raw_file.cpp)
target_link_libraries(trelk_write_raw PRIVATE trelk_testref)
target_include_directories(trelk_write_raw PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
