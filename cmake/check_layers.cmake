# Fails when a layer includes what it must not reach. The layers, from the bottom: the core; the
# program's own facts (app/: version, runtime layout) on it; the command line and the bridge on
# those; serve mode on the bridge; the desktop shell on serve mode (the Windows window is the page
# fed by serve mode's loopback server); the demo, then the program's entry (app/web_entry.cpp) on
# top. No layer includes one above it or beside it, and a layer with a list of folders includes
# only those: the bridge reaches the core through operations/ alone, so the core's modules can
# move without the desktop noticing. Only the shell knows the window, web view and tray libraries,
# and only serve mode and the demo the HTTP server library. And one platform seam: only the host
# siblings (*_posix.cpp, *_win32.cpp and their private headers) and the desktop shell include a
# POSIX or Windows header, only they and support/ ask which host they are built for; everything
# else uses support/'s neutral headers.
#   cmake -DSOURCE_DIR=<checkout>/kelmar_sorter -P check_layers.cmake
set(desktop_headers "gtk/" "gdk/" "glib" "gio/" "webkit" "libsoup/" "libayatana" "libappindicator" "X11/")
set(server_headers "httplib.h")
# name | its folder or file (core: everything outside the others) | folders it must not include |
# the only folders it includes ("-": any it is not denied) | libraries it must not know
# A file belongs to the layer whose folder or file is the longest start of its path.
set(layers
  "core|-|cli/,webui/bridge/,webui/serve/,webui/shell/,demo/,app/|-|desktop,server"
  "app|app/|cli/,webui/,demo/|app/,support/|desktop,server"
  "cli|cli/|webui/bridge/,webui/serve/,webui/shell/,demo/|cli/,operations/,support/,app/|desktop,server"
  "bridge|webui/bridge/|cli/,webui/serve/,webui/shell/,demo/|webui/bridge/,operations/,support/,app/|desktop,server"
  "serve|webui/serve/|cli/,webui/shell/,demo/|webui/serve/,webui/bridge/,support/,app/|desktop"
  "shell|webui/shell/|cli/,demo/|webui/shell/,webui/serve/,webui/bridge/,support/,app/|server"
  "demo|demo/|cli/|-|desktop"
  "program|app/web_entry.cpp|-|-|desktop,server"
)
set(host_headers "unistd.h" "fcntl.h" "sys/" "poll.h" "signal.h" "spawn.h" "dirent.h" "pthread.h" "dlfcn.h"
  "netinet/" "arpa/" "termios.h" "pwd.h" "grp.h" "windows.h" "winsock2.h" "ws2tcpip.h" "bcrypt.h" "shellapi.h"
  "shlobj.h" "io.h" "direct.h")
set(host_macros "_WIN32" "__linux__" "__unix__" "_MSC_VER" "__MINGW")
file(GLOB_RECURSE all_files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.cpp ${SOURCE_DIR}/*.hpp)
set(problems "")
foreach(file ${all_files})
  set(layer_of_${file} core)
  set(longest 0)
  foreach(layer ${layers})
    string(REPLACE "|" ";" parts "${layer}")
    list(GET parts 0 name)
    list(GET parts 1 scope)
    string(FIND "${file}" "${scope}" at)
    string(LENGTH "${scope}" length)
    if(NOT scope STREQUAL "-" AND at EQUAL 0 AND length GREATER longest)
      set(layer_of_${file} ${name})
      set(longest ${length})
    endif()
  endforeach()
endforeach()
foreach(layer ${layers})
  string(REPLACE "|" ";" parts "${layer}")
  list(GET parts 0 name)
  list(GET parts 2 above)
  list(GET parts 3 only)
  list(GET parts 4 kinds)
  string(REPLACE "," ", " only_text "${only}")
  string(REPLACE "," ";" above "${above}")
  string(REPLACE "," ";" only "${only}")
  string(REPLACE "," ";" kinds "${kinds}")
  set(forbidden_headers "")
  foreach(kind ${kinds})
    list(APPEND forbidden_headers ${${kind}_headers})
  endforeach()
  foreach(file ${all_files})
    if(NOT "${layer_of_${file}}" STREQUAL "${name}")
      continue()
    endif()
    file(STRINGS ${SOURCE_DIR}/${file} includes REGEX "^[ \t]*#[ \t]*include")
    foreach(line ${includes})
      set(reported "${problems}")
      foreach(header ${forbidden_headers})
        string(FIND "${line}" "<${header}" hit)
        if(NOT hit EQUAL -1)
          string(APPEND problems "  ${name}: ${file}: ${line}\n")
        endif()
      endforeach()
      foreach(folder ${above})
        if(folder STREQUAL "-")
          continue()
        endif()
        string(FIND "${line}" "kelmar_sorter/${folder}" hit)
        if(NOT hit EQUAL -1)
          string(APPEND problems "  ${name}: ${file}: ${line}\n")
        endif()
      endforeach()
      if(problems STREQUAL reported AND NOT only_text STREQUAL "-" AND line MATCHES "\"kelmar_sorter/([^\"]+)\"")
        set(included "${CMAKE_MATCH_1}")
        set(allowed FALSE)
        foreach(folder ${only})
          string(FIND "${included}" "${folder}" at)
          if(at EQUAL 0)
            set(allowed TRUE)
          endif()
        endforeach()
        if(NOT allowed)
          string(APPEND problems "  ${name}: ${file}: ${line} (${name} includes only ${only_text})\n")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()
foreach(file ${all_files})
  if(file MATCHES "_(posix|win32)\\.(cpp|hpp)$" OR file MATCHES "^webui/shell/")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${file} lines REGEX "^[ \t]*#[ \t]*(include|if|ifdef|ifndef|elif)")
  foreach(line ${lines})
    set(hit FALSE)
    if(line MATCHES "include")
      foreach(header ${host_headers})
        string(FIND "${line}" "<${header}" at)
        if(NOT at EQUAL -1)
          set(hit TRUE)
        endif()
      endforeach()
    elseif(NOT file MATCHES "^support/")
      foreach(macro ${host_macros})
        string(FIND "${line}" "${macro}" at)
        if(NOT at EQUAL -1)
          set(hit TRUE)
        endif()
      endforeach()
    endif()
    if(hit)
      string(APPEND problems "  platform seam: ${file}: ${line}\n")
    endif()
  endforeach()
endforeach()
# Thread-local objects hold only pointers and numbers: mingw-w64's emulated thread-local storage
# (GCC before 16) frees an object's memory before its destructor runs at thread exit, which
# corrupts the Windows program's heap each time a worker thread ends.
foreach(file ${all_files})
  file(STRINGS ${SOURCE_DIR}/${file} lines REGEX "thread_local")
  foreach(line ${lines})
    if(line MATCHES "^[ \t]*//")
      continue()
    endif()
    if(NOT line MATCHES "thread_local +(const +)?[A-Za-z_:0-9]+ *\\*" AND
       NOT line MATCHES "thread_local +(const +)?(std::)?(u?int(8|16|32|64)_t|size_t|bool|int|unsigned|long|double) ")
      string(APPEND problems "  thread-local object with a destructor: ${file}: ${line}\n")
    endif()
  endforeach()
endforeach()
if(problems)
  message(FATAL_ERROR "layer rules broken (a layer includes a header of a layer above or beside it, of a folder outside the ones it may include, a library it must not know, or a file outside the host siblings a platform header):\n${problems}")
endif()
