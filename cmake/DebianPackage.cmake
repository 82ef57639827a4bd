# The Debian package (scripts/package): CPack's DEB generator over the install rules, its library
# dependencies computed by dpkg-shlibdeps from the installed binaries. The man page and the changelog go in
# compressed, as Debian's policy wants them; the copyright and changelog files name the package's doc dir.

set(KX_PACKAGE_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/kestrix-cli)

find_program(KX_GZIP gzip REQUIRED)
# One manual page per program: kestrix-cli and the terminal program kestrix-tui.
set(KX_MAN_GZ)
foreach(page kestrix-cli.1 kestrix-tui.1)
  set(gz ${CMAKE_CURRENT_BINARY_DIR}/${page}.gz)
  add_custom_command(OUTPUT ${gz}
                     COMMAND ${KX_GZIP} -9nc ${PROJECT_SOURCE_DIR}/contrib/man/${page} > ${gz}
                     DEPENDS ${PROJECT_SOURCE_DIR}/contrib/man/${page} VERBATIM)
  list(APPEND KX_MAN_GZ ${gz})
endforeach()
set(KX_CHANGELOG_GZ ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${KX_CHANGELOG_GZ}
                   COMMAND ${KX_GZIP} -9nc ${PROJECT_SOURCE_DIR}/contrib/debian/changelog > ${KX_CHANGELOG_GZ}
                   DEPENDS ${PROJECT_SOURCE_DIR}/contrib/debian/changelog VERBATIM)
add_custom_target(kx_compressed_docs ALL DEPENDS ${KX_MAN_GZ} ${KX_CHANGELOG_GZ})

install(FILES ${KX_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES contrib/completions/kestrix-cli.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kestrix-cli)
install(FILES contrib/completions/_kestrix-cli DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES contrib/completions/kestrix-cli.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
# systemd looks for user units of packages in /usr/lib/systemd/user, whatever the library directory is.
install(FILES contrib/systemd/kestrix-cli-session.service DESTINATION lib/systemd/user)
install(FILES config.example.toml contrib/debian/copyright ${KX_CHANGELOG_GZ} DESTINATION ${KX_PACKAGE_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrix-cli)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "kestrix-cli maintainers <maintainers@users.noreply.c-seed-88622e7c.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tallowin Trader CLI: command-line trading client")
# The first line is the summary; CPack adds the rest, which must not repeat it.
set(CPACK_PACKAGE_DESCRIPTION "A command-line trading client for a DXtrade web platform and for Interactive
Brokers through TWS or IB Gateway: account status, positions, orders, order
history export, symbol lookup with borrow status, short locates, quotes and
confirmed, guarded order entry. A warm session (a systemd user unit is
included) keeps one broker connection for the commands that follow.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Not libraries, so dpkg-shlibdeps cannot see them: the New York time zone is read from tzdata; the
# platform's certificates are checked against the system's; the credentials live in a Secret Service.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "tzdata")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates, gnome-keyring")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libsecret-tools")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
include(CPack)
