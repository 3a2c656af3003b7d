#include "world/prompt/remarks.hpp"

namespace dozez::world {

std::string block_remarks_section(const std::vector<std::string>& remarks) {
  if (remarks.empty()) return {};
  std::string out =
      "\n\nYOUR RECENT BLOCK REMARKS (things you said aloud since your last anchor — not in"
      "          your permanent memory, but you DID say them; if the owner refers to one, this "
      "is what          they mean):\n";
  for (std::size_t i = 0; i < remarks.size(); ++i) {
    if (i > 0) out += '\n';
    out += remarks[i];
  }
  return out;
}

bool add_block_remark(World& world, std::string_view label, std::string_view text) {
  std::string remark = "[" + std::string(label) + "] you said: \"" + std::string(text) + "\"";
  return with_state(world, [&](WorldState& s) {
           std::vector<std::string>& remarks = s.conversation.block_remarks;
           remarks.push_back(std::move(remark));
           if (remarks.size() > kMaxBlockRemarks) {
             remarks.erase(remarks.begin(),
                           remarks.begin() + static_cast<std::ptrdiff_t>(remarks.size() -
                                                                         kMaxBlockRemarks));
           }
         }).has_value();
}

}  // namespace dozez::world
