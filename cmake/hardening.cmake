# Hardening of the programs that get installed and packaged: the flags a
# Debian build uses (dpkg-buildflags' hardening=+all).
#
# - The stack protector, stack-clash probes and control-flow protection cost
#   a few instructions per call and nothing at start-up.
# - _FORTIFY_SOURCE needs the optimizer to see buffer sizes, so it is left out
#   of Debug builds and of the sanitizer builds, whose own checks cover more.
# - RELRO and immediate binding leave no writable relocation table behind
#   start-up.
# - The dynamically linked dropkeep is a PIE. The static programs are not:
#   a static PIE relocates itself at every start, and that made a run of test
#   cost 1.43 times the instructions of a static do-nothing program instead of
#   1.01 times (callgrind), where the start-up goal is 1.05.
include(CheckCXXCompilerFlag)
include(CheckPIESupported)

target_compile_options(quv_options INTERFACE -fstack-protector-strong -Wformat
                       -Werror=format-security)
foreach(quv_flag -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "QUV_HAS${quv_flag}" quv_flag_var)
  check_cxx_compiler_flag(${quv_flag} ${quv_flag_var})
  if(${quv_flag_var})
    target_compile_options(quv_options INTERFACE ${quv_flag})
  endif()
endforeach()
if(NOT QUV_SANITIZE)
  target_compile_options(quv_options INTERFACE $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>
                         $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
endif()
target_link_options(quv_options INTERFACE -Wl,-z,relro -Wl,-z,now)

check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
