# The system monitor's network and Wi-Fi sources: the network monitor with its
# network list manager seams, and the Wi-Fi notifications with their WLAN seam
# and bus client. Included from this folder's CMakeLists.txt.
add_library(tessaril_system_network STATIC
    ${CMAKE_CURRENT_LIST_DIR}/ComAPI.cpp
    ${CMAKE_CURRENT_LIST_DIR}/NLMWrapper.cpp
    ${CMAKE_CURRENT_LIST_DIR}/NetworkAPI.cpp
    ${CMAKE_CURRENT_LIST_DIR}/NetworkEventHandler.cpp
    ${CMAKE_CURRENT_LIST_DIR}/NetworkMonitor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/WlanWrapper.cpp
    ${CMAKE_CURRENT_LIST_DIR}/WLanNotifications.cpp
)
target_include_directories(tessaril_system_network PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tessaril_system_network PUBLIC
    tessaril_busclient tessaril_ipc tessaril_diagnostics tessaril_foundation tessaril_platform)

# Until the platform runtime answers the WLAN client API, the test program
# carries a stand-in for it (a machine without NetworkManager), which goes by
# itself once the runtime's sources define WlanOpenHandle.
file(GLOB _tessaril_platform_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/src/*.cpp)
set(_tessaril_network_stand_ins ${CMAKE_CURRENT_LIST_DIR}/tests/WlanStandIn.cpp)
foreach(source IN LISTS _tessaril_platform_sources)
    file(STRINGS ${source} hits REGEX "WlanOpenHandle\\(")
    if(hits)
        set(_tessaril_network_stand_ins)
    endif()
endforeach()

tessaril_add_test_program(tessaril_system_network_tests TSAN
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/tests/NetworkMonitorTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/tests/NetworkAPITest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/tests/WLanNotificationsTest.cpp
        ${CMAKE_SOURCE_DIR}/busclient/tests/RecordingBus.cpp
        ${_tessaril_network_stand_ins}
    LIBS tessaril_system_network
)
