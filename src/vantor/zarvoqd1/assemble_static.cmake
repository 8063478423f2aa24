# Assembles the static tree in OUT (run by the build with cmake -P): our own files of SRC, the
# web libraries from the npm folder NPM (installed by scripts/setup with `npm ci`), and the icon
# sets of ICONS/sets.txt painted in their colours. Writes STAMP when done.
cmake_minimum_required(VERSION 3.25)

if(NOT EXISTS ${NPM}/bootstrap/package.json)
  message(FATAL_ERROR "${NPM} lacks the web libraries: run scripts/setup (npm ci --ignore-scripts)")
endif()

file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
file(COPY ${SRC}/ DESTINATION ${OUT})

# from (below NPM) and to (below OUT/static), in pairs.
set(copies
  bootstrap/dist/css/bootstrap.min.css          bs5/bootstrap.min.css
  bootstrap/dist/css/bootstrap.min.css.map      bs5/bootstrap.min.css.map
  bootstrap/dist/js/bootstrap.bundle.min.js     bs5/bootstrap.bundle.min.js
  bootstrap/dist/js/bootstrap.bundle.min.js.map bs5/bootstrap.bundle.min.js.map
  bootstrap/LICENSE                             bs5/LICENSE
  jquery/dist/jquery.min.js                     js/jquery.min.js
  jquery/dist/jquery.min.map                    js/jquery.min.map
  jquery/LICENSE.txt                            js/LICENSE.txt
  mathjax/LICENSE                               mathjax/LICENSE
  pagedjs/dist/paged.polyfill.js                pagedjs/paged.polyfill.js
  pagedjs/dist/paged.js                         pagedjs/paged-0.4.3.js
  paged.js/dist/paged.polyfill.js               pagedjs/paged.js
  pagedjs/LICENSE.md                            pagedjs/LICENSE.md
  tom-select/dist/css/tom-select.bootstrap5.min.css     tomselect/tom-select.bootstrap5.min.css
  tom-select/dist/css/tom-select.bootstrap5.min.css.map tomselect/tom-select.bootstrap5.min.css.map
  tom-select/dist/js/tom-select.complete.min.js         tomselect/tom-select.complete.min.js
  tom-select/dist/js/tom-select.complete.min.js.map     tomselect/tom-select.complete.min.js.map
  tom-select/LICENSE                            tomselect/LICENSE
  feather-icons/LICENSE                         icons/LICENSE-feather
  @fontsource/open-sans/LICENSE                 fonts/LICENSE)
foreach(subset cyrillic-ext cyrillic greek-ext greek hebrew vietnamese latin-ext latin)
  foreach(style 400-italic 300-normal 400-normal 600-normal 700-normal)
    set(font open-sans-${subset}-${style}.woff2)
    list(APPEND copies @fontsource/open-sans/files/${font} fonts/OpenSans/${font})
  endforeach()
endforeach()

# MathJax loads its parts on demand below its folder: all of them but the other bundles.
file(GLOB_RECURSE mathjax RELATIVE ${NPM}/mathjax/es5 ${NPM}/mathjax/es5/*)
foreach(f ${mathjax})
  if(f MATCHES "^[^/]*\\.js$" AND NOT f MATCHES "^(tex-svg|startup|loader|core|latest)\\.js$")
    continue()
  endif()
  list(APPEND copies mathjax/es5/${f} mathjax/${f})
endforeach()

list(LENGTH copies n)
math(EXPR last "${n} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET copies ${i} from)
  list(GET copies ${j} to)
  if(NOT EXISTS ${NPM}/${from})
    message(FATAL_ERROR "missing ${NPM}/${from}: run scripts/setup (npm ci --ignore-scripts)")
  endif()
  get_filename_component(dir ${OUT}/static/${to} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  file(COPY_FILE ${NPM}/${from} ${OUT}/static/${to})
endforeach()

# Icon sets: our own drawing when there is one, else Feather's; stroke in the folder's colour.
file(STRINGS ${ICONS}/sets.txt lines REGEX "^[^#]")
foreach(line ${lines})
  string(REGEX REPLACE "[ \t]+" ";" words "${line}")
  list(POP_FRONT words folder colour)
  file(MAKE_DIRECTORY ${OUT}/static/icons/${folder})
  foreach(name ${words})
    set(drawing ${ICONS}/own/${name}.svg)
    if(NOT EXISTS ${drawing})
      set(drawing ${NPM}/feather-icons/dist/icons/${name}.svg)
    endif()
    if(NOT EXISTS ${drawing})
      message(FATAL_ERROR "icon ${name} of ${folder}: no drawing in own/ nor in Feather")
    endif()
    file(READ ${drawing} svg)
    string(REPLACE "currentColor" "${colour}" svg "${svg}")
    string(REPLACE "width=\"24\" height=\"24\"" "width=\"20\" height=\"20\"" svg "${svg}")
    file(WRITE ${OUT}/static/icons/${folder}/${name}.svg "${svg}")
  endforeach()
endforeach()

file(TOUCH ${STAMP})
