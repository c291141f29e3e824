# Writes the bytes of INPUT as a C++ array into OUTPUT.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" len)
math(EXPR size "${len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
file(WRITE ${OUTPUT}
"#include <cstddef>\n#include <string_view>\n\nnamespace web {\nnamespace {\nconst unsigned char kAdminHtml[] = {${body}0};\n}\n"
"// The admin page as compiled in; empty when the build had none.\n"
"std::string_view adminPage() { return {reinterpret_cast<const char*>(kAdminHtml), ${size}}; }\n}\n")
