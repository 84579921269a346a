# Initial cache of the sanitizer builds (scripts/test --sanitize=address|thread).
# -O1 with line tables only compiles faster than -O2 -g, and the reports still
# name file and line.
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG" CACHE STRING "Flags of the sanitizer builds")
