# Installation layout and the Debian package (scripts/package runs CPack's DEB generator on
# a Release build). The programs keep the paths administrators expect:
#   /usr/sbin/quorvane, /usr/bin/quorvane-probe, /usr/bin/pellory
#   /lib/systemd/system/quorvane@.service          one unit per instance
#   /usr/share/quorvane/make-credentials           the credential maker
#   /usr/share/man/man1, man8                      a page for each program
#   /usr/share/doc/quorvane/                       README, copyright, changelog
#   /usr/share/doc/quorvane/docs/                  the guides of docs/, where README's links
#                                                  find them
# Pellory looks for its satellite resources in data/ beside its own resolved path, so the
# program lies in /usr/lib/quorvane with data/en_US.resources beside it, and /usr/bin/pellory
# is a link to it.
include(GNUInstallDirs)

set(packaging_dir ${PROJECT_SOURCE_DIR}/packaging)
set(staging_dir ${PROJECT_BINARY_DIR}/packaging)
set(pellory_libexec lib/quorvane)

install(TARGETS quorvane RUNTIME DESTINATION sbin)
install(TARGETS quorvane-probe RUNTIME DESTINATION bin)
install(TARGETS pellory RUNTIME DESTINATION ${pellory_libexec})
file(MAKE_DIRECTORY ${staging_dir})
file(CREATE_LINK ../lib/quorvane/pellory ${staging_dir}/pellory SYMBOLIC)
install(FILES ${staging_dir}/pellory DESTINATION bin)

if(TARGET pellory_dialog)
    # The dialog's own resources as a satellite file, so that they can be read and replaced
    # without rebuilding the program.
    set(satellite_file ${staging_dir}/data/en_US.resources)
    add_custom_command(
        OUTPUT ${satellite_file}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${staging_dir}/data
        COMMAND Qt6::rcc --binary ${PROJECT_SOURCE_DIR}/reporttool/resources/pellory.qrc
                -o ${satellite_file}
        DEPENDS ${PROJECT_SOURCE_DIR}/reporttool/resources/pellory.qrc
        COMMENT "Making Pellory's satellite resources")
    add_custom_target(pellory_satellite ALL DEPENDS ${satellite_file})
    install(FILES ${satellite_file} DESTINATION ${pellory_libexec}/data)
endif()

install(FILES ${packaging_dir}/quorvane@.service DESTINATION /lib/systemd/system)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/make-credentials DESTINATION share/quorvane)
install(FILES ${packaging_dir}/grafana-dashboard.json DESTINATION share/quorvane)
# The site database's schema and an example load balancer for several nodes.
install(FILES ${PROJECT_SOURCE_DIR}/service/store/site_schema.sql ${packaging_dir}/haproxy-example.cfg
        DESTINATION share/quorvane)

foreach(page quorvane.8 quorvane-probe.1 pellory.1)
    string(REGEX MATCH "[0-9]$" section ${page})
    set(compressed ${staging_dir}/${page}.gz)
    add_custom_command(
        OUTPUT ${compressed}
        COMMAND gzip -9 -n -c ${packaging_dir}/man/${page} > ${compressed}
        DEPENDS ${packaging_dir}/man/${page})
    list(APPEND man_pages ${compressed})
    install(FILES ${compressed} DESTINATION share/man/man${section})
endforeach()
set(changelog ${staging_dir}/changelog.gz)
add_custom_command(
    OUTPUT ${changelog}
    COMMAND gzip -9 -n -c ${packaging_dir}/changelog > ${changelog}
    DEPENDS ${packaging_dir}/changelog)
add_custom_target(quorvane_package_docs ALL DEPENDS ${man_pages} ${changelog})
install(FILES ${changelog} ${packaging_dir}/copyright DESTINATION share/doc/quorvane)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/quorvane)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION share/doc/quorvane/docs
        FILES_MATCHING PATTERN "*.md")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_NAME quorvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Quorvane developers <quorvane@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "presence service for client workstations, with report tool")
# CPack puts the summary on the Description line and indents every line of this text by one
# space; "." stands for an empty line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"Quorvane tracks which client workstations of a product family are signed
in. Clients connect over TLS 1.3 and speak a small text protocol: sign-in,
keep-alive and sign-out. Every event is appended as a row to an SQLite
database. Each client product is served by its own instance, run as
quorvane@NAME under systemd.
.
Pellory, the report tool, saves the rows of a period of whole days as CSV or
XML Spreadsheet 2003, from a dialog or from its command line.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The credential maker's own tools; the programs' libraries come from shlibdeps.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "openssl, python3, python3-cryptography")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "sqlite3")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
