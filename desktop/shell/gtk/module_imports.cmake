# cmake -DNM=<nm> -DMODULE=<window module> -DOUTPUT=<list> -P module_imports.cmake
# Writes the executable's dynamic list (--dynamic-list), the symbols the window module takes from
# it: every symbol the module leaves undefined, and every object it defines with vague linkage
# (type information, vtables, inline variables, function-local statics), which the executable's
# copy replaces so that each exists once. The linker exports those of the names the executable
# defines and ignores the rest (the toolkit's, the C library's).
execute_process(COMMAND ${NM} --dynamic --format=posix ${MODULE}
  OUTPUT_VARIABLE table RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} could not read ${MODULE}")
endif()
string(REPLACE "\n" ";" lines "${table}")
set(entries)
foreach(line IN LISTS lines)
  # "name type [value size]"; U, w, v: undefined; V: weak object; u: unique global object.
  if(line MATCHES "^([^ @]+)(@[^ ]*)? [UwvVu]( |$)")
    string(APPEND entries "  \"${CMAKE_MATCH_1}\";\n")
  endif()
endforeach()
if(NOT entries MATCHES "quillmox")
  message(FATAL_ERROR "${MODULE} takes nothing from the program: not the window module?")
endif()
file(WRITE ${OUTPUT} "{\n${entries}};\n")
