# The entry tests run the program itself.
if(TARGET test_app AND TARGET TrelkR)
  add_dependencies(test_app TrelkR)
endif()
