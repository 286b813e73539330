# What ships: every program this tree builds, laid out as on the router.
# The OpenWrt feed (openwrt/) and scripts/package.sh both install from these
# rules, one component per program:
#   DESTDIR=<dir> cmake --install <build> --component tarvex
# programs.txt in the build directory lists the programs that were built,
# one a line: name, binary, conffiles (space-separated; "-" for none), for
# the packaging and footprint scripts. A program joins by existing as a
# target; its init script is openwrt/modem-tools/files/<name>.init.
set(MT_PACKAGE_FILES ${PROJECT_SOURCE_DIR}/openwrt/modem-tools/files)

# Configuration files that a user edits and an upgrade keeps; tarvex's
# access token is made by its init script on the first start, and its
# config.json is either the init script's link or written by hand.
set(MT_CONFFILES_tarvex /etc/config/tarvex /etc/tarvex/config.json /etc/tarvex/token)
set(MT_CONFFILES_pellwick /etc/config/pellwick)
set(MT_CONFFILES_kestrun "")

set(manifest "")
foreach(program tarvex pellwick kestrun)
  if(NOT TARGET ${program})
    continue()
  endif()
  install(TARGETS ${program} RUNTIME DESTINATION /usr/bin COMPONENT ${program})
  install(PROGRAMS ${MT_PACKAGE_FILES}/${program}.init
          DESTINATION /etc/init.d RENAME ${program} COMPONENT ${program})
  set(conffiles "${MT_CONFFILES_${program}}")
  if(conffiles STREQUAL "")
    set(conffiles "-")
  endif()
  string(REPLACE ";" " " conffiles "${conffiles}")
  string(APPEND manifest "${program}\t$<TARGET_FILE:${program}>\t${conffiles}\n")
endforeach()

if(TARGET tarvex)
  # The console's files, named as tarvex's web root by its UCI settings.
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/web/ DESTINATION /usr/share/tarvex/web
          COMPONENT tarvex FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  install(FILES ${MT_PACKAGE_FILES}/tarvex.config
          DESTINATION /etc/config RENAME tarvex COMPONENT tarvex)
endif()
if(TARGET pellwick)
  # It holds the push services' tokens: readable by root alone.
  install(FILES ${MT_PACKAGE_FILES}/pellwick.config
          DESTINATION /etc/config RENAME pellwick COMPONENT pellwick
          PERMISSIONS OWNER_READ OWNER_WRITE)
  # sysupgrade keeps /etc/config but not other directories: without this a
  # firmware upgrade would forget what the forwarder still owes.
  install(FILES ${MT_PACKAGE_FILES}/pellwick.keep
          DESTINATION /lib/upgrade/keep.d RENAME pellwick COMPONENT pellwick)
endif()

# Each package's own hook restarts its service when a modem port appears:
# the one template with the service's name filled in. kestrun needs none: it
# reads the modem manager's port setting afresh at every modem reading.
foreach(program tarvex pellwick)
  if(TARGET ${program})
    set(SERVICE ${program})
    configure_file(${MT_PACKAGE_FILES}/modem-hotplug.sh
                   ${CMAKE_BINARY_DIR}/hotplug/30-${program} @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/hotplug/30-${program}
            DESTINATION /etc/hotplug.d/tty COMPONENT ${program})
  endif()
endforeach()

file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/programs.txt CONTENT "${manifest}")
