#include "net/login_text.h"

#include "net/utf8_text.h"

namespace net {

LoginText EncodeLoginText(std::string_view utf8) {
  // The field ends at its first zero byte on the device: a text with one inside would log in
  // as a shorter name or password than the one given.
  if (utf8.find('\0') != std::string_view::npos) return {{}, LoginTextError::kNulByte};
  // Checked here, not by each system's conversion, so that every system refuses the same text.
  if (!IsUtf8(utf8)) return {{}, LoginTextError::kNotUtf8};
  LoginText text = ToSystemCodePage(utf8);
  if (text.error != LoginTextError::kNone) return text;
  if (text.bytes.size() > kLoginTextMaxBytes) return {{}, LoginTextError::kTooLong};
  return text;
}

std::string_view DescribeLoginTextError(LoginTextError error) {
  switch (error) {
    case LoginTextError::kNotUtf8:
      return "not valid UTF-8";
    case LoginTextError::kNotRepresentable:
      return "has a character that the system's code page cannot hold";
    case LoginTextError::kTooLong:
      return "longer than 15 bytes in the system's code page";
    case LoginTextError::kNulByte:
      return "contains a NUL byte";
    case LoginTextError::kNone:
      break;
  }
  return {};
}

}  // namespace net
