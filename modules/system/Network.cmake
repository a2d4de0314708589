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

tessaril_add_test_program(tessaril_system_network_tests TSAN
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/tests/NetworkMonitorTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/tests/NetworkAPITest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/tests/WLanNotificationsTest.cpp
        ${CMAKE_SOURCE_DIR}/busclient/tests/RecordingBus.cpp
    LIBS tessaril_system_network
    UNTHREADED
        ${CMAKE_CURRENT_LIST_DIR}/tests/NetworkAPITest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/tests/WLanNotificationsTest.cpp
)
