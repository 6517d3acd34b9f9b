# Shared compile settings: every target links qv_common_cfg.
add_library(qv_common_cfg INTERFACE)
target_compile_features(qv_common_cfg INTERFACE cxx_std_20)
target_compile_options(qv_common_cfg INTERFACE
    -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Woverloaded-virtual -Wshadow
    $<$<BOOL:${QV_WERROR}>:-Werror>)
target_compile_definitions(qv_common_cfg INTERFACE
    QT_NO_KEYWORDS QT_NO_CAST_TO_ASCII QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
    QT_STRICT_ITERATORS QT_USE_QSTRINGBUILDER QT_DISABLE_DEPRECATED_BEFORE=0x050F00
    BOOST_ASIO_NO_DEPRECATED QV_VERSION="${PROJECT_VERSION}")
if(QV_SANITIZE)
    target_compile_options(qv_common_cfg INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
        -fno-sanitize-recover=undefined)
    target_link_options(qv_common_cfg INTERFACE -fsanitize=address,undefined)
    target_compile_definitions(qv_common_cfg INTERFACE _GLIBCXX_ASSERTIONS)
endif()

# The fastest linker on the machine: mold, else lld, else the default. The test build links ~30 large
# programs, and GNU ld spends most of the link in their debug sections.
find_program(QV_MOLD mold)
find_program(QV_LLD ld.lld)
if(QV_MOLD)
    # --no-fork: the linking process is the one the build waits for, so its CPU time is counted as the link's.
    target_link_options(qv_common_cfg INTERFACE -fuse-ld=mold -Wl,--no-fork)
elseif(QV_LLD)
    target_link_options(qv_common_cfg INTERFACE -fuse-ld=lld)
endif()

# qv_use_server_allocator(<target>): jemalloc in place of glibc's malloc, for the executables that serve
# streams. Each range allocates and frees many mid-sized coroutine frames on one loop, and glibc's bins and
# consolidation took about a fifth of that loop's time. Sanitizer builds keep their own allocator.
if(NOT QV_SANITIZE)
    find_library(QV_JEMALLOC_LIBRARY NAMES jemalloc REQUIRED)
endif()
function(qv_use_server_allocator target)
    if(NOT QV_SANITIZE)
        target_link_libraries(${target} PRIVATE ${QV_JEMALLOC_LIBRARY})
    endif()
endfunction()

# qv_add_library(<name> SOURCES ... [LINKS ...]): one library per src/<folder>; static, or shared under
# QV_SHARED_LIBS (the test build), where each of the ~30 test programs would otherwise link a copy of every
# library below it.
function(qv_add_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LINKS;PRIVATE_LINKS" ${ARGN})
    add_library(${name} ${QV_LIBRARY_TYPE} ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC qv_common_cfg ${ARG_PUBLIC_LINKS} PRIVATE ${ARG_PRIVATE_LINKS})
endfunction()

# qv_add_test(<name> LABEL <label> [RESOURCE_LOCK <lock>] [LINKS ...] [ENVIRONMENT VAR=value ...]): one
# GoogleTest executable per module, globbing its folder. Tests sharing a RESOURCE_LOCK never run at once.
function(qv_add_test name)
    cmake_parse_arguments(ARG "" "LABEL;RESOURCE_LOCK" "LINKS;ENVIRONMENT" ${ARGN})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    if(NOT sources)
        return()
    endif()
    add_executable(${name} ${sources})
    target_link_libraries(${name} PRIVATE qv_common_cfg qv_test_support ${ARG_LINKS} GTest::gtest GTest::gmock GTest::gtest_main)
    # Tests never reach the internet: the application they start runs on the simulated Telegram.
    set(environment
        "QV_TEST_DATA_DIR=${PROJECT_SOURCE_DIR}/tests/data" QT_QPA_PLATFORM=offscreen QUIVERLY_TELEGRAM_BACKEND=sim
        ${ARG_ENVIRONMENT})
    # gtest_discover_tests hands its PROPERTIES on as one flat list, so an ENVIRONMENT list would reach the
    # tests as its first item only. The launcher sets every variable instead, for the listing run too.
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${CMAKE_COMMAND};-E;env;${environment}")
    set(properties LABELS ${ARG_LABEL})
    if(ARG_RESOURCE_LOCK)
        list(APPEND properties RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
    endif()
    # Listing a sanitizer build's tests takes seconds on a loaded machine; CMake's default 5 s bound would
    # stop ctest before any test ran.
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 300
        PROPERTIES ${properties})
endfunction()
