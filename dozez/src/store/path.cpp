/*
 * Judges a name by its bytes alone, without asking the file system.
 */
#include "store/path.hpp"

namespace dozez::store {

bool is_safe_component(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (const char ch : name) {
    // Plain char may be signed: uncast, a UTF-8 byte such as 0xC3 would compare below 0x20 and be
    // refused.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return false;
    switch (c) {
      case '/': case '\\': case '<': case '>': case ':': case '"': case '|': case '?': case '*':
        return false;
      default:
        break;
    }
  }
  return name.back() != '.' && name.back() != ' ';
}

}  // namespace dozez::store
