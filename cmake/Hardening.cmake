# Optimised builds are hardened as a distribution builds its packages. Debug builds are
# left alone: they run under the sanitizers, which do their own checking.
#
# Linux: a stack protector, _FORTIFY_SOURCE (which needs the optimiser), and full RELRO:
# the relocations are all made at load time, after which they are read-only.
# Windows: ASLR and DEP are the linker's defaults for a DLL; the stack protector's
# runtime (libssp) is linked statically like the other runtimes (-static, from the
# toolchain file), so the DLL still imports system DLLs only.
set(_norvane_optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
add_compile_options("$<${_norvane_optimised}:-fstack-protector-strong>")
add_link_options("$<${_norvane_optimised}:-fstack-protector-strong>")
if(NOT WIN32)
  add_compile_options("$<${_norvane_optimised}:-D_FORTIFY_SOURCE=2>")
  add_link_options("$<${_norvane_optimised}:-Wl,-z,relro,-z,now>")
endif()
