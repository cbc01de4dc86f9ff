# Lays out the firmware tree: the program at /sbin/service, the store's command at /usr/sbin/nvram,
# and a link to the program for every name it answers to (/sbin/rc, the firmware commands, the hook
# aliases and every main routine of the service table).
include(GNUInstallDirs)
install(TARGETS service RUNTIME DESTINATION sbin)
install(TARGETS nvram RUNTIME DESTINATION usr/sbin)

file(READ ${CMAKE_CURRENT_SOURCE_DIR}/src/core/multicall.def SM_MULTICALL_DEF)
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/src/core/service_table.cpp SM_TABLE_SRC)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/src/core/multicall.def ${CMAKE_CURRENT_SOURCE_DIR}/src/core/service_table.cpp)
set(SM_LINKS rc)
string(REGEX MATCHALL "\n(FIRMWARE|NOOP|EVENT|GROUP)_COMMAND\\(([A-Za-z0-9_]+)" cmds "${SM_MULTICALL_DEF}")
foreach(c ${cmds})
  string(REGEX REPLACE ".*\\(" "" c "${c}")
  list(APPEND SM_LINKS ${c})
endforeach()
string(REGEX MATCHALL "\nHOOK_ALIAS\\(\"[^\"]+\"" aliases "${SM_MULTICALL_DEF}")
foreach(a ${aliases})
  string(REGEX REPLACE ".*\\(\"([^\"]+)\"" "\\1" a "${a}")
  list(APPEND SM_LINKS ${a})
endforeach()
string(REGEX MATCHALL "\n    {\"[^\"]+\", [^}]*[A-Za-z0-9_]+_main," mains "${SM_TABLE_SRC}")
foreach(m ${mains})
  string(REGEX REPLACE "^\n    {\"([^\"]+)\".*" "\\1" m "${m}")
  list(APPEND SM_LINKS ${m})
endforeach()
# A main routine named like the daemon its service drives is reached as "service <name> main ...":
# a link of that name would stand in the daemon's place on the search path (or replace it where /sbin
# and /usr/sbin are one directory).
list(REMOVE_ITEM SM_LINKS pptpd)
foreach(l ${SM_LINKS})
  install(CODE "file(CREATE_LINK service \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/sbin/${l}\" SYMBOLIC)")
endforeach()
