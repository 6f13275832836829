# quibex_desktop_exec(program out): the program's path as the first word of a desktop file's
# Exec value. Quoted only when it has to be (xdg-open's own reader of desktop files does not
# understand quotes); inside quotes ", `, $ and \ take a backslash, and the string escape of
# the file doubles every backslash once more. A literal % is %%.
function(quibex_desktop_exec program out)
  set(exec "${program}")
  if(program MATCHES "[ \t\"'\\`$<>~|&;*?#()]")
    string(REGEX REPLACE "([\"`$\\])" "\\\\\\1" exec "${program}")
    string(REPLACE "\\" "\\\\" exec "${exec}")
    set(exec "\"${exec}\"")
  endif()
  string(REPLACE "%" "%%" exec "${exec}")
  set(${out} "${exec}" PARENT_SCOPE)
endfunction()
