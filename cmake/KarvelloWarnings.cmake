function(karvello_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wcast-align
    -Wnon-virtual-dtor -Wold-style-cast)
  if(KARVELLO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
