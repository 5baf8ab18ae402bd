# Makes a text for the Windows zip: a man page rendered as plain text (SOURCE ending in .1), or
# any other text as it is, with CRLF line ends either way. Windows has no man, and Notepad
# before Windows 10's of 2018, still on supported Windows Server releases, shows a file with bare
# LF line ends as one line.
#   cmake -DSOURCE=docs/velquint-runner.1 -DOUTPUT=velquint-runner.txt [-DGROFF=groff] -P text_page.cmake
cmake_minimum_required(VERSION 3.20)

if(SOURCE MATCHES "\\.1$")
  # Plain characters only: no escape sequences (-c) and no overstriking for bold and underline
  # (-b -u -o), which a Windows editor would show as such.
  execute_process(COMMAND ${GROFF} -t -man -Tutf8 -P-cbou ${SOURCE}
    OUTPUT_VARIABLE text ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT errors STREQUAL "")
    message(FATAL_ERROR "groff could not render ${SOURCE} (${status}): ${errors}")
  endif()
else()
  file(READ ${SOURCE} text)
endif()
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUTPUT} "${text}")
