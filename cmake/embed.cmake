# Writes the bytes of INPUT as a C++ array into OUTPUT, given by the function web::FUNCTION
# (adminPage when not set).
#
# With SHARED (the admin page's file), two lines of INPUT are replaced by parts of SHARED, so
# that the pages share one copy: "/* the admin page's style */" by what stands between its
# <style> and </style>, and "// the admin page's helpers" by its script from "const $ =" up
# to "// Reading requests". A part not found stops the build.
if(NOT DEFINED FUNCTION)
  set(FUNCTION adminPage)
endif()
set(source ${INPUT})
if(DEFINED SHARED)
  file(READ ${SHARED} shared)
  file(READ ${INPUT} text)
  function(part from to out)
    string(FIND "${shared}" "${from}" begin)
    string(FIND "${shared}" "${to}" end)
    if(begin EQUAL -1 OR end EQUAL -1 OR end LESS begin)
      message(FATAL_ERROR "${SHARED}: cannot find \"${from}\" ... \"${to}\" for ${INPUT}")
    endif()
    math(EXPR length "${end} - ${begin}")
    string(SUBSTRING "${shared}" ${begin} ${length} piece)
    set(${out} "${piece}" PARENT_SCOPE)
  endfunction()
  part("<style>\n" "</style>" style)
  string(REPLACE "<style>\n" "" style "${style}")
  part("  const $ = (id)" "  // Reading requests" helpers)
  foreach(marker "/* the admin page's style */\n" "  // the admin page's helpers\n")
    string(FIND "${text}" "${marker}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${INPUT}: no line \"${marker}\"")
    endif()
  endforeach()
  string(REPLACE "/* the admin page's style */\n" "${style}" text "${text}")
  string(REPLACE "  // the admin page's helpers\n" "${helpers}" text "${text}")
  set(source ${OUTPUT}.html)
  file(WRITE ${source} "${text}")
endif()
file(READ ${source} hex HEX)
string(LENGTH "${hex}" len)
math(EXPR size "${len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
file(WRITE ${OUTPUT}
"#include <cstddef>\n#include <string_view>\n\nnamespace web {\nnamespace {\nconst unsigned char kPage[] = {${body}0};\n}\n"
"// The page as compiled in; empty when the build had none.\n"
"std::string_view ${FUNCTION}() { return {reinterpret_cast<const char*>(kPage), ${size}}; }\n}\n")
