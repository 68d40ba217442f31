# Headers are included by folder ("web/url.hpp"). Each library sees the headers of its own
# folder and of the libraries it links, and no others, so an include that reaches up a layer
# (platform -> core -> runtime, workspace, memory, web -> agent -> app -> shell) fails to build.
# The include root of a folder is a folder in the build tree holding one link to it.
function(pennowl_headers target folder)
  set(root "${CMAKE_BINARY_DIR}/include/${folder}")
  if(NOT EXISTS "${root}/${folder}")
    file(MAKE_DIRECTORY "${root}")
    file(CREATE_LINK "${CMAKE_SOURCE_DIR}/src/${folder}" "${root}/${folder}" SYMBOLIC)
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE "${root}")
  else()
    target_include_directories(${target} PUBLIC "${root}")
  endif()
endfunction()
