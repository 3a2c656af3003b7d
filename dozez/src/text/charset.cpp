#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "text/text.hpp"

namespace dozez::text {

std::optional<std::string> from_charset(std::string_view bytes, const std::string& charset) {
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, void (*)(UConverter*)> converter(ucnv_open(charset.c_str(), &status), &ucnv_close);
  if (U_FAILURE(status) || !converter) return std::nullopt;
  const auto length = static_cast<int32_t>(bytes.size());
  // A byte never gives more than two UTF-16 units.
  std::vector<UChar> units(bytes.size() * 2 + 1);
  status = U_ZERO_ERROR;
  const int32_t unit_count = ucnv_toUChars(converter.get(), units.data(), static_cast<int32_t>(units.size()),
                                           bytes.data(), length, &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out(static_cast<std::size_t>(unit_count) * 3, '\0');
  int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &out_length, units.data(), unit_count, 0xFFFD,
                     nullptr, &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

}  // namespace dozez::text
