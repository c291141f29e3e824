# Writes the bytes of INPUT as a C++ array into OUTPUT, given by the function web::FUNCTION
# (adminPage when not set).
if(NOT DEFINED FUNCTION)
  set(FUNCTION adminPage)
endif()
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" len)
math(EXPR size "${len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
file(WRITE ${OUTPUT}
"#include <cstddef>\n#include <string_view>\n\nnamespace web {\nnamespace {\nconst unsigned char kPage[] = {${body}0};\n}\n"
"// The page as compiled in; empty when the build had none.\n"
"std::string_view ${FUNCTION}() { return {reinterpret_cast<const char*>(kPage), ${size}}; }\n}\n")
