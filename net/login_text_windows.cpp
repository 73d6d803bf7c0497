#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "net/login_text.h"

namespace net {

LoginText ToCodePage(std::string_view utf8, unsigned codePage) {
  if (utf8.empty()) return {};
  const int length = static_cast<int>(utf8.size());
  const int wideSize =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, nullptr, 0);
  if (wideSize <= 0) return {{}, LoginTextError::kNotUtf8};
  std::wstring wide(static_cast<std::size_t>(wideSize), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, wide.data(), wideSize);
  // A system set to use UTF-8 as its ANSI code page takes the text as it is; the
  // used-default flag below is not allowed for it.
  if (codePage == CP_UTF8) return {std::string(utf8), {}};

  // No best-fit mapping: "é" must not quietly become "e" in a code page without it, and a
  // character without any mapping must be refused, not sent as "?".
  BOOL usedDefault = FALSE;
  const int size = ::WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, wide.data(), wideSize,
                                         nullptr, 0, nullptr, &usedDefault);
  if (size <= 0 || usedDefault) return {{}, LoginTextError::kNotRepresentable};
  std::string bytes(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, wide.data(), wideSize, bytes.data(), size,
                        nullptr, &usedDefault);
  if (usedDefault) return {{}, LoginTextError::kNotRepresentable};
  return {std::move(bytes), {}};
}

LoginText ToSystemCodePage(std::string_view utf8) { return ToCodePage(utf8, ::GetACP()); }

}  // namespace net
