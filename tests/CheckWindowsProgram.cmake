# Checks a built Windows program: 64-bit, GUI subsystem, and the manifest asking for no elevation
# and no UI access as its only resource.
execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE headers RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot read ${PROGRAM}")
endif()
if(NOT headers MATCHES "file format pei-x86-64")
  message(FATAL_ERROR "not a 64-bit program")
endif()
if(NOT headers MATCHES "Subsystem[ \t]+0+2[ \t]+\\(Windows GUI\\)")
  message(FATAL_ERROR "not a GUI-subsystem program")
endif()
# The top of the resource tree holds exactly one type, RT_MANIFEST (24), with the one entry 1.
if(NOT headers MATCHES "Type Table: [^\n]*Num Names: 0, IDs: 1\n[0-9a-f]+ +Entry: ID: 0x0+18,"
   OR NOT headers MATCHES "Name Table: [^\n]*Num Names: 0, IDs: 1\n[0-9a-f]+ +Entry: ID: 0x0+1,")
  message(FATAL_ERROR "the manifest is not the only resource")
endif()
# The manifest is kept as plain text inside the resource section.
file(STRINGS ${PROGRAM} levels REGEX "requestedExecutionLevel")
if(NOT levels MATCHES "level=\"asInvoker\"" OR NOT levels MATCHES "uiAccess=\"false\"")
  message(FATAL_ERROR "the manifest does not ask for asInvoker without UI access: ${levels}")
endif()
