# What `cmake --install` puts in place and what `cpack` (`make package`) wraps: the binary
# and the documentation for project authors and volunteers.
install(FILES README.md docs/job-description.md docs/operations.md docs/command-line.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME havrel)
set(CPACK_PACKAGE_VENDOR "havrel developers")
set(CPACK_PACKAGE_CONTACT "havrel developers <havrel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR TGZ DEB)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGE_FILE_NAME "havrel-${PROJECT_VERSION}-Linux-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_PACKAGE_INSTALL_DIRECTORY havrel)
# The symbol table stays: the crash report names its frames from it.
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The binary is static: it needs no library. VirtualBox is what it drives.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS virtualbox)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
include(CPack)
