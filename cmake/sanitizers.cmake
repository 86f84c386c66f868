if(TESSVANE_FUZZ)
  # libFuzzer needs clang; libstdc++ 12's <expected> is usable only by g++, so
  # fuzz builds use libc++. The fuzzer runtime itself is built against
  # libstdc++, which is linked beside it (their symbols do not overlap).
  add_compile_options(-stdlib=libc++ -fsanitize=fuzzer-no-link,address,undefined
                      -fno-sanitize-recover=all -g -O1)
  add_link_options(-stdlib=libc++ -fsanitize=address,undefined)
elseif(TESSVANE_SANITIZE)
  # -g1 after the build type's -g: line tables only, which is all a
  # sanitizer's report reads (function, file and line of each frame), for a
  # fifth less compile time than full debug information.
  add_compile_options(-fsanitize=${TESSVANE_SANITIZE} -fno-omit-frame-pointer
                      -fno-sanitize-recover=all -g1)
  add_link_options(-fsanitize=${TESSVANE_SANITIZE})
endif()
