# Writes every ```cpp block of the README into one source file: #include and
# using-directives at file scope, the rest in order in one function, so that
# the build fails when the guide stops compiling. The function takes main's
# parameters and returns main's int, which the guide's fragments may use.
function(corvel_extract_api_guide readme output)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${readme})
  file(READ ${readme} text)
  # CMake lists split at ';', which C++ is full of.
  string(REPLACE ";" "@SEMICOLON@" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(inBlock OFF)
  # The fragments name values they do not go on to use.
  set(head "// Generated from README.md, edit the README instead.\n"
           "#pragma GCC diagnostic ignored \"-Wunused-variable\"\n"
           "#pragma GCC diagnostic ignored \"-Wunused-parameter\"\n")
  string(CONCAT head ${head})
  set(body "")
  foreach(line IN LISTS lines)
    if(line STREQUAL "```cpp")
      set(inBlock ON)
    elseif(inBlock AND line STREQUAL "```")
      set(inBlock OFF)
    elseif(inBlock AND line MATCHES "^(#include|using namespace)")
      string(APPEND head "${line}\n")
    elseif(inBlock)
      string(APPEND body "  ${line}\n")
    endif()
  endforeach()
  set(source "${head}\nint CorvelApiGuide(int argc, char** argv) {\n${body}  return 0;\n}\n")
  string(REPLACE "@SEMICOLON@" ";" source "${source}")
  file(WRITE ${output}.new "${source}")
  configure_file(${output}.new ${output} COPYONLY)
endfunction()
