/*
 * Keeps the latest type-2 package for each numbered slot and can empty all slots at once.
 */
#include "relay/init_string_list.h"

#include <string_view>

#include "core/text.h"

namespace lumbra {

void InitStringList::Store(const std::string& text) {
  std::string_view view(text);
  const std::int32_t index = LeadingInt(view.size() > 2 ? view.substr(2) : std::string_view());
  if (index < 0 || index >= kSlots) return;
  slots_[static_cast<std::size_t>(index)] = text;
}

void InitStringList::Clear() {
  for (std::string& slot : slots_) {
    slot.clear();
    // Empties each slot and also requests that its storage be released.
    slot.shrink_to_fit();
  }
}

}  // namespace lumbra
