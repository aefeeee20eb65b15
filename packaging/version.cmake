# The suite's version comes from one place: the newest entry of
# packaging/changelog. The package, every program's --version and the
# software-centre metadata read it from here, so they cannot disagree.
#
# Sets LUMA_VERSION ("0.1.0"), LUMA_RELEASE_DATE (ISO date of that entry),
# LUMA_PACKAGE_MAINTAINER, and the target luma_version, whose users include
# <luma_version.h> (LUMA_VERSION as a string) and <program_info.h> (the
# --help/--version answer of every program).
set(luma_changelog_file ${CMAKE_CURRENT_LIST_DIR}/changelog)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${luma_changelog_file})
file(STRINGS ${luma_changelog_file} luma_changelog)
list(GET luma_changelog 0 luma_changelog_head)
list(FILTER luma_changelog INCLUDE REGEX "^ -- ")
list(GET luma_changelog 0 luma_changelog_sign)
if(luma_changelog_head MATCHES "^lumacast \\(([^)]+)\\)")
  set(LUMA_VERSION ${CMAKE_MATCH_1})
else()
  message(FATAL_ERROR "packaging/changelog: the first line names no version")
endif()
# " -- Name <mail>  Tue, 15 Dec 2026 06:00:00 +0000"
if(luma_changelog_sign MATCHES "^ -- (.+>)  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
  set(LUMA_PACKAGE_MAINTAINER ${CMAKE_MATCH_1})
  set(luma_day ${CMAKE_MATCH_2})
  set(luma_month_name ${CMAKE_MATCH_3})
  set(luma_year ${CMAKE_MATCH_4})
else()
  message(FATAL_ERROR "packaging/changelog: the first entry has no maintainer line with a date")
endif()
set(luma_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND luma_months ${luma_month_name} luma_month)
if(luma_month LESS 0)
  message(FATAL_ERROR "packaging/changelog: unknown month '${luma_month_name}'")
endif()
math(EXPR luma_month "${luma_month} + 1")
math(EXPR luma_day "${luma_day}")
foreach(part luma_month luma_day)
  if(${part} LESS 10)
    set(${part} "0${${part}}")
  endif()
endforeach()
set(LUMA_RELEASE_DATE "${luma_year}-${luma_month}-${luma_day}")

set(luma_version_dir ${CMAKE_BINARY_DIR}/generated/version)
file(CONFIGURE OUTPUT ${luma_version_dir}/luma_version.h CONTENT
"// Generated from packaging/changelog by packaging/version.cmake.
#pragma once
#define LUMA_VERSION \"@LUMA_VERSION@\"
" @ONLY)
add_library(luma_version INTERFACE)
target_include_directories(luma_version INTERFACE ${luma_version_dir} ${CMAKE_CURRENT_LIST_DIR})
