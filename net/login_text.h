// The user name and the password as the device receives them. The device compares the bytes it
// gets with its own, which are in the code page of the system it was set up from: on Windows the
// system's ANSI code page, elsewhere UTF-8. Every front end converts through here, so that the
// same name is accepted or refused alike by all of them, and the length limit is measured on
// the bytes that actually go on the wire.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace net {

// The protocol's login field: 16 bytes, the last of them the terminating zero.
inline constexpr std::size_t kLoginTextMaxBytes = 15;

enum class LoginTextError {
  kNone,
  kNotUtf8,           // the text given is not valid UTF-8
  kNotRepresentable,  // a character the system's code page cannot hold (it would go out as "?")
  kTooLong,           // more than 15 bytes once converted
  kNulByte,           // the device would read the text only up to it
};

struct LoginText {
  std::string bytes;  // in the system's code page; empty on an error
  LoginTextError error = LoginTextError::kNone;
};

// `utf8` converted to the system's code page and checked against the login field's 15 bytes.
LoginText EncodeLoginText(std::string_view utf8);

// What is wrong, in a few English words for a command line ("longer than 15 bytes ..."); empty
// for kNone.
std::string_view DescribeLoginTextError(LoginTextError error);

// Only the conversion, no length check: the system's code page bytes, or an error.
LoginText ToSystemCodePage(std::string_view utf8);

#ifdef _WIN32
// The same conversion to a code page of the caller's choice (tests try 936 on any system).
LoginText ToCodePage(std::string_view utf8, unsigned codePage);
#endif

}  // namespace net
