# Windows looks for the libraries a program imports, and for what they import, in the program's folder first,
# except for the ones it keeps in its known-library list. The launcher's folder is the install folder that
# patches deliver into, so the libraries it uses outside that list are imported by delay: each loads at its
# first call, once start-up has limited the search to the system folder. ks::delay_<name> replaces the
# library <name> in a link; cmake/delay/<name>.def lists the functions used (a function missing there fails
# the link of a program that does not name <name> itself). The 64-bit load stubs keep only the integer argument
# registers while the library loads: a function listed there takes no float or double argument.
foreach(name comctl32 crypt32 wininet wintrust)
  set(def_source ${CMAKE_CURRENT_LIST_DIR}/delay/${name}.def)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${def_source})
  file(READ ${def_source} def)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    string(REGEX REPLACE "@[0-9]+" "" def "${def}")  # x64 names carry no argument size
  endif()
  set(out ${CMAKE_BINARY_DIR}/delay/${name})
  file(CONFIGURE OUTPUT ${out}.def CONTENT "${def}" @ONLY)
  if(NOT EXISTS ${out}.a OR ${out}.def IS_NEWER_THAN ${out}.a)
    # Run in its folder: the library's internal symbol names come from the output name given.
    execute_process(COMMAND ${CMAKE_DLLTOOL} --kill-at --input-def ${name}.def --output-delaylib ${name}.a
                    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/delay RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "${CMAKE_DLLTOOL} could not make the delay import library ${out}.a")
    endif()
  endif()
  add_library(ks::delay_${name} STATIC IMPORTED GLOBAL)
  set_target_properties(ks::delay_${name} PROPERTIES IMPORTED_LOCATION ${out}.a)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    # The 32-bit linker drops the code of an import library's member when nothing names its function symbol,
    # as calls through the header's dllimport name only the slot. A delay slot starts out holding its load
    # stub, so the dropped stub left the slot 0: name every stub to keep it.
    file(STRINGS ${def_source} functions REGEX "^[A-Za-z_][A-Za-z0-9_]*@[0-9]+$")
    foreach(function IN LISTS functions)
      set_property(TARGET ks::delay_${name} APPEND PROPERTY INTERFACE_LINK_OPTIONS "LINKER:-u,_${function}")
    endforeach()
  endif()
endforeach()
