# The libraries of the Windows build: static ones that scripts/windows-deps cross-built from
# Debian's sources into PENNOWL_WINDOWS_DEPS (the toolchain file makes it the only place CMake
# looks). Each imported target carries what its static library needs from Windows, so the
# project's own targets link them as they do on Linux.

# libcurl's package marks the library static (CURL_STATICLIB) and brings ws2_32, crypt32,
# secur32 and bcrypt for Schannel.
find_package(CURL CONFIG REQUIRED)

# ICU's headers declare its functions as DLL imports unless told the library is static; the
# static libraries need each other in this order (i18n, uc, data) and the registry (advapi32)
# for the time zone.
find_package(ICU REQUIRED COMPONENTS uc i18n data)
set_property(TARGET ICU::uc APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS U_STATIC_IMPLEMENTATION)
set_property(TARGET ICU::uc APPEND PROPERTY INTERFACE_LINK_LIBRARIES ICU::data advapi32)
set_property(TARGET ICU::i18n APPEND PROPERTY INTERFACE_LINK_LIBRARIES ICU::uc)

# RE2 has a CMake package of its own; the name that pkg-config gives it on Linux points to it.
find_package(re2 CONFIG REQUIRED)
add_library(PkgConfig::RE2 ALIAS re2::re2)

# What the platform layer calls in Windows itself: sockets (ws2_32), random bytes and SHA-256
# (bcrypt), the user's own access rights on private folders (advapi32), the known folders
# (shell32, ole32) and the network adapters (iphlpapi).
set(PENNOWL_WINDOWS_SYSTEM_LIBRARIES ws2_32 bcrypt advapi32 shell32 ole32 iphlpapi)
