#include "net/login_text.h"

namespace net {

LoginText EncodeLoginText(std::string_view utf8) {
  LoginText text = ToSystemCodePage(utf8);
  if (text.error != LoginTextError::kNone) return text;
  if (text.bytes.size() > kLoginTextMaxBytes) return {{}, LoginTextError::kTooLong};
  return text;
}

}  // namespace net
