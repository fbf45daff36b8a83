# The kestiva program, its frontend and the generator of the frontend's
# client. Everything here is ordinary build steps with dependencies, so an
# unchanged tree does no work.
if(NOT TARGET kestiva_shell)
  return()
endif()

find_program(NODE_PROGRAM node REQUIRED)
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)

# The frontend's sources stay read-only: npm installs into, the client is
# generated into and the bundle is built into the build folder.
set(KESTIVA_FRONTEND_DIR ${CMAKE_CURRENT_SOURCE_DIR}/frontend)
set(KESTIVA_FRONTEND_OUT ${CMAKE_CURRENT_BINARY_DIR}/frontend)
set(KESTIVA_FRONTEND_GEN ${CMAKE_CURRENT_BINARY_DIR}/frontend-gen)
file(MAKE_DIRECTORY ${KESTIVA_FRONTEND_OUT})
# An older build generated the client beside the sources, where the type
# checker would still find it before the fresh one.
if(EXISTS ${KESTIVA_FRONTEND_DIR}/src/generated)
  file(REMOVE_RECURSE ${KESTIVA_FRONTEND_DIR}/src/generated)
  message(STATUS "Removed desktop/frontend/src/generated, left by an older build")
endif()

file(GLOB bindings_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bindings*.cc)
list(FILTER bindings_srcs EXCLUDE REGEX "_test\\.cc$")
add_library(kestiva_desktop_bindings STATIC ${bindings_srcs})
target_include_directories(kestiva_desktop_bindings PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kestiva_desktop_bindings PUBLIC kestiva_shell kestiva_uiloop
  kestiva_services_accounts kestiva_services_autoconfig kestiva_services_sync kestiva_services_tabs_manage
  kestiva_services_tabs_bundles kestiva_wire kestiva_tray kestiva_appservices kestiva_services_monitoring kestiva_services_email kestiva_views kestiva_services_search kestiva_services_mailbox kestiva_services_content kestiva_services_export
  kestiva_services_sync_history kestiva_services_send kestiva_services_ai kestiva_services_learning kestiva_agentctl kestiva_services_allowlist kestiva_services_mcp
  kestiva_services_calendar kestiva_services_update kestiva_services_shellaudit kestiva_services_assistant kestiva_services_watch kestiva_services_work kestiva_services_agentactions kestiva_services_replydraft kestiva_services_intent
  kestiva_services_edition kestiva_services_receipts kestiva_services_senders kestiva_services_crossdevice kestiva_services_actionbox kestiva_services_lumbet
  kestiva_services_hubimages)
kestiva_fast_build(kestiva_desktop_bindings LIBRARY)

# The bound methods called as the page calls them, without a window.
if(KESTIVA_BUILD_TESTS)
  add_executable(desktop_bindings_test ${CMAKE_CURRENT_SOURCE_DIR}/bindings_mailtext_test.cc)
  target_link_libraries(desktop_bindings_test PRIVATE kestiva_desktop_bindings kestiva_db GTest::gtest GTest::gtest_main)
  kestiva_fast_build(desktop_bindings_test TEST)
  gtest_discover_tests(desktop_bindings_test PROPERTIES LABELS "desktop" DISCOVERY_TIMEOUT 60)
endif()

add_executable(kestiva-bindgen ${CMAKE_CURRENT_SOURCE_DIR}/bindgen.cc)
target_link_libraries(kestiva-bindgen PRIVATE kestiva_desktop_bindings)
kestiva_fast_build(kestiva-bindgen PROGRAM)

# 1. The typed client, regenerated when the bound methods change.
set(bindings_ts ${KESTIVA_FRONTEND_OUT}/src/generated/bindings.ts)
add_custom_command(
  OUTPUT ${KESTIVA_FRONTEND_GEN}/bindings.stamp
  BYPRODUCTS ${bindings_ts}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KESTIVA_FRONTEND_OUT}/src/generated
  COMMAND kestiva-bindgen ${bindings_ts}
  COMMAND ${CMAKE_COMMAND} -E touch ${KESTIVA_FRONTEND_GEN}/bindings.stamp
  DEPENDS kestiva-bindgen
  COMMENT "Generating the frontend's client for the bound services")

# 2. npm packages, installed when node_modules is missing or the lock changed.
kestiva_npm_ci(FROM ${KESTIVA_FRONTEND_DIR} INTO ${KESTIVA_FRONTEND_OUT} MARKER npm_marker
               COMMENT "Installing the frontend's npm packages")

# 3. The frontend build into <build>/desktop/frontend/dist.
file(GLOB_RECURSE frontend_sources CONFIGURE_DEPENDS
  ${KESTIVA_FRONTEND_DIR}/src/* ${KESTIVA_FRONTEND_DIR}/public/*)
add_custom_command(
  OUTPUT ${KESTIVA_FRONTEND_GEN}/frontend.stamp
  COMMAND ${NODE_PROGRAM} ${KESTIVA_FRONTEND_DIR}/build.mjs --out ${KESTIVA_FRONTEND_OUT}
  COMMAND ${CMAKE_COMMAND} -E touch ${KESTIVA_FRONTEND_GEN}/frontend.stamp
  WORKING_DIRECTORY ${KESTIVA_FRONTEND_OUT}
  DEPENDS ${frontend_sources} ${bindings_ts} ${KESTIVA_FRONTEND_GEN}/bindings.stamp ${npm_marker}
          ${KESTIVA_FRONTEND_DIR}/build.mjs ${KESTIVA_FRONTEND_DIR}/tsconfig.json
  COMMENT "Building the frontend")
add_custom_target(kestiva_frontend DEPENDS ${KESTIVA_FRONTEND_GEN}/frontend.stamp)
# The page's pure logic under Node's test runner, with the packages above.
add_test(NAME frontend_logic COMMAND ${NODE_PROGRAM} ${KESTIVA_FRONTEND_DIR}/test/run.mjs --out ${KESTIVA_FRONTEND_OUT})
set_tests_properties(frontend_logic PROPERTIES LABELS "frontend")
# The built page in the real window over a database on disk (Xvfb).
if(KESTIVA_BUILD_TESTS AND TARGET kestiva_shell_harness)
  add_library(kestiva_page_harness STATIC ${KESTIVA_FRONTEND_DIR}/e2e/page_harness.cc)
  target_link_libraries(kestiva_page_harness PUBLIC kestiva_desktop_bindings kestiva_shell_harness GTest::gtest)
  # Screenshots the page tests take are kept here for review.
  target_compile_definitions(kestiva_page_harness PRIVATE KESTIVA_FRONTEND_DIST="${KESTIVA_FRONTEND_OUT}/dist"
    KESTIVA_SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/screenshots")
  add_dependencies(kestiva_page_harness kestiva_frontend)
  add_executable(frontend_page_test ${KESTIVA_FRONTEND_DIR}/e2e/page_uitest.cc)
  target_link_libraries(frontend_page_test PRIVATE kestiva_page_harness)
  kestiva_fast_build(frontend_page_test TEST)
  gtest_discover_tests(frontend_page_test PROPERTIES LABELS "frontend" TIMEOUT 120 DISCOVERY_TIMEOUT 60)
  add_executable(frontend_compose_test ${KESTIVA_FRONTEND_DIR}/e2e/compose_uitest.cc)
  target_link_libraries(frontend_compose_test PRIVATE kestiva_page_harness kestiva_services_send kestiva_services_operations)
  kestiva_fast_build(frontend_compose_test TEST)
  gtest_discover_tests(frontend_compose_test PROPERTIES LABELS "frontend" TIMEOUT 180 DISCOVERY_TIMEOUT 60)
  add_executable(frontend_reader_test ${KESTIVA_FRONTEND_DIR}/e2e/reader_uitest.cc)
  target_link_libraries(frontend_reader_test PRIVATE kestiva_page_harness kestiva_services_ingest kestiva_net)
  kestiva_fast_build(frontend_reader_test TEST)
  gtest_discover_tests(frontend_reader_test PROPERTIES LABELS "frontend" TIMEOUT 120 DISCOVERY_TIMEOUT 60)
  add_executable(frontend_reader_sizes_test ${KESTIVA_FRONTEND_DIR}/e2e/reader_sizes_uitest.cc)
  target_link_libraries(frontend_reader_sizes_test PRIVATE kestiva_page_harness kestiva_services_ingest
    kestiva_services_search kestiva_mailprovider_imap kestiva_testing)
  kestiva_fast_build(frontend_reader_sizes_test TEST)
  gtest_discover_tests(frontend_reader_sizes_test PROPERTIES LABELS "frontend" TIMEOUT 180 DISCOVERY_TIMEOUT 60)
  add_executable(frontend_settings_test ${KESTIVA_FRONTEND_DIR}/e2e/settings_uitest.cc)
  target_link_libraries(frontend_settings_test PRIVATE kestiva_page_harness kestiva_fake_hub)
  kestiva_fast_build(frontend_settings_test TEST)
  gtest_discover_tests(frontend_settings_test PROPERTIES LABELS "frontend" TIMEOUT 120 DISCOVERY_TIMEOUT 60)
  add_executable(frontend_ai_test ${KESTIVA_FRONTEND_DIR}/e2e/ai_uitest.cc)
  # Its cloud-group case runs a sync server with its AI in process.
  target_link_libraries(frontend_ai_test PRIVATE kestiva_page_harness kestiva_agentctl kestiva_fake_model
    kestiva_services_hubagent kestiva_server_hubmail kestiva_server_hubai kestiva_server_cloudsync_testing
    kestiva_server_store_pg kestiva_testing kestiva_keys kestiva_services_actionbox)
  kestiva_fast_build(frontend_ai_test TEST)
  gtest_discover_tests(frontend_ai_test PROPERTIES LABELS "frontend" TIMEOUT 120 DISCOVERY_TIMEOUT 60)
  if(TARGET kestiva_mcp_peers)
    add_executable(frontend_connectors_test ${KESTIVA_FRONTEND_DIR}/e2e/connectors_uitest.cc)
    target_link_libraries(frontend_connectors_test PRIVATE kestiva_page_harness kestiva_services_mcp kestiva_mcp_peers kestiva_fake_oauth)
    kestiva_fast_build(frontend_connectors_test TEST)
    gtest_discover_tests(frontend_connectors_test PROPERTIES LABELS "frontend;mcp" TIMEOUT 120 DISCOVERY_TIMEOUT 60)
  endif()
  add_executable(frontend_calendar_test ${KESTIVA_FRONTEND_DIR}/e2e/calendar_uitest.cc)
  # Its provider-calendar case runs a sync server over fake_gcal in process.
  target_link_libraries(frontend_calendar_test PRIVATE kestiva_page_harness kestiva_calendarwiring kestiva_fake_hub_calendar
    kestiva_server_hubmail kestiva_server_cloudsync_testing kestiva_server_store_pg kestiva_fake_gcal
    kestiva_calendarapi_clients kestiva_netguard kestiva_testing)
  kestiva_fast_build(frontend_calendar_test TEST)
  gtest_discover_tests(frontend_calendar_test PROPERTIES LABELS "frontend" TIMEOUT 120 DISCOVERY_TIMEOUT 60)
  add_executable(frontend_edition_test ${KESTIVA_FRONTEND_DIR}/e2e/edition_uitest.cc)
  target_link_libraries(frontend_edition_test PRIVATE kestiva_page_harness)
  kestiva_fast_build(frontend_edition_test TEST)
  gtest_discover_tests(frontend_edition_test PROPERTIES LABELS "frontend" TIMEOUT 120 DISCOVERY_TIMEOUT 60)
  add_executable(frontend_highlights_test ${KESTIVA_FRONTEND_DIR}/e2e/highlights_uitest.cc)
  target_link_libraries(frontend_highlights_test PRIVATE kestiva_page_harness kestiva_services_assistant kestiva_services_replydraft
    kestiva_services_intent kestiva_services_mailbox)
  kestiva_fast_build(frontend_highlights_test TEST)
  gtest_discover_tests(frontend_highlights_test PROPERTIES LABELS "frontend" TIMEOUT 120 DISCOVERY_TIMEOUT 60)
  add_executable(frontend_localhub_test ${KESTIVA_FRONTEND_DIR}/e2e/localhub_uitest.cc)
  target_link_libraries(frontend_localhub_test PRIVATE kestiva_page_harness kestiva_localsync kestiva_testing)
  target_compile_definitions(frontend_localhub_test PRIVATE
    KESTIVA_FAKE_LOCALHUB="${PROJECT_SOURCE_DIR}/testing/fake_localhub/fake_localhub.py")
  kestiva_fast_build(frontend_localhub_test TEST)
  gtest_discover_tests(frontend_localhub_test PROPERTIES LABELS "frontend;localsync" TIMEOUT 120 DISCOVERY_TIMEOUT 60)
  # Against the real hub program (configured after the desktop; the target
  # is resolved when the build is generated).
  add_executable(frontend_crossdevice_test ${KESTIVA_FRONTEND_DIR}/e2e/crossdevice_uitest.cc)
  target_link_libraries(frontend_crossdevice_test PRIVATE kestiva_page_harness kestiva_services_crossdevice kestiva_testing
                        kestiva_tray)
  target_compile_definitions(frontend_crossdevice_test PRIVATE KESTIVA_SYNC_BINARY="$<TARGET_FILE:kestiva-sync>")
  add_dependencies(frontend_crossdevice_test kestiva-sync)
  kestiva_fast_build(frontend_crossdevice_test TEST)
  gtest_discover_tests(frontend_crossdevice_test PROPERTIES LABELS "frontend;crossdevice" TIMEOUT 180 DISCOVERY_TIMEOUT 60)
  add_executable(frontend_hubrepair_test ${KESTIVA_FRONTEND_DIR}/e2e/hubrepair_uitest.cc)
  target_link_libraries(frontend_hubrepair_test PRIVATE kestiva_page_harness kestiva_services_crossdevice kestiva_testing
                        kestiva_fake_hub kestiva_fake_hub_pairing kestiva_fake_hub_records kestiva_fake_hub_sealed
                        kestiva_tray)
  kestiva_fast_build(frontend_hubrepair_test TEST)
  gtest_discover_tests(frontend_hubrepair_test PROPERTIES LABELS "frontend;crossdevice" TIMEOUT 120 DISCOVERY_TIMEOUT 60)
  add_executable(frontend_hubsetup_test ${KESTIVA_FRONTEND_DIR}/e2e/hubsetup_uitest.cc)
  target_link_libraries(frontend_hubsetup_test PRIVATE kestiva_page_harness kestiva_services_crossdevice kestiva_testing
                        kestiva_fake_hub kestiva_fake_hub_pairing kestiva_fake_hub_records kestiva_fake_hub_sealed)
  target_compile_definitions(frontend_hubsetup_test PRIVATE KESTIVA_SYNC_BINARY="$<TARGET_FILE:kestiva-sync>")
  add_dependencies(frontend_hubsetup_test kestiva-sync)
  kestiva_fast_build(frontend_hubsetup_test TEST)
  gtest_discover_tests(frontend_hubsetup_test PROPERTIES LABELS "frontend;crossdevice" TIMEOUT 180 DISCOVERY_TIMEOUT 60)
  # Cloud mode against the hub's real mail routes in process.
  add_executable(frontend_cloudmode_test ${KESTIVA_FRONTEND_DIR}/e2e/cloudmode_uitest.cc)
  target_link_libraries(frontend_cloudmode_test PRIVATE kestiva_page_harness kestiva_services_crossdevice
    kestiva_services_cloudpull kestiva_services_sync_history kestiva_server_api kestiva_server_store_pg
    kestiva_server_transport kestiva_db kestiva_testing)
  kestiva_fast_build(frontend_cloudmode_test TEST)
  gtest_discover_tests(frontend_cloudmode_test PROPERTIES LABELS "frontend;cloudpull" TIMEOUT 180 DISCOVERY_TIMEOUT 60)
  add_executable(frontend_cloudactions_test ${KESTIVA_FRONTEND_DIR}/e2e/cloudactions_uitest.cc)
  target_link_libraries(frontend_cloudactions_test PRIVATE kestiva_page_harness kestiva_services_cloudroute
    kestiva_services_crossdevice kestiva_services_cloudpull kestiva_services_mailbox kestiva_services_operations
    kestiva_server_api kestiva_server_hubmail kestiva_server_cloudsync kestiva_server_cloudsync_testing
    kestiva_server_store kestiva_server_store_pg kestiva_server_vault kestiva_server_auth kestiva_server_transport
    kestiva_services_ingest kestiva_mailprovider_imap kestiva_netguard kestiva_db kestiva_testing)
  kestiva_fast_build(frontend_cloudactions_test TEST)
  gtest_discover_tests(frontend_cloudactions_test PROPERTIES LABELS "frontend;cloudroute" TIMEOUT 180 DISCOVERY_TIMEOUT 60)
  add_executable(frontend_imageprivacy_test ${KESTIVA_FRONTEND_DIR}/e2e/imageprivacy_uitest.cc)
  target_link_libraries(frontend_imageprivacy_test PRIVATE kestiva_page_harness kestiva_services_hubimages
    kestiva_services_ingest kestiva_fake_imagehost kestiva_testing)
  target_compile_definitions(frontend_imageprivacy_test PRIVATE KESTIVA_SYNC_BINARY="$<TARGET_FILE:kestiva-sync>")
  add_dependencies(frontend_imageprivacy_test kestiva-sync)
  kestiva_fast_build(frontend_imageprivacy_test TEST)
  gtest_discover_tests(frontend_imageprivacy_test PROPERTIES LABELS "frontend;imageprivacy" TIMEOUT 180 DISCOVERY_TIMEOUT 60)
  add_executable(frontend_imagesync_test ${KESTIVA_FRONTEND_DIR}/e2e/imagesync_uitest.cc)
  target_link_libraries(frontend_imagesync_test PRIVATE kestiva_page_harness kestiva_services_hubimages
    kestiva_services_crossdevice kestiva_services_imageprefs kestiva_services_ingest kestiva_fake_imagehost
    kestiva_testing)
  target_compile_definitions(frontend_imagesync_test PRIVATE KESTIVA_SYNC_BINARY="$<TARGET_FILE:kestiva-sync>")
  add_dependencies(frontend_imagesync_test kestiva-sync)
  kestiva_fast_build(frontend_imagesync_test TEST)
  gtest_discover_tests(frontend_imagesync_test PROPERTIES LABELS "frontend;imageprivacy;crossdevice" TIMEOUT 180
                       DISCOVERY_TIMEOUT 60)
  add_executable(frontend_update_test ${KESTIVA_FRONTEND_DIR}/e2e/update_uitest.cc)
  target_link_libraries(frontend_update_test PRIVATE kestiva_page_harness kestiva_services_update kestiva_services_shellaudit
    kestiva_fake_update)
  kestiva_fast_build(frontend_update_test TEST)
  gtest_discover_tests(frontend_update_test PROPERTIES LABELS "frontend;services" TIMEOUT 120 DISCOVERY_TIMEOUT 60)
  add_executable(frontend_senders_test ${KESTIVA_FRONTEND_DIR}/e2e/senders_uitest.cc)
  target_link_libraries(frontend_senders_test PRIVATE kestiva_page_harness kestiva_services_senders kestiva_services_watch)
  kestiva_fast_build(frontend_senders_test TEST)
  gtest_discover_tests(frontend_senders_test PROPERTIES LABELS "frontend;senders" TIMEOUT 120 DISCOVERY_TIMEOUT 60)
  add_executable(frontend_agentwork_test ${KESTIVA_FRONTEND_DIR}/e2e/agentwork_uitest.cc)
  target_link_libraries(frontend_agentwork_test PRIVATE kestiva_page_harness kestiva_services_assistant
    kestiva_services_agentactions kestiva_services_watch kestiva_services_work kestiva_fake_model)
  kestiva_fast_build(frontend_agentwork_test TEST)
  gtest_discover_tests(frontend_agentwork_test PROPERTIES LABELS "frontend;services" TIMEOUT 120 DISCOVERY_TIMEOUT 60)
  add_executable(frontend_phone_test ${KESTIVA_FRONTEND_DIR}/e2e/phone_uitest.cc)
  target_link_libraries(frontend_phone_test PRIVATE kestiva_page_harness kestiva_services_lumbet kestiva_fake_hub_lumbet
    kestiva_testing kestiva_lumbetwiring)
  kestiva_fast_build(frontend_phone_test TEST)
  gtest_discover_tests(frontend_phone_test PROPERTIES LABELS "frontend;lumbet" TIMEOUT 120 DISCOVERY_TIMEOUT 60)
  add_executable(frontend_actionbox_test ${KESTIVA_FRONTEND_DIR}/e2e/actionbox_uitest.cc)
  target_link_libraries(frontend_actionbox_test PRIVATE kestiva_page_harness kestiva_services_actionbox
    kestiva_services_mailbox)
  kestiva_fast_build(frontend_actionbox_test TEST)
  gtest_discover_tests(frontend_actionbox_test PROPERTIES LABELS "frontend;actionbox" TIMEOUT 120 DISCOVERY_TIMEOUT 60)
  add_executable(frontend_monitor_test ${KESTIVA_FRONTEND_DIR}/e2e/monitor_uitest.cc)
  target_link_libraries(frontend_monitor_test PRIVATE kestiva_page_harness kestiva_services_monitoring
    kestiva_services_sync kestiva_services_autoconfig kestiva_mailprovider_imap kestiva_testing)
  kestiva_fast_build(frontend_monitor_test TEST)
  gtest_discover_tests(frontend_monitor_test PROPERTIES LABELS "frontend;monitor" TIMEOUT 300 DISCOVERY_TIMEOUT 60)
  add_executable(frontend_clips_test ${KESTIVA_FRONTEND_DIR}/e2e/clips_uitest.cc)
  target_link_libraries(frontend_clips_test PRIVATE kestiva_page_harness kestiva_services_email kestiva_services_content
    kestiva_services_ingest kestiva_services_actionbox kestiva_services_mailbox)
  kestiva_fast_build(frontend_clips_test TEST)
  gtest_discover_tests(frontend_clips_test PROPERTIES LABELS "frontend" TIMEOUT 180 DISCOVERY_TIMEOUT 60)
endif()

# 4. dist/ as a GResource bundle compiled into the program.
set(gresource_xml ${KESTIVA_FRONTEND_GEN}/frontend.gresource.xml)
set(gresource_c ${KESTIVA_FRONTEND_GEN}/frontend_resources.c)
add_custom_command(
  OUTPUT ${gresource_c}
  COMMAND ${CMAKE_COMMAND} -DDIST=${KESTIVA_FRONTEND_OUT}/dist -DOUT=${gresource_xml}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/gresource.cmake
  COMMAND ${GLIB_COMPILE_RESOURCES} --sourcedir=${KESTIVA_FRONTEND_OUT}/dist --generate-source
          --c-name=kestiva_frontend --target=${gresource_c} ${gresource_xml}
  DEPENDS ${KESTIVA_FRONTEND_GEN}/frontend.stamp ${CMAKE_CURRENT_SOURCE_DIR}/gresource.cmake
  COMMENT "Embedding the frontend")

# The program's own objects, kept apart from its link so that the update
# program test can link copies of it with other build values (below).
# main.cc keeps the order of start-up and shutdown; each area's services
# and hooks are made in a main_<area>.cc beside it.
file(GLOB program_area_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/main_*.cc)
add_library(kestiva_program OBJECT ${CMAKE_CURRENT_SOURCE_DIR}/main.cc ${program_area_srcs} ${gresource_c})
set_source_files_properties(${gresource_c} PROPERTIES COMPILE_OPTIONS "-w" SKIP_PRECOMPILE_HEADERS ON)
target_link_libraries(kestiva_program PUBLIC kestiva_desktop_bindings kestiva_join kestiva_appdirs kestiva_logging kestiva_services_detached kestiva_services_ingest kestiva_services_ingest_batch kestiva_services_allowlist kestiva_services_patterns
  kestiva_db kestiva_encryption kestiva_uiloop kestiva_tasks kestiva_tray kestiva_version kestiva_platform kestiva_services_monitoring kestiva_loops kestiva_synchooks kestiva_boot kestiva_localsync kestiva_pushdoorbell kestiva_startenv
  kestiva_services_operations kestiva_services_cloudroute kestiva_services_mailbox kestiva_services_content kestiva_services_export kestiva_mailprovider_factory
  kestiva_services_sync_history kestiva_services_send kestiva_services_compose kestiva_agentctl kestiva_wiring kestiva_services_mcp kestiva_calendarwiring
  kestiva_services_update kestiva_usageping kestiva_services_assistant kestiva_services_replydraft kestiva_services_intent
  kestiva_lumbetwiring)
kestiva_fast_build(kestiva_program PROGRAM)
add_executable(kestiva)
target_link_libraries(kestiva PRIVATE kestiva_program)
kestiva_fast_build(kestiva PROGRAM)
set_target_properties(kestiva PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/desktop)

# The built program end to end against Dovecot and the SMTP test server,
# driven through its automation door (its own Xvfb and session bus).
# The long runs (TIMEOUT 900 COST 100: a minute or more each) carry a COST so that a
# fresh run, which has no timings of earlier runs, starts them first rather
# than leaving them as the run's tail.
if(KESTIVA_BUILD_TESTS AND TARGET kestiva_shell_harness AND TARGET kestiva_testing)
  add_executable(frontend_program_test ${KESTIVA_FRONTEND_DIR}/e2e/program_uitest.cc)
  target_link_libraries(frontend_program_test PRIVATE kestiva_shell_harness kestiva_testing GTest::gtest)
  target_compile_definitions(frontend_program_test PRIVATE KESTIVA_PROGRAM="$<TARGET_FILE:kestiva>")
  add_dependencies(frontend_program_test kestiva)
  kestiva_fast_build(frontend_program_test TEST)
  gtest_discover_tests(frontend_program_test PROPERTIES LABELS "frontend" TIMEOUT 300 DISCOVERY_TIMEOUT 60)
  # The window read through the accessibility bus, as a screen reader reads it.
  add_executable(frontend_accessibility_program_test ${KESTIVA_FRONTEND_DIR}/e2e/accessibility_program_uitest.cc)
  target_link_libraries(frontend_accessibility_program_test PRIVATE kestiva_shell_harness kestiva_testing
    GTest::gtest)
  target_compile_definitions(frontend_accessibility_program_test PRIVATE KESTIVA_PROGRAM="$<TARGET_FILE:kestiva>")
  add_dependencies(frontend_accessibility_program_test kestiva)
  kestiva_fast_build(frontend_accessibility_program_test TEST)
  gtest_discover_tests(frontend_accessibility_program_test PROPERTIES LABELS "frontend" TIMEOUT 300
    DISCOVERY_TIMEOUT 60)
  add_executable(frontend_compose_program_test ${KESTIVA_FRONTEND_DIR}/e2e/compose_program_uitest.cc)
  target_link_libraries(frontend_compose_program_test PRIVATE kestiva_shell_harness kestiva_testing GTest::gtest
    PkgConfig::GMIME)
  target_compile_definitions(frontend_compose_program_test PRIVATE KESTIVA_PROGRAM="$<TARGET_FILE:kestiva>")
  add_dependencies(frontend_compose_program_test kestiva)
  kestiva_fast_build(frontend_compose_program_test TEST)
  gtest_discover_tests(frontend_compose_program_test PROPERTIES LABELS "frontend" TIMEOUT 600 DISCOVERY_TIMEOUT 60)
  # What a restart of the program leaves as it was.
  add_executable(frontend_restart_program_test ${KESTIVA_FRONTEND_DIR}/e2e/restart_program_uitest.cc)
  target_link_libraries(frontend_restart_program_test PRIVATE kestiva_shell_harness kestiva_testing GTest::gtest
    SQLite::SQLite3)
  target_compile_definitions(frontend_restart_program_test PRIVATE KESTIVA_PROGRAM="$<TARGET_FILE:kestiva>")
  add_dependencies(frontend_restart_program_test kestiva)
  kestiva_fast_build(frontend_restart_program_test TEST)
  gtest_discover_tests(frontend_restart_program_test PROPERTIES LABELS "frontend" TIMEOUT 600 DISCOVERY_TIMEOUT 60)
  # Sends and their Sent copies across kills of the program and a full
  # mailbox.
  add_executable(frontend_sent_copy_program_test ${KESTIVA_FRONTEND_DIR}/e2e/sent_copy_program_uitest.cc)
  target_link_libraries(frontend_sent_copy_program_test PRIVATE kestiva_shell_harness kestiva_testing GTest::gtest
    SQLite::SQLite3)
  target_compile_definitions(frontend_sent_copy_program_test PRIVATE KESTIVA_PROGRAM="$<TARGET_FILE:kestiva>")
  add_dependencies(frontend_sent_copy_program_test kestiva)
  kestiva_fast_build(frontend_sent_copy_program_test TEST)
  gtest_discover_tests(frontend_sent_copy_program_test PROPERTIES LABELS "frontend" TIMEOUT 900 COST 100 DISCOVERY_TIMEOUT 60)
  # Changes and sends made while the mail server is away.
  add_executable(frontend_outage_program_test ${KESTIVA_FRONTEND_DIR}/e2e/outage_program_uitest.cc)
  target_link_libraries(frontend_outage_program_test PRIVATE kestiva_shell_harness kestiva_testing GTest::gtest
    SQLite::SQLite3)
  target_compile_definitions(frontend_outage_program_test PRIVATE KESTIVA_PROGRAM="$<TARGET_FILE:kestiva>")
  add_dependencies(frontend_outage_program_test kestiva)
  kestiva_fast_build(frontend_outage_program_test TEST)
  gtest_discover_tests(frontend_outage_program_test PROPERTIES LABELS "frontend" TIMEOUT 900 COST 100 DISCOVERY_TIMEOUT 60)
  # Mail servers that answer and ask to be tried later.
  add_executable(frontend_later_program_test ${KESTIVA_FRONTEND_DIR}/e2e/later_program_uitest.cc)
  target_link_libraries(frontend_later_program_test PRIVATE kestiva_shell_harness kestiva_testing GTest::gtest
    SQLite::SQLite3)
  target_compile_definitions(frontend_later_program_test PRIVATE KESTIVA_PROGRAM="$<TARGET_FILE:kestiva>")
  add_dependencies(frontend_later_program_test kestiva)
  kestiva_fast_build(frontend_later_program_test TEST)
  gtest_discover_tests(frontend_later_program_test PROPERTIES LABELS "frontend" TIMEOUT 900 COST 100 DISCOVERY_TIMEOUT 60)
  # Something other than the IMAP server answering at its address.
  add_executable(frontend_foreign_program_test ${KESTIVA_FRONTEND_DIR}/e2e/foreign_program_uitest.cc)
  target_link_libraries(frontend_foreign_program_test PRIVATE kestiva_shell_harness kestiva_testing GTest::gtest
    SQLite::SQLite3)
  target_compile_definitions(frontend_foreign_program_test PRIVATE KESTIVA_PROGRAM="$<TARGET_FILE:kestiva>")
  add_dependencies(frontend_foreign_program_test kestiva)
  kestiva_fast_build(frontend_foreign_program_test TEST)
  gtest_discover_tests(frontend_foreign_program_test PROPERTIES LABELS "frontend" TIMEOUT 1200 COST 100 DISCOVERY_TIMEOUT 60)
  # Changes and sends that wait for a sign-in the server refused or cut off,
  # and servers slow to answer the sign-in or the end of a message.
  add_executable(frontend_signin_program_test ${KESTIVA_FRONTEND_DIR}/e2e/signin_program_uitest.cc)
  target_link_libraries(frontend_signin_program_test PRIVATE kestiva_shell_harness kestiva_testing GTest::gtest
    SQLite::SQLite3)
  target_compile_definitions(frontend_signin_program_test PRIVATE KESTIVA_PROGRAM="$<TARGET_FILE:kestiva>")
  add_dependencies(frontend_signin_program_test kestiva)
  kestiva_fast_build(frontend_signin_program_test TEST)
  gtest_discover_tests(frontend_signin_program_test PROPERTIES LABELS "frontend" TIMEOUT 1200 COST 100 DISCOVERY_TIMEOUT 60)
  # A send the mail server refuses after its data, and Cancel sending on it.
  add_executable(frontend_refusal_program_test ${KESTIVA_FRONTEND_DIR}/e2e/refusal_program_uitest.cc)
  target_link_libraries(frontend_refusal_program_test PRIVATE kestiva_shell_harness kestiva_testing GTest::gtest
    SQLite::SQLite3)
  target_compile_definitions(frontend_refusal_program_test PRIVATE KESTIVA_PROGRAM="$<TARGET_FILE:kestiva>")
  add_dependencies(frontend_refusal_program_test kestiva)
  kestiva_fast_build(frontend_refusal_program_test TEST)
  gtest_discover_tests(frontend_refusal_program_test PROPERTIES LABELS "frontend" TIMEOUT 600 DISCOVERY_TIMEOUT 60)
  # A change the mail server refuses for good is shown as the server has it,
  # and "Retry all" beside a send that may have gone never sends it again.
  add_executable(frontend_failed_change_program_test ${KESTIVA_FRONTEND_DIR}/e2e/failed_change_program_uitest.cc)
  target_link_libraries(frontend_failed_change_program_test PRIVATE kestiva_shell_harness kestiva_testing GTest::gtest
    SQLite::SQLite3)
  target_compile_definitions(frontend_failed_change_program_test PRIVATE KESTIVA_PROGRAM="$<TARGET_FILE:kestiva>")
  add_dependencies(frontend_failed_change_program_test kestiva)
  kestiva_fast_build(frontend_failed_change_program_test TEST)
  gtest_discover_tests(frontend_failed_change_program_test PROPERTIES LABELS "frontend" TIMEOUT 900 DISCOVERY_TIMEOUT 60)
  # Mail another IMAP client filed away is where the server has it: in the
  # folders' lists, the search rows and the in: searches.
  add_executable(frontend_moved_elsewhere_program_test ${KESTIVA_FRONTEND_DIR}/e2e/moved_elsewhere_program_uitest.cc)
  target_link_libraries(frontend_moved_elsewhere_program_test PRIVATE kestiva_shell_harness kestiva_testing GTest::gtest
    SQLite::SQLite3)
  target_compile_definitions(frontend_moved_elsewhere_program_test PRIVATE KESTIVA_PROGRAM="$<TARGET_FILE:kestiva>")
  add_dependencies(frontend_moved_elsewhere_program_test kestiva)
  kestiva_fast_build(frontend_moved_elsewhere_program_test TEST)
  gtest_discover_tests(frontend_moved_elsewhere_program_test PROPERTIES LABELS "frontend" TIMEOUT 900
    DISCOVERY_TIMEOUT 60)
  # What waits for a later try goes soon after a link that went away under a
  # live session comes back (a network of the test's own).
  add_executable(frontend_return_program_test ${KESTIVA_FRONTEND_DIR}/e2e/return_program_uitest.cc)
  target_link_libraries(frontend_return_program_test PRIVATE kestiva_shell_harness kestiva_testing GTest::gtest
    SQLite::SQLite3)
  target_compile_definitions(frontend_return_program_test PRIVATE KESTIVA_PROGRAM="$<TARGET_FILE:kestiva>")
  add_dependencies(frontend_return_program_test kestiva)
  kestiva_fast_build(frontend_return_program_test TEST)
  kestiva_own_network(frontend_return_program_test)
  gtest_discover_tests(frontend_return_program_test PROPERTIES LABELS "frontend" TIMEOUT 1200 COST 100 DISCOVERY_TIMEOUT 60)
  # A send waiting for its server, cancelled back to Drafts and sent again.
  add_executable(frontend_cancel_program_test ${KESTIVA_FRONTEND_DIR}/e2e/cancel_program_uitest.cc)
  target_link_libraries(frontend_cancel_program_test PRIVATE kestiva_shell_harness kestiva_testing GTest::gtest
    SQLite::SQLite3 PkgConfig::GMIME)
  target_compile_definitions(frontend_cancel_program_test PRIVATE KESTIVA_PROGRAM="$<TARGET_FILE:kestiva>")
  add_dependencies(frontend_cancel_program_test kestiva)
  kestiva_fast_build(frontend_cancel_program_test TEST)
  gtest_discover_tests(frontend_cancel_program_test PROPERTIES LABELS "frontend" TIMEOUT 600 DISCOVERY_TIMEOUT 60)
  # Answering an invitation while the account's password is refused.
  add_executable(frontend_invitation_program_test ${KESTIVA_FRONTEND_DIR}/e2e/invitation_program_uitest.cc)
  target_link_libraries(frontend_invitation_program_test PRIVATE kestiva_shell_harness kestiva_testing GTest::gtest
    SQLite::SQLite3)
  target_compile_definitions(frontend_invitation_program_test PRIVATE KESTIVA_PROGRAM="$<TARGET_FILE:kestiva>")
  add_dependencies(frontend_invitation_program_test kestiva)
  kestiva_fast_build(frontend_invitation_program_test TEST)
  gtest_discover_tests(frontend_invitation_program_test PROPERTIES LABELS "frontend" TIMEOUT 900 COST 100 DISCOVERY_TIMEOUT 60)
  # Every action on a conversation against every way one is opened.
  add_executable(frontend_actions_program_test ${KESTIVA_FRONTEND_DIR}/e2e/actions_program_uitest.cc)
  target_link_libraries(frontend_actions_program_test PRIVATE kestiva_shell_harness kestiva_testing kestiva_fake_model
    GTest::gtest SQLite::SQLite3)
  target_compile_definitions(frontend_actions_program_test PRIVATE KESTIVA_PROGRAM="$<TARGET_FILE:kestiva>")
  add_dependencies(frontend_actions_program_test kestiva)
  kestiva_fast_build(frontend_actions_program_test TEST)
  gtest_discover_tests(frontend_actions_program_test PROPERTIES LABELS "frontend" TIMEOUT 900 COST 100 DISCOVERY_TIMEOUT 60)
  add_executable(frontend_join_mail_program_test ${KESTIVA_FRONTEND_DIR}/e2e/join_mail_program_uitest.cc)
  target_link_libraries(frontend_join_mail_program_test PRIVATE kestiva_shell_harness kestiva_testing kestiva_join
    kestiva_mailheader GTest::gtest)
  target_compile_definitions(frontend_join_mail_program_test PRIVATE KESTIVA_PROGRAM="$<TARGET_FILE:kestiva>")
  add_dependencies(frontend_join_mail_program_test kestiva)
  kestiva_fast_build(frontend_join_mail_program_test TEST)
  gtest_discover_tests(frontend_join_mail_program_test PROPERTIES LABELS "frontend" TIMEOUT 300 DISCOVERY_TIMEOUT 60)
  add_executable(frontend_resume_program_test ${KESTIVA_FRONTEND_DIR}/e2e/resume_program_uitest.cc)
  target_link_libraries(frontend_resume_program_test PRIVATE kestiva_shell_harness kestiva_testing GTest::gtest
    SQLite::SQLite3)
  target_compile_definitions(frontend_resume_program_test PRIVATE KESTIVA_PROGRAM="$<TARGET_FILE:kestiva>")
  add_dependencies(frontend_resume_program_test kestiva)
  kestiva_fast_build(frontend_resume_program_test TEST)
  gtest_discover_tests(frontend_resume_program_test PROPERTIES LABELS "frontend" TIMEOUT 300 DISCOVERY_TIMEOUT 60)
  add_executable(frontend_screen_program_test ${KESTIVA_FRONTEND_DIR}/e2e/screen_program_uitest.cc)
  target_link_libraries(frontend_screen_program_test PRIVATE kestiva_shell_harness kestiva_testing GTest::gtest)
  target_compile_definitions(frontend_screen_program_test PRIVATE KESTIVA_PROGRAM="$<TARGET_FILE:kestiva>")
  add_dependencies(frontend_screen_program_test kestiva)
  kestiva_fast_build(frontend_screen_program_test TEST)
  gtest_discover_tests(frontend_screen_program_test PROPERTIES LABELS "frontend" TIMEOUT 300 DISCOVERY_TIMEOUT 60)
  # The reader with a report of 20 MB of HTML, and keys pressed while the
  # page could not answer.
  add_executable(frontend_reader_huge_program_test ${KESTIVA_FRONTEND_DIR}/e2e/reader_huge_program_uitest.cc)
  target_link_libraries(frontend_reader_huge_program_test PRIVATE kestiva_shell_harness kestiva_testing GTest::gtest
    SQLite::SQLite3)
  target_compile_definitions(frontend_reader_huge_program_test PRIVATE KESTIVA_PROGRAM="$<TARGET_FILE:kestiva>")
  add_dependencies(frontend_reader_huge_program_test kestiva)
  kestiva_fast_build(frontend_reader_huge_program_test TEST)
  gtest_discover_tests(frontend_reader_huge_program_test PROPERTIES LABELS "frontend" TIMEOUT 1200
    DISCOVERY_TIMEOUT 60)
  # Local search over a log of 30 MB, and the window closed while the box
  # searches it.
  add_executable(frontend_search_huge_program_test ${KESTIVA_FRONTEND_DIR}/e2e/search_huge_program_uitest.cc)
  target_link_libraries(frontend_search_huge_program_test PRIVATE kestiva_shell_harness kestiva_testing GTest::gtest
    SQLite::SQLite3)
  target_compile_definitions(frontend_search_huge_program_test PRIVATE KESTIVA_PROGRAM="$<TARGET_FILE:kestiva>")
  add_dependencies(frontend_search_huge_program_test kestiva)
  kestiva_fast_build(frontend_search_huge_program_test TEST)
  gtest_discover_tests(frontend_search_huge_program_test PROPERTIES LABELS "frontend" TIMEOUT 300
    DISCOVERY_TIMEOUT 60)
  add_executable(frontend_renumber_program_test ${KESTIVA_FRONTEND_DIR}/e2e/renumber_program_uitest.cc)
  target_link_libraries(frontend_renumber_program_test PRIVATE kestiva_shell_harness kestiva_testing GTest::gtest
    SQLite::SQLite3)
  target_compile_definitions(frontend_renumber_program_test PRIVATE KESTIVA_PROGRAM="$<TARGET_FILE:kestiva>")
  add_dependencies(frontend_renumber_program_test kestiva)
  kestiva_fast_build(frontend_renumber_program_test TEST)
  gtest_discover_tests(frontend_renumber_program_test PROPERTIES LABELS "frontend" TIMEOUT 600 DISCOVERY_TIMEOUT 60)
  # Folders renamed and deleted on the server, its restart and its silence.
  add_executable(frontend_folders_program_test ${KESTIVA_FRONTEND_DIR}/e2e/folders_program_uitest.cc)
  target_link_libraries(frontend_folders_program_test PRIVATE kestiva_shell_harness kestiva_testing GTest::gtest
    SQLite::SQLite3)
  target_compile_definitions(frontend_folders_program_test PRIVATE KESTIVA_PROGRAM="$<TARGET_FILE:kestiva>")
  add_dependencies(frontend_folders_program_test kestiva)
  kestiva_fast_build(frontend_folders_program_test TEST)
  gtest_discover_tests(frontend_folders_program_test PROPERTIES LABELS "frontend" TIMEOUT 900 COST 100 DISCOVERY_TIMEOUT 60)
  # An account's server whose certificate, password and sign-in service
  # change while the window runs.
  add_executable(frontend_account_problems_program_test ${KESTIVA_FRONTEND_DIR}/e2e/account_problems_program_uitest.cc)
  target_link_libraries(frontend_account_problems_program_test PRIVATE kestiva_shell_harness kestiva_testing
    GTest::gtest SQLite::SQLite3)
  target_compile_definitions(frontend_account_problems_program_test PRIVATE KESTIVA_PROGRAM="$<TARGET_FILE:kestiva>")
  add_dependencies(frontend_account_problems_program_test kestiva)
  kestiva_fast_build(frontend_account_problems_program_test TEST)
  gtest_discover_tests(frontend_account_problems_program_test PROPERTIES LABELS "frontend" TIMEOUT 900 COST 100
    DISCOVERY_TIMEOUT 60)
  # Two desktops, the hub and the relay, each the real program.
  add_executable(frontend_sync_program_test ${KESTIVA_FRONTEND_DIR}/e2e/sync_program_uitest.cc)
  target_link_libraries(frontend_sync_program_test PRIVATE kestiva_shell_harness kestiva_testing kestiva_encryption
    GTest::gtest GTest::gtest_main SQLite::SQLite3)
  # The phone is the phone app in Debian's Chromium, driven by a script
  # beside the test with the phone app's npm packages (built with the hub).
  target_compile_definitions(frontend_sync_program_test PRIVATE KESTIVA_PROGRAM="$<TARGET_FILE:kestiva>"
    KESTIVA_SYNC_PROGRAM="$<TARGET_FILE:kestiva-sync>" KESTIVA_RELAY_PROGRAM="$<TARGET_FILE:kestiva-relay>"
    KESTIVA_NODE_PROGRAM="${NODE_PROGRAM}" KESTIVA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KESTIVA_PHONE_SCRIPT="${KESTIVA_FRONTEND_DIR}/e2e/phone_program.mjs"
    KESTIVA_LUMBET_OUT="${PROJECT_BINARY_DIR}/server/internal/lumbetui/web")
  add_dependencies(frontend_sync_program_test kestiva kestiva-sync kestiva-relay)
  kestiva_fast_build(frontend_sync_program_test TEST)
  gtest_discover_tests(frontend_sync_program_test PROPERTIES LABELS "frontend" TIMEOUT 900 COST 100 DISCOVERY_TIMEOUT 60)
  # The same programs with one desktop and the phone: the phone's lists
  # against the desktop's changes and the hub's trouble with its mail server.
  add_executable(frontend_phone_lists_program_test ${KESTIVA_FRONTEND_DIR}/e2e/phone_lists_program_uitest.cc)
  target_link_libraries(frontend_phone_lists_program_test PRIVATE kestiva_shell_harness kestiva_testing
    GTest::gtest GTest::gtest_main SQLite::SQLite3)
  target_compile_definitions(frontend_phone_lists_program_test PRIVATE KESTIVA_PROGRAM="$<TARGET_FILE:kestiva>"
    KESTIVA_SYNC_PROGRAM="$<TARGET_FILE:kestiva-sync>" KESTIVA_RELAY_PROGRAM="$<TARGET_FILE:kestiva-relay>"
    KESTIVA_NODE_PROGRAM="${NODE_PROGRAM}" KESTIVA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KESTIVA_PHONE_SCRIPT="${KESTIVA_FRONTEND_DIR}/e2e/phone_program.mjs"
    KESTIVA_LUMBET_OUT="${PROJECT_BINARY_DIR}/server/internal/lumbetui/web")
  add_dependencies(frontend_phone_lists_program_test kestiva kestiva-sync kestiva-relay)
  kestiva_fast_build(frontend_phone_lists_program_test TEST)
  gtest_discover_tests(frontend_phone_lists_program_test PROPERTIES LABELS "frontend" TIMEOUT 900 COST 100
    DISCOVERY_TIMEOUT 60)
  # The same programs: an open phone page while the hub takes in a new
  # account, and while its live stream falls silent.
  add_executable(frontend_phone_follow_program_test ${KESTIVA_FRONTEND_DIR}/e2e/phone_follow_program_uitest.cc)
  target_link_libraries(frontend_phone_follow_program_test PRIVATE kestiva_shell_harness kestiva_testing
    GTest::gtest GTest::gtest_main SQLite::SQLite3)
  target_compile_definitions(frontend_phone_follow_program_test PRIVATE KESTIVA_PROGRAM="$<TARGET_FILE:kestiva>"
    KESTIVA_SYNC_PROGRAM="$<TARGET_FILE:kestiva-sync>" KESTIVA_RELAY_PROGRAM="$<TARGET_FILE:kestiva-relay>"
    KESTIVA_NODE_PROGRAM="${NODE_PROGRAM}" KESTIVA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KESTIVA_PHONE_SCRIPT="${KESTIVA_FRONTEND_DIR}/e2e/phone_program.mjs"
    KESTIVA_LUMBET_OUT="${PROJECT_BINARY_DIR}/server/internal/lumbetui/web")
  add_dependencies(frontend_phone_follow_program_test kestiva kestiva-sync kestiva-relay)
  kestiva_fast_build(frontend_phone_follow_program_test TEST)
  gtest_discover_tests(frontend_phone_follow_program_test PROPERTIES LABELS "frontend" TIMEOUT 900 COST 100
    DISCOVERY_TIMEOUT 60)
  # The same programs: a new mail, a reply and a forward from the phone.
  add_executable(frontend_phone_sends_program_test ${KESTIVA_FRONTEND_DIR}/e2e/phone_sends_program_uitest.cc)
  target_link_libraries(frontend_phone_sends_program_test PRIVATE kestiva_shell_harness kestiva_testing
    GTest::gtest GTest::gtest_main SQLite::SQLite3)
  target_compile_definitions(frontend_phone_sends_program_test PRIVATE KESTIVA_PROGRAM="$<TARGET_FILE:kestiva>"
    KESTIVA_SYNC_PROGRAM="$<TARGET_FILE:kestiva-sync>" KESTIVA_RELAY_PROGRAM="$<TARGET_FILE:kestiva-relay>"
    KESTIVA_NODE_PROGRAM="${NODE_PROGRAM}" KESTIVA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KESTIVA_PHONE_SCRIPT="${KESTIVA_FRONTEND_DIR}/e2e/phone_program.mjs"
    KESTIVA_LUMBET_OUT="${PROJECT_BINARY_DIR}/server/internal/lumbetui/web")
  add_dependencies(frontend_phone_sends_program_test kestiva kestiva-sync kestiva-relay)
  kestiva_fast_build(frontend_phone_sends_program_test TEST)
  gtest_discover_tests(frontend_phone_sends_program_test PROPERTIES LABELS "frontend" TIMEOUT 900 COST 100
    DISCOVERY_TIMEOUT 60)
  # The same programs, changes made on one desktop while the hub is away.
  add_executable(frontend_offline_program_test ${KESTIVA_FRONTEND_DIR}/e2e/offline_program_uitest.cc)
  target_link_libraries(frontend_offline_program_test PRIVATE kestiva_shell_harness kestiva_testing
    GTest::gtest GTest::gtest_main SQLite::SQLite3)
  target_compile_definitions(frontend_offline_program_test PRIVATE KESTIVA_PROGRAM="$<TARGET_FILE:kestiva>"
    KESTIVA_SYNC_PROGRAM="$<TARGET_FILE:kestiva-sync>" KESTIVA_RELAY_PROGRAM="$<TARGET_FILE:kestiva-relay>")
  add_dependencies(frontend_offline_program_test kestiva kestiva-sync kestiva-relay)
  kestiva_fast_build(frontend_offline_program_test TEST)
  gtest_discover_tests(frontend_offline_program_test PROPERTIES LABELS "frontend" TIMEOUT 1800 DISCOVERY_TIMEOUT 60)
  # The same programs, a send the mail server refuses for good through the hub.
  add_executable(frontend_hub_refusal_program_test ${KESTIVA_FRONTEND_DIR}/e2e/hub_refusal_program_uitest.cc)
  target_link_libraries(frontend_hub_refusal_program_test PRIVATE kestiva_shell_harness kestiva_testing
    GTest::gtest GTest::gtest_main SQLite::SQLite3)
  target_compile_definitions(frontend_hub_refusal_program_test PRIVATE KESTIVA_PROGRAM="$<TARGET_FILE:kestiva>"
    KESTIVA_SYNC_PROGRAM="$<TARGET_FILE:kestiva-sync>" KESTIVA_RELAY_PROGRAM="$<TARGET_FILE:kestiva-relay>")
  add_dependencies(frontend_hub_refusal_program_test kestiva kestiva-sync kestiva-relay)
  kestiva_fast_build(frontend_hub_refusal_program_test TEST)
  gtest_discover_tests(frontend_hub_refusal_program_test PROPERTIES LABELS "frontend" TIMEOUT 1200 DISCOVERY_TIMEOUT 60)
  # The same programs, one desktop whose way to the hub is cut and restored.
  add_executable(frontend_hubreach_program_test ${KESTIVA_FRONTEND_DIR}/e2e/hubreach_program_uitest.cc)
  target_link_libraries(frontend_hubreach_program_test PRIVATE kestiva_shell_harness kestiva_testing
    GTest::gtest GTest::gtest_main SQLite::SQLite3)
  target_compile_definitions(frontend_hubreach_program_test PRIVATE KESTIVA_PROGRAM="$<TARGET_FILE:kestiva>"
    KESTIVA_SYNC_PROGRAM="$<TARGET_FILE:kestiva-sync>" KESTIVA_RELAY_PROGRAM="$<TARGET_FILE:kestiva-relay>")
  add_dependencies(frontend_hubreach_program_test kestiva kestiva-sync kestiva-relay)
  kestiva_fast_build(frontend_hubreach_program_test TEST)
  gtest_discover_tests(frontend_hubreach_program_test PROPERTIES LABELS "frontend" TIMEOUT 600 DISCOVERY_TIMEOUT 60)
  # The same programs: the hub a desktop adopted stops answering, and no
  # second one runs on its folder.
  add_executable(frontend_onehub_program_test ${KESTIVA_FRONTEND_DIR}/e2e/onehub_program_uitest.cc)
  target_link_libraries(frontend_onehub_program_test PRIVATE kestiva_shell_harness kestiva_testing kestiva_e2e
    GTest::gtest GTest::gtest_main SQLite::SQLite3)
  target_compile_definitions(frontend_onehub_program_test PRIVATE KESTIVA_PROGRAM="$<TARGET_FILE:kestiva>"
    KESTIVA_SYNC_PROGRAM="$<TARGET_FILE:kestiva-sync>" KESTIVA_RELAY_PROGRAM="$<TARGET_FILE:kestiva-relay>")
  add_dependencies(frontend_onehub_program_test kestiva kestiva-sync kestiva-relay)
  kestiva_fast_build(frontend_onehub_program_test TEST)
  gtest_discover_tests(frontend_onehub_program_test PROPERTIES LABELS "frontend" TIMEOUT 1200 COST 100
    DISCOVERY_TIMEOUT 60)
  # The same programs, two desktops making conflicting edits at once.
  add_executable(frontend_conflict_program_test ${KESTIVA_FRONTEND_DIR}/e2e/conflict_program_uitest.cc)
  target_link_libraries(frontend_conflict_program_test PRIVATE kestiva_shell_harness kestiva_testing
    GTest::gtest GTest::gtest_main SQLite::SQLite3)
  target_compile_definitions(frontend_conflict_program_test PRIVATE KESTIVA_PROGRAM="$<TARGET_FILE:kestiva>"
    KESTIVA_SYNC_PROGRAM="$<TARGET_FILE:kestiva-sync>" KESTIVA_RELAY_PROGRAM="$<TARGET_FILE:kestiva-relay>")
  add_dependencies(frontend_conflict_program_test kestiva kestiva-sync kestiva-relay)
  kestiva_fast_build(frontend_conflict_program_test TEST)
  gtest_discover_tests(frontend_conflict_program_test PROPERTIES LABELS "frontend" TIMEOUT 900 COST 100 DISCOVERY_TIMEOUT 60)
  # The same programs: an account deleted on one desktop (and what another,
  # with or without a sign-in of its own, makes of it), and a desktop whose
  # clock ran ahead.
  add_executable(frontend_account_clock_program_test ${KESTIVA_FRONTEND_DIR}/e2e/account_clock_program_uitest.cc)
  target_link_libraries(frontend_account_clock_program_test PRIVATE kestiva_shell_harness kestiva_testing
    GTest::gtest GTest::gtest_main SQLite::SQLite3)
  target_compile_definitions(frontend_account_clock_program_test PRIVATE KESTIVA_PROGRAM="$<TARGET_FILE:kestiva>"
    KESTIVA_SYNC_PROGRAM="$<TARGET_FILE:kestiva-sync>" KESTIVA_RELAY_PROGRAM="$<TARGET_FILE:kestiva-relay>")
  add_dependencies(frontend_account_clock_program_test kestiva kestiva-sync kestiva-relay)
  kestiva_fast_build(frontend_account_clock_program_test TEST)
  gtest_discover_tests(frontend_account_clock_program_test PROPERTIES LABELS "frontend" TIMEOUT 900 COST 100
    DISCOVERY_TIMEOUT 60)
  # The same programs: the mail of an account removed on one desktop, acted
  # on in the window of another that has no sign-in for it.
  add_executable(frontend_removed_account_program_test ${KESTIVA_FRONTEND_DIR}/e2e/removed_account_program_uitest.cc)
  target_link_libraries(frontend_removed_account_program_test PRIVATE kestiva_shell_harness kestiva_testing
    GTest::gtest GTest::gtest_main SQLite::SQLite3)
  target_compile_definitions(frontend_removed_account_program_test PRIVATE KESTIVA_PROGRAM="$<TARGET_FILE:kestiva>"
    KESTIVA_SYNC_PROGRAM="$<TARGET_FILE:kestiva-sync>" KESTIVA_RELAY_PROGRAM="$<TARGET_FILE:kestiva-relay>")
  add_dependencies(frontend_removed_account_program_test kestiva kestiva-sync kestiva-relay)
  kestiva_fast_build(frontend_removed_account_program_test TEST)
  gtest_discover_tests(frontend_removed_account_program_test PROPERTIES LABELS "frontend" TIMEOUT 900 COST 100
    DISCOVERY_TIMEOUT 60)
  # The same programs: an invitation answered from a desktop whose reply the
  # hub could not send for a refused password, then sent with a new one.
  add_executable(frontend_invitation_hub_program_test ${KESTIVA_FRONTEND_DIR}/e2e/invitation_hub_program_uitest.cc)
  target_link_libraries(frontend_invitation_hub_program_test PRIVATE kestiva_shell_harness kestiva_testing
    GTest::gtest GTest::gtest_main SQLite::SQLite3)
  target_compile_definitions(frontend_invitation_hub_program_test PRIVATE KESTIVA_PROGRAM="$<TARGET_FILE:kestiva>"
    KESTIVA_SYNC_PROGRAM="$<TARGET_FILE:kestiva-sync>" KESTIVA_RELAY_PROGRAM="$<TARGET_FILE:kestiva-relay>")
  add_dependencies(frontend_invitation_hub_program_test kestiva kestiva-sync kestiva-relay)
  kestiva_fast_build(frontend_invitation_hub_program_test TEST)
  gtest_discover_tests(frontend_invitation_hub_program_test PROPERTIES LABELS "frontend" TIMEOUT 900 COST 100
    DISCOVERY_TIMEOUT 60)
  # The same programs with one desktop, set up alone, linked to the hub
  # after its account and before: invitations of every shape, in the inbox
  # at set-up and delivered later, wait for an answer and are answered.
  add_executable(frontend_invitation_shapes_program_test
    ${KESTIVA_FRONTEND_DIR}/e2e/invitation_shapes_program_uitest.cc)
  target_link_libraries(frontend_invitation_shapes_program_test PRIVATE kestiva_shell_harness kestiva_testing
    GTest::gtest GTest::gtest_main SQLite::SQLite3)
  target_compile_definitions(frontend_invitation_shapes_program_test PRIVATE
    KESTIVA_PROGRAM="$<TARGET_FILE:kestiva>" KESTIVA_SYNC_PROGRAM="$<TARGET_FILE:kestiva-sync>"
    KESTIVA_RELAY_PROGRAM="$<TARGET_FILE:kestiva-relay>")
  add_dependencies(frontend_invitation_shapes_program_test kestiva kestiva-sync kestiva-relay)
  kestiva_fast_build(frontend_invitation_shapes_program_test TEST)
  gtest_discover_tests(frontend_invitation_shapes_program_test PROPERTIES LABELS "frontend" TIMEOUT 900 COST 100
    DISCOVERY_TIMEOUT 60)
  # The same programs with two desktops and the phone: an invitation
  # answered on one device reads answered on the others.
  add_executable(frontend_invitation_answers_program_test
    ${KESTIVA_FRONTEND_DIR}/e2e/invitation_answers_program_uitest.cc)
  target_link_libraries(frontend_invitation_answers_program_test PRIVATE kestiva_shell_harness kestiva_testing
    kestiva_encryption GTest::gtest GTest::gtest_main SQLite::SQLite3)
  target_compile_definitions(frontend_invitation_answers_program_test PRIVATE KESTIVA_PROGRAM="$<TARGET_FILE:kestiva>"
    KESTIVA_SYNC_PROGRAM="$<TARGET_FILE:kestiva-sync>" KESTIVA_RELAY_PROGRAM="$<TARGET_FILE:kestiva-relay>"
    KESTIVA_NODE_PROGRAM="${NODE_PROGRAM}" KESTIVA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KESTIVA_PHONE_SCRIPT="${KESTIVA_FRONTEND_DIR}/e2e/phone_program.mjs"
    KESTIVA_LUMBET_OUT="${PROJECT_BINARY_DIR}/server/internal/lumbetui/web")
  add_dependencies(frontend_invitation_answers_program_test kestiva kestiva-sync kestiva-relay)
  kestiva_fast_build(frontend_invitation_answers_program_test TEST)
  gtest_discover_tests(frontend_invitation_answers_program_test PROPERTIES LABELS "frontend" TIMEOUT 900 COST 100
    DISCOVERY_TIMEOUT 60)
  # The same programs, two desktops deciding about one sender moments apart.
  add_executable(frontend_sender_program_test ${KESTIVA_FRONTEND_DIR}/e2e/sender_program_uitest.cc)
  target_link_libraries(frontend_sender_program_test PRIVATE kestiva_shell_harness kestiva_testing
    GTest::gtest GTest::gtest_main SQLite::SQLite3)
  target_compile_definitions(frontend_sender_program_test PRIVATE KESTIVA_PROGRAM="$<TARGET_FILE:kestiva>"
    KESTIVA_SYNC_PROGRAM="$<TARGET_FILE:kestiva-sync>" KESTIVA_RELAY_PROGRAM="$<TARGET_FILE:kestiva-relay>")
  add_dependencies(frontend_sender_program_test kestiva kestiva-sync kestiva-relay)
  kestiva_fast_build(frontend_sender_program_test TEST)
  gtest_discover_tests(frontend_sender_program_test PROPERTIES LABELS "frontend" TIMEOUT 900 COST 100 DISCOVERY_TIMEOUT 60)
  # The same programs, conversations snoozed on both desktops under load.
  add_executable(frontend_snooze_program_test ${KESTIVA_FRONTEND_DIR}/e2e/snooze_program_uitest.cc)
  target_link_libraries(frontend_snooze_program_test PRIVATE kestiva_shell_harness kestiva_testing
    GTest::gtest GTest::gtest_main SQLite::SQLite3)
  target_compile_definitions(frontend_snooze_program_test PRIVATE KESTIVA_PROGRAM="$<TARGET_FILE:kestiva>"
    KESTIVA_SYNC_PROGRAM="$<TARGET_FILE:kestiva-sync>" KESTIVA_RELAY_PROGRAM="$<TARGET_FILE:kestiva-relay>")
  add_dependencies(frontend_snooze_program_test kestiva kestiva-sync kestiva-relay)
  kestiva_fast_build(frontend_snooze_program_test TEST)
  gtest_discover_tests(frontend_snooze_program_test PROPERTIES LABELS "frontend" TIMEOUT 1500 DISCOVERY_TIMEOUT 60)
endif()

# The program from a clean home under Xvfb with a stand-in panel, stopped by
# SIGTERM.
if(KESTIVA_BUILD_TESTS AND TARGET kestiva_shell_harness AND TARGET kestiva_testing)
  add_executable(program_start_stop_test ${CMAKE_CURRENT_SOURCE_DIR}/e2e/start_stop_uitest.cc)
  target_link_libraries(program_start_stop_test PRIVATE kestiva_shell_harness kestiva_testing GTest::gtest
    SQLite::SQLite3)
  target_compile_definitions(program_start_stop_test PRIVATE KESTIVA_PROGRAM="$<TARGET_FILE:kestiva>"
    KESTIVA_SYNC_PROGRAM="$<TARGET_FILE:kestiva-sync>")
  add_dependencies(program_start_stop_test kestiva kestiva-sync)
  kestiva_fast_build(program_start_stop_test TEST)
  gtest_discover_tests(program_start_stop_test PROPERTIES LABELS "desktop" TIMEOUT 300 DISCOVERY_TIMEOUT 60)
  # What main() wires between the services, through the running program.
  add_executable(program_wiring_test ${CMAKE_CURRENT_SOURCE_DIR}/e2e/wiring_uitest.cc)
  target_link_libraries(program_wiring_test PRIVATE kestiva_shell_harness kestiva_testing kestiva_db kestiva_db_senders kestiva_db_crossdevice
    GTest::gtest X11)
  target_compile_definitions(program_wiring_test PRIVATE KESTIVA_PROGRAM="$<TARGET_FILE:kestiva>")
  add_dependencies(program_wiring_test kestiva)
  kestiva_fast_build(program_wiring_test TEST)
  gtest_discover_tests(program_wiring_test PROPERTIES LABELS "desktop" TIMEOUT 300 DISCOVERY_TIMEOUT 60)
endif()

