# The entry tests run the program itself.
if(TARGET test_app AND TARGET TrelkR)
  add_dependencies(test_app TrelkR)
endif()

# A program that holds a partial output file until a signal ends it.
if(TARGET test_app)
  add_executable(partial_file_holder ${CMAKE_CURRENT_SOURCE_DIR}/app/tools/PartialFileHolder.cpp)
  target_link_libraries(partial_file_holder PRIVATE trelk_core)
  target_include_directories(partial_file_holder PRIVATE ${PROJECT_SOURCE_DIR})
  add_dependencies(test_app partial_file_holder)
  target_compile_definitions(test_app PRIVATE TRELK_PARTIAL_FILE_HOLDER="$<TARGET_FILE:partial_file_holder>")
endif()
