# cmake -DSRC=<repo>/web -DWORK=<build>/web -P stage.cmake
#
# Lays the console's sources out in the build tree, where `npm run build` runs, so that the
# built files and SvelteKit's work files stay out of the source tree. The copy is made
# afresh each time (a source removed from web/ must not linger), node_modules is linked.
foreach(var SRC WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "stage.cmake: ${var} is not set")
  endif()
endforeach()

if(NOT EXISTS "${SRC}/node_modules")
  message(FATAL_ERROR "web/node_modules is missing: run scripts/setup.sh (it runs npm ci in "
    "web/), or configure with -DTARNO_WEB_CONSOLE=OFF to build without the console")
endif()
if("${SRC}/package-lock.json" IS_NEWER_THAN "${SRC}/node_modules/.package-lock.json")
  message(FATAL_ERROR "web/node_modules is older than web/package-lock.json: run "
    "scripts/setup.sh (it runs npm ci in web/)")
endif()

file(MAKE_DIRECTORY "${WORK}")
foreach(dir src static scripts)
  file(REMOVE_RECURSE "${WORK}/${dir}")
  file(COPY "${SRC}/${dir}" DESTINATION "${WORK}")
endforeach()
foreach(f package.json package-lock.json svelte.config.js vite.config.ts tsconfig.json
    vitest.config.js)
  file(COPY "${SRC}/${f}" DESTINATION "${WORK}")
endforeach()
if(NOT EXISTS "${WORK}/node_modules")
  file(CREATE_LINK "${SRC}/node_modules" "${WORK}/node_modules" SYMBOLIC)
endif()
