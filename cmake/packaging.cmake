# Installing and packaging: what `cmake --install` puts where, and the CPack
# packages made from that tree, a .deb on Linux and a .zip on Windows.
include(GNUInstallDirs)

if(WIN32)
  # The zip is unpacked and run where it lies, so everything sits at the top.
  install(TARGETS clustsplit RUNTIME DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
else()
  install(TARGETS clustsplit RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/doc/clustsplit.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

set(CPACK_PACKAGE_NAME clustsplit)
set(CPACK_PACKAGE_VENDOR "the clustsplit developers")
set(CPACK_PACKAGE_CONTACT "clustsplit developers <clustsplit@users.noreply.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "split a single-cell gene expression matrix by cell cluster")
set(CPACK_PACKAGE_DESCRIPTION [[
clustsplit reads a dense tab-separated gene expression matrix and a
clustering of its cells (from Seurat, scanpy, ...) and, for every cluster
number in a range, writes N.txt: the matrix cut down to that cluster's cells,
with the mitochondrial (MT-) genes left out. It prints each cluster's cell
count. The matrix is streamed, so a matrix of many gigabytes needs no more
memory than a small one.]])
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
# A Release build keeps its symbols; the packaged binary need not.
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB)
  # clustsplit_VERSION_ARCH.deb, the name apt and dpkg users expect.
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
  set(CPACK_DEBIAN_PACKAGE_SECTION science)
  find_program(CLUSTSPLIT_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(CLUSTSPLIT_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    # Without dpkg-shlibdeps the libraries the binary links are named by hand.
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6")
    if(TARGET ZLIB::ZLIB)
      string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", zlib1g")
    endif()
  endif()
endif()

include(CPack)
