# What `cmake --install` puts in place and what `cpack` (`make package`) wraps: the binary, its
# manual page, the licence and changelog a distribution expects, and the documentation for
# project authors and volunteers.
include(packaging/debian_files.cmake)

# A packager sets their own address; the project has none of its own yet.
set(HAVREL_PACKAGE_CONTACT "havrel developers <havrel@example.org>"
    CACHE STRING "the package's Maintainer field")

set(HAVREL_PACKAGING_DIR ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${HAVREL_PACKAGING_DIR})
havrel_debian_copyright(${PROJECT_SOURCE_DIR}/LICENSE ${HAVREL_PACKAGING_DIR}/copyright)
havrel_debian_changelog(${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_VERSION}
                        "${HAVREL_PACKAGE_CONTACT}" ${HAVREL_PACKAGING_DIR}/changelog)
# Both files are read again when they change.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
havrel_gzip(${HAVREL_PACKAGING_DIR}/changelog ${HAVREL_PACKAGING_DIR}/changelog.gz
            havrel_changelog_gz)
havrel_gzip(${PROJECT_SOURCE_DIR}/docs/havrel.1 ${HAVREL_PACKAGING_DIR}/havrel.1.gz
            havrel_man_page_gz)

install(FILES ${HAVREL_PACKAGING_DIR}/havrel.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${HAVREL_PACKAGING_DIR}/copyright ${HAVREL_PACKAGING_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The installed README says what is installed; the repository's is for a checkout.
install(FILES packaging/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES docs/job-description.md docs/operations.md docs/command-line.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME havrel)

set(CPACK_PACKAGE_NAME havrel)
set(CPACK_PACKAGE_VENDOR "havrel developers")
set(CPACK_PACKAGE_CONTACT "${HAVREL_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# The long description; CPack puts the summary above it.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "havrel is the application a volunteer-computing client starts for a job that\n"
    "runs in a virtual machine. It creates the job's VM in VirtualBox, starts and\n"
    "throttles it, takes snapshots as checkpoints, pauses and resumes it as the\n"
    "client asks, passes the guest's trickle-up messages and progress on, and\n"
    "removes the VM when the job is done. It talks to the client through the slot\n"
    "directory and shared memory, and to VirtualBox only through VBoxManage.\n"
    "\n"
    "havrel --check tells a volunteer at once whether the host can run such jobs\n"
    "(VirtualBox and its kernel driver, hardware virtualisation, other\n"
    "hypervisors), and a project author whether a job description will run.\n"
    "\n"
    "The binary is statically linked and runs on any x86-64 Linux.")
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
