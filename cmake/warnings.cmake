# Project-wide warning flags, applied through an interface target.
add_library(wyrl_warnings INTERFACE)
target_compile_options(wyrl_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow)
if(WYRL_WERROR)
  target_compile_options(wyrl_warnings INTERFACE -Werror)
endif()
