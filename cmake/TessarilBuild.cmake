# Compiler flags shared by every target, and the sanitizer of this tree.
#   TESSARIL_SANITIZER: "" (release), "asan" (ASan + UBSan) or "tsan".
set(TESSARIL_SANITIZER "" CACHE STRING "Sanitizer of this build tree: empty, asan or tsan")

if(NOT CMAKE_BUILD_TYPE)
    set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "" FORCE)
endif()

add_compile_options(-Wall -Wextra -Werror -Wno-missing-field-initializers -fno-omit-frame-pointer)

if(TESSARIL_SANITIZER STREQUAL "asan")
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
    add_link_options(-fsanitize=address,undefined)
elseif(TESSARIL_SANITIZER STREQUAL "tsan")
    add_compile_options(-fsanitize=thread)
    add_link_options(-fsanitize=thread)
elseif(NOT TESSARIL_SANITIZER STREQUAL "")
    message(FATAL_ERROR "Unknown TESSARIL_SANITIZER '${TESSARIL_SANITIZER}'")
endif()

# Code of static libraries ends up inside shared deliverables and plug-ins.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)
