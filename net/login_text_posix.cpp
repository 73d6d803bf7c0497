#include "net/login_text.h"

namespace net {

// The systems we build for elsewhere run in UTF-8 locales: the text goes out as it is.
LoginText ToSystemCodePage(std::string_view utf8) { return {std::string(utf8), {}}; }

}  // namespace net
