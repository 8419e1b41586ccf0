# Fails when a layer includes what it must not reach. The layers, from the bottom: the core; the
# command line and the bridge on it; serve mode and the desktop shell on the bridge; the demo on
# top. No layer includes one above it or beside it, only the shell knows the window, web view and
# tray libraries, and only serve mode and the demo the HTTP server library.
#   cmake -DSOURCE_DIR=<checkout>/kelmar_sorter -P check_layers.cmake
set(desktop_headers "gtk/" "gdk/" "glib" "gio/" "webkit" "libsoup/" "libayatana" "libappindicator" "X11/")
set(server_headers "httplib.h")
# name | its folder (core: everything outside the others) | folders it must not include | headers
set(layers
  "core|-|cli/,webui/bridge/,webui/serve/,webui/shell/,demo/|desktop,server"
  "cli|cli/|webui/bridge/,webui/serve/,webui/shell/,demo/|desktop,server"
  "bridge|webui/bridge/|cli/,webui/serve/,webui/shell/,demo/|desktop,server"
  "serve|webui/serve/|cli/,webui/shell/,demo/|desktop"
  "shell|webui/shell/|cli/,webui/serve/,demo/|server"
  "demo|demo/|cli/|desktop"
)
file(GLOB_RECURSE all_files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.cpp ${SOURCE_DIR}/*.hpp)
set(problems "")
foreach(layer ${layers})
  string(REPLACE "|" ";" parts "${layer}")
  list(GET parts 0 name)
  list(GET parts 1 scope)
  list(GET parts 2 above)
  list(GET parts 3 kinds)
  string(REPLACE "," ";" above "${above}")
  string(REPLACE "," ";" kinds "${kinds}")
  set(forbidden_headers "")
  foreach(kind ${kinds})
    list(APPEND forbidden_headers ${${kind}_headers})
  endforeach()
  foreach(file ${all_files})
    # The core is everything outside the other layers; a named layer is its own folder.
    set(member FALSE)
    if(name STREQUAL "core")
      set(member TRUE)
      foreach(prefix cli/ webui/bridge/ webui/serve/ webui/shell/ demo/ web_entry.cpp)
        string(FIND "${file}" "${prefix}" at)
        if(at EQUAL 0)
          set(member FALSE)
        endif()
      endforeach()
    else()
      string(FIND "${file}" "${scope}" at)
      if(at EQUAL 0)
        set(member TRUE)
      endif()
    endif()
    if(NOT member)
      continue()
    endif()
    file(STRINGS ${SOURCE_DIR}/${file} includes REGEX "^[ \t]*#[ \t]*include")
    foreach(line ${includes})
      foreach(header ${forbidden_headers})
        string(FIND "${line}" "<${header}" hit)
        if(NOT hit EQUAL -1)
          string(APPEND problems "  ${name}: ${file}: ${line}\n")
        endif()
      endforeach()
      foreach(folder ${above})
        string(FIND "${line}" "kelmar_sorter/${folder}" hit)
        if(NOT hit EQUAL -1)
          string(APPEND problems "  ${name}: ${file}: ${line}\n")
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()
if(problems)
  message(FATAL_ERROR "layer rules broken (a layer includes a header of a layer above or beside it, or a library it must not know):\n${problems}")
endif()
