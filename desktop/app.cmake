# The kestiva program, its frontend and the generator of the frontend's
# client. Everything here is ordinary build steps with dependencies, so an
# unchanged tree does no work.
if(NOT TARGET kestiva_shell)
  return()
endif()

find_program(NPM_PROGRAM npm REQUIRED)
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)

set(KESTIVA_FRONTEND_DIR ${CMAKE_CURRENT_SOURCE_DIR}/frontend)
set(KESTIVA_FRONTEND_GEN ${CMAKE_CURRENT_BINARY_DIR}/frontend-gen)

add_library(kestiva_desktop_bindings STATIC ${CMAKE_CURRENT_SOURCE_DIR}/bindings.cc)
target_include_directories(kestiva_desktop_bindings PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kestiva_desktop_bindings PUBLIC kestiva_shell kestiva_uiloop)

add_executable(kestiva-bindgen ${CMAKE_CURRENT_SOURCE_DIR}/bindgen.cc)
target_link_libraries(kestiva-bindgen PRIVATE kestiva_desktop_bindings)

# 1. The typed client, regenerated when the bound methods change.
set(bindings_ts ${KESTIVA_FRONTEND_DIR}/src/generated/bindings.ts)
add_custom_command(
  OUTPUT ${KESTIVA_FRONTEND_GEN}/bindings.stamp
  BYPRODUCTS ${bindings_ts}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KESTIVA_FRONTEND_DIR}/src/generated
  COMMAND kestiva-bindgen ${bindings_ts}
  COMMAND ${CMAKE_COMMAND} -E touch ${KESTIVA_FRONTEND_GEN}/bindings.stamp
  DEPENDS kestiva-bindgen
  COMMENT "Generating the frontend's client for the bound services")

# 2. npm packages, installed when node_modules is missing or the lock changed.
set(npm_marker ${KESTIVA_FRONTEND_DIR}/node_modules/.package-lock.json)
add_custom_command(
  OUTPUT ${npm_marker}
  COMMAND ${NPM_PROGRAM} ci --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${npm_marker}
  WORKING_DIRECTORY ${KESTIVA_FRONTEND_DIR}
  DEPENDS ${KESTIVA_FRONTEND_DIR}/package.json ${KESTIVA_FRONTEND_DIR}/package-lock.json
  COMMENT "Installing the frontend's npm packages")

# 3. The frontend build into frontend/dist.
file(GLOB_RECURSE frontend_sources CONFIGURE_DEPENDS
  ${KESTIVA_FRONTEND_DIR}/src/*.ts ${KESTIVA_FRONTEND_DIR}/public/*)
list(FILTER frontend_sources EXCLUDE REGEX "/src/generated/")
add_custom_command(
  OUTPUT ${KESTIVA_FRONTEND_GEN}/frontend.stamp
  COMMAND ${NPM_PROGRAM} run --silent build
  COMMAND ${CMAKE_COMMAND} -E touch ${KESTIVA_FRONTEND_GEN}/frontend.stamp
  WORKING_DIRECTORY ${KESTIVA_FRONTEND_DIR}
  DEPENDS ${frontend_sources} ${bindings_ts} ${KESTIVA_FRONTEND_GEN}/bindings.stamp ${npm_marker}
          ${KESTIVA_FRONTEND_DIR}/build.mjs ${KESTIVA_FRONTEND_DIR}/tsconfig.json
  COMMENT "Building the frontend")

# 4. dist/ as a GResource bundle compiled into the program.
set(gresource_xml ${KESTIVA_FRONTEND_GEN}/frontend.gresource.xml)
set(gresource_c ${KESTIVA_FRONTEND_GEN}/frontend_resources.c)
add_custom_command(
  OUTPUT ${gresource_c}
  COMMAND ${CMAKE_COMMAND} -DDIST=${KESTIVA_FRONTEND_DIR}/dist -DOUT=${gresource_xml}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/gresource.cmake
  COMMAND ${GLIB_COMPILE_RESOURCES} --sourcedir=${KESTIVA_FRONTEND_DIR}/dist --generate-source
          --c-name=kestiva_frontend --target=${gresource_c} ${gresource_xml}
  DEPENDS ${KESTIVA_FRONTEND_GEN}/frontend.stamp ${CMAKE_CURRENT_SOURCE_DIR}/gresource.cmake
  COMMENT "Embedding the frontend")

add_executable(kestiva ${CMAKE_CURRENT_SOURCE_DIR}/main.cc ${gresource_c})
set_source_files_properties(${gresource_c} PROPERTIES COMPILE_OPTIONS "-w")
target_link_libraries(kestiva PRIVATE kestiva_desktop_bindings kestiva_appdirs kestiva_logging kestiva_services_detached kestiva_services_ingest
  kestiva_db kestiva_encryption kestiva_uiloop kestiva_tasks)
set_target_properties(kestiva PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/desktop)
