# Adds every direct subfolder of the current source folder that has a CMakeLists.txt,
# so that a new room of the tree joins the build without editing its parent.
function(add_present_subdirectories)
    file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
         ${CMAKE_CURRENT_SOURCE_DIR}/*)
    list(SORT children)
    foreach(child IN LISTS children)
        if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
           AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
            add_subdirectory(${child})
        endif()
    endforeach()
endfunction()

# Our own code compiles with every warning as an error; third-party headers come in as
# system includes and stay quiet.
function(quorvane_strict target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()
